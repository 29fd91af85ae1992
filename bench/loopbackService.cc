#include "bench/loopbackService.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/benchRecord.h"
#include "runtime/payloadCipher.h"
#include "soap/kestsoap.h"

namespace vorlan::bench {
namespace {

constexpr std::size_t kMaxRequest = 1 << 20;
constexpr int kServiceAhead = 5;  // nice levels ahead of the benchmark

// The reply to `operation`, status line to body, as the service writes it;
// with "Connection: close" unless the connection stays open.
std::string buildReply(std::string_view operation, bool keepOpen) {
  std::string body = replyText(std::string(operation));
  if (body.empty()) std::abort();
  return "HTTP/1.1 200 OK\r\n"
         "Content-Type: application/soap+xml; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(body.size()) +
         (keepOpen ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n") + body;
}

// The value of header `name` (lower case, with the colon) in `head`.
std::string_view headerValue(std::string_view head, std::string_view name) {
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    std::string_view line = head.substr(at + 2);
    line = line.substr(0, line.find("\r\n"));
    if (line.size() < name.size()) continue;
    bool same =
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        });
    if (!same) continue;
    std::string_view value = line.substr(name.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return value;
  }
  return {};
}

// Whether `a` and `b` are the same text but for the case of letters.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The operation named by the action of the Content-Type header.
std::string_view operationOf(std::string_view contentType) {
  std::size_t at = contentType.find("action=\"");
  if (at == std::string_view::npos) return "Unknown";
  std::string_view action = contentType.substr(at + 8);
  action = action.substr(0, action.find('"'));
  std::size_t slash = action.rfind('/');
  return slash == std::string_view::npos ? action : action.substr(slash + 1);
}

// Whether the connection stays open after the reply to the request whose
// request line and headers are `head`: HTTP/1.1 keeps it unless the client
// says "Connection: close"; HTTP/1.0 closes it.
bool staysOpen(std::string_view head) {
  std::string_view requestLine = head.substr(0, head.find("\r\n"));
  if (requestLine.ends_with("HTTP/1.0")) return false;
  return !sameIgnoringCase(headerValue(head, "connection:"), "close");
}

// Replies by operation, looked up without making a string of the name.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};
using ReplyMap =
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

struct Connection {
  int fd;
  std::string in;
  std::string_view out;         // what is left to write of a cached reply
  std::size_t requestSize = 0;  // of the request answered, at the start of `in`
  bool holding = false;         // a request held unanswered (silent)
  bool writing = false;         // a reply is on its way
  bool watchingOut = false;     // ... and epoll waits until it can be written
  bool location = false;        // ... to a location request
  bool keepOpen = false;        // ... and the connection stays open after it
};

class Server {
 public:
  Server(int listenFd, ServiceCounters* counters)
      : listenFd_(listenFd), counters_(counters) {}

  [[noreturn]] void run() {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = nullptr;
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, listenFd_, &ev) != 0) _exit(2);
    epoll_event events[64];
    for (;;) {
      int n = epoll_wait(ep, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Connection*>(events[i].data.ptr);
        if (c == nullptr) {
          acceptAll(ep);
          continue;
        }
        if ((events[i].events & EPOLLOUT) != 0 && c->writing) {
          flush(ep, c);
          continue;
        }
        readSome(ep, c);
      }
    }
  }

 private:
  void acceptAll(int ep) {
    for (;;) {
      int fd =
          accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      counters_->connections.fetch_add(1, std::memory_order_relaxed);
      auto* c = new Connection{fd};
      c->in.reserve(8192);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = c;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
  }

  void finish(Connection* c) {
    if (c->holding) counters_->held.fetch_sub(1);
    close(c->fd);  // also takes it out of the epoll set
    delete c;
  }

  void readSome(int ep, Connection* c) {
    char buffer[16384];
    for (;;) {
      ssize_t n = read(c->fd, buffer, sizeof buffer);
      if (n > 0) {
        // A client that keeps its connection may send its next request
        // before the reply to the last is all written; it waits in `in`.
        if (!c->holding) c->in.append(buffer, n);
        if (c->in.size() > kMaxRequest) return finish(c);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return finish(c);  // closed by the client, or failed
    }
    if (!c->holding && !c->writing) answerWhenWhole(ep, c);
  }

  void answerWhenWhole(int ep, Connection* c) {
    std::size_t end = c->in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    std::string_view head(c->in.data(), end);
    std::string_view lengthText = headerValue(head, "content-length:");
    std::size_t length = 0;
    std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(),
                    length);
    if (c->in.size() < end + 4 + length) return;
    std::string_view operation =
        operationOf(headerValue(head, "content-type:"));
    if (operation == "RecordFeatureStart" && counters_->sampleSize.load() == 0)
      keepSample(c->in, end + 4);
    if (counters_->silent.load() != 0) {
      c->holding = true;
      counters_->held.fetch_add(1);
      c->in.clear();
      return;
    }
    c->keepOpen = staysOpen(head);
    ReplyMap& replies = replies_[c->keepOpen ? 1 : 0];
    auto found = replies.find(operation);
    if (found == replies.end())
      found = replies
                  .emplace(std::string(operation),
                           buildReply(operation, c->keepOpen))
                  .first;
    c->out = found->second;
    c->writing = true;
    c->location = operation == "GetLocation";
    c->requestSize = end + 4 + length;
    // Replies are small and nearly always go out in one write.
    if (writeOut(c)) return answered(ep, c);
    c->watchingOut = true;
    watch(ep, c, EPOLLIN | EPOLLOUT);
  }

  static void watch(int ep, Connection* c, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = c;
    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
  }

  void keepSample(const std::string& request, std::size_t bodyAt) {
    static std::atomic_flag taken = ATOMIC_FLAG_INIT;
    if (request.size() > sizeof counters_->sample || taken.test_and_set())
      return;
    std::memcpy(counters_->sample, request.data(), request.size());
    counters_->sampleBodyAt = static_cast<std::uint32_t>(bodyAt);
    counters_->sampleSize.store(static_cast<std::uint32_t>(request.size()));
  }

  void flush(int ep, Connection* c) {
    if (writeOut(c)) answered(ep, c);
  }

  // Writes what is left; true when all of it is written or the connection
  // failed (nothing more can be done with it either way).
  static bool writeOut(Connection* c) {
    while (!c->out.empty()) {
      ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c->out.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      return true;
    }
    return true;
  }

  // The reply is written, or the connection failed on the way: the
  // connection closes, or waits for its next request.
  void answered(int ep, Connection* c) {
    if (!c->out.empty()) return finish(c);
    (c->location ? counters_->locations : counters_->records).fetch_add(1);
    if (!c->keepOpen) return finish(c);
    c->writing = false;
    c->in.erase(0, c->requestSize);
    if (c->watchingOut) {
      c->watchingOut = false;
      watch(ep, c, EPOLLIN);
    }
    if (!c->in.empty()) answerWhenWhole(ep, c);
  }

  int listenFd_;
  ServiceCounters* counters_;
  ReplyMap replies_[2];  // [1]: for connections that stay open
};

[[noreturn]] void serve(int listenFd, ServiceCounters* counters, int threads) {
  std::vector<std::thread> others;
  for (int i = 1; i < threads; ++i)
    others.emplace_back([=] { Server(listenFd, counters).run(); });
  Server(listenFd, counters).run();
}

}  // namespace

LoopbackService::LoopbackService(int threads) {
  void* shared = mmap(nullptr, sizeof(ServiceCounters), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return;
  counters_ = new (shared) ServiceCounters;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(fd, 4096) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return;
  }
  port_ = ntohs(a.sin_port);
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    // Ahead of the measured process for the CPU where the system allows it
    // (its threads inherit this), so that the peer is never what limits.
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, 0);
    if (errno == 0) setpriority(PRIO_PROCESS, 0, nice - kServiceAhead);
    serve(fd, counters_, std::max(threads, 1));
  }
  close(fd);
}

LoopbackService::~LoopbackService() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (counters_ != nullptr) {
    counters_->~ServiceCounters();
    munmap(counters_, sizeof(ServiceCounters));
  }
}

std::string LoopbackService::sampleBody() const {
  std::uint32_t size = counters_->sampleSize.load();
  if (size == 0) return {};
  return std::string(counters_->sample + counters_->sampleBodyAt,
                     size - counters_->sampleBodyAt);
}

std::string LoopbackService::sampleContentType() const {
  std::uint32_t size = counters_->sampleSize.load();
  if (size == 0) return {};
  std::string_view head(counters_->sample, counters_->sampleBodyAt);
  return std::string(headerValue(head, "content-type:"));
}

}  // namespace vorlan::bench
