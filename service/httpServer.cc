/*
 * Serves the record protocol and the dashboard over libmicrohttpd. The daemon calls access several
 * times per request: the first call creates a Request, later calls pass body chunks, and the call
 * with no upload dispatches a POST to servePost and a GET or HEAD to serveGet. A POST carrying a
 * record is suspended and submitted to the group committer, whose callback resumes the connection,
 * so access runs again and answerStored replies from the stored status. completed deletes each
 * Request and counts in-flight requests down, which waitAnswered waits on during shutdown.
 */
#include "service/httpServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "soap/operations.h"

namespace vorlan::service {

namespace {

using Clock = std::chrono::steady_clock;

// The returnvalues of records the service did not store; the library keeps
// such a record in its cache and sends it again later.
constexpr char kNotStoredValue[] = "-1";
constexpr char kNotStoredMessage[] = "The record could not be stored";
constexpr char kBusyValue[] = "-2";
constexpr char kBusyMessage[] = "The service is busy";

// Wall-clock microseconds since the epoch, stamped on each record as it is handed to the
// committer.
std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Requests per second per client address: a bucket of a second's worth,
// refilled as time passes.
class RateLimiter {
 public:
  // A rate of 0 or less turns the limit off: admit then accepts everything.
  explicit RateLimiter(int perSecond) : perSecond_(perSecond) {}

  bool admit(const std::string& address) {
    if (perSecond_ <= 0) return true;
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    // Pruning runs only when the map has grown past 65536 addresses, and under the same lock as
    // the lookups.
    if (buckets_.size() > 65536) prune(now);
    // A new address starts with a full bucket of perSecond tokens.
    auto [it, fresh] = buckets_.try_emplace(address, Bucket{double(perSecond_), now});
    Bucket& b = it->second;
    if (!fresh) {
      const double seconds = std::chrono::duration<double>(now - b.last).count();
      // Refill is elapsed seconds times the rate, capped at one second's worth. Example with 10
      // per second: a burst of 10 empties the bucket, the 11th is refused, and 0.1 s later one
      // more token is back.
      b.tokens = std::min<double>(perSecond_, b.tokens + seconds * perSecond_);
      b.last = now;
    }
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
  }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;
  };
  // Drops the addresses that would be full again anyway.
  void prune(Clock::time_point now) {
    // An address idle for over a second would have refilled to the full perSecond anyway, so
    // dropping it and starting it fresh gives the same answer.
    std::erase_if(buckets_, [&](const auto& entry) {
      return now - entry.second.last > std::chrono::seconds(1);
    });
  }
  const int perSecond_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// kReading while the body arrives, kWaiting while suspended for the commit, kAnswered once a
// response is queued; later calls in kAnswered do nothing.
enum class Phase { kReading, kWaiting, kAnswered };

// One request, from its first call to the request-completed notice.
struct Request {
  MHD_Connection* connection = nullptr;
  std::string method, version, path;
  std::string body;
  // Set from Content-Length on the first call or when the chunks pass kMaxBodyBytes; the body is
  // then no longer kept.
  bool tooLarge = false;
  Phase phase = Phase::kReading;
  std::string operation;
  // Written by the committer's thread in the Done callback and read by the connection's thread
  // after the resume, hence atomic.
  std::atomic<int> storeStatus{0};
};

std::string clientAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(
      connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  // Every address that cannot be read shares the "?" text, and so one rate-limit bucket.
  if (info == nullptr || info->client_addr == nullptr) return "?";
  char text[INET6_ADDRSTRLEN] = "?";
  const sockaddr* sa = info->client_addr;
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr,
              text, sizeof text);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr,
              text, sizeof text);
  return text;
}

std::optional<std::string_view> headerOf(MHD_Connection* connection,
                                         std::string_view name) {
  // The name is copied to get the NUL terminator libmicrohttpd needs.
  const std::string n(name);
  const char* v = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                              n.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

// Log text: control characters and anything past a line's worth shown
// safely.
std::string printable(std::string_view text, std::size_t max = 300) {
  std::string out;
  for (char c : text.substr(0, max)) {
    auto u = static_cast<unsigned char>(c);
    // Bytes 0x80 and above pass unchanged; only ASCII control characters become '?'. Example:
    // "a\nb" logs as "a?b".
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  if (text.size() > max) out += "...";
  return out;
}

}  // namespace

struct HttpServer::Impl {
  Parts parts;
  MHD_Daemon* daemon = nullptr;
  RateLimiter limiter;
  Location location;
  std::atomic<int> inFlight{0};
  std::mutex idleMutex;
  std::condition_variable idle;

  explicit Impl(Parts p)
      : parts(std::move(p)), limiter(parts.options->maxRequestsPerSecond) {
    // The location answered to a location request when there is no GeoIP database, and the
    // fallback whose country fields the locator replaces when there is; the other three fields are
    // fixed.
    location = {parts.options->country, parts.options->countryId, "KESTNA",
                "KESTNA", "KESTNA"};
  }

  void logRefusal(MHD_Connection* connection, const Request& r,
                  std::string_view reason) {
    // Each field is cut to its own length so one refusal stays one log line.
    std::fprintf(stderr, "refused %s %s %s %s: %s\n",
                 clientAddress(connection).c_str(),
                 printable(r.method, 16).c_str(), printable(r.path, 120).c_str(),
                 r.operation.empty() ? "-" : printable(r.operation, 64).c_str(),
                 printable(reason, 1000).c_str());
  }

  static MHD_Result queue(
      MHD_Connection* connection, int status, std::string_view contentType,
      std::string_view body,
      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    // MUST_COPY lets callers pass temporaries as the body.
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    // MHD_NO from the access handler makes libmicrohttpd end the connection.
    if (response == nullptr) return MHD_NO;
    std::string type(contentType);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            type.c_str());
    // Always sent once; a copy in the caller's headers is skipped below so it never appears twice.
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : headers)
      if (name != "X-Content-Type-Options")
        MHD_add_response_header(response, name.c_str(), value.c_str());
    MHD_Result rc = MHD_queue_response(connection, status, response);
    // Queuing holds its own reference, so the response is released here right away.
    MHD_destroy_response(response);
    return rc;
  }

  static MHD_Result plain(MHD_Connection* connection, int status,
                          std::string_view contentType, std::string_view body) {
    return queue(connection, status, contentType, body,
                 {{"Cache-Control", "no-store"}});
  }

  MHD_Result fault(MHD_Connection* connection, int status, bool sender,
                   std::string_view reason) {
    // Refusals of the client's request pass sender true (too large, invalid); the busy answer
    // passes false.
    return queue(connection, status, kReplyContentType,
                 faultEnvelope(sender, reason));
  }

  MHD_Result reply(MHD_Connection* connection, std::string_view operation,
                   std::string_view value, std::string_view message,
                   const Location* where = nullptr) {
    return queue(connection, MHD_HTTP_OK, kReplyContentType,
                 replyEnvelope(operation, value, message, where));
  }

  bool tokenMatches(MHD_Connection* connection) {
    const std::string& token = parts.token;
    auto same = [&](std::string_view given) {
      // The length check comes first, since CRYPTO_memcmp compares a fixed count; the comparison
      // itself takes the same time wherever the bytes differ.
      return given.size() == token.size() &&
             CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
    };
    if (auto auth = headerOf(connection, "Authorization")) {
      constexpr std::string_view kBearer = "Bearer ";
      // A wrong Authorization header does not refuse by itself: the token query argument is tried
      // next.
      if (auth->substr(0, kBearer.size()) == kBearer &&
          same(auth->substr(kBearer.size())))
        return true;
    }
    const char* arg =
        MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "token");
    return arg != nullptr && same(arg);
  }

  MHD_Result serveGet(MHD_Connection* connection, Request& r) {
    // Health and metrics are served without the token, and so is everything outside /api/.
    if (r.path == "/healthz") {
      const bool ok = parts.store->healthy();
      return plain(connection, ok ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE,
                   "text/plain; charset=utf-8",
                   ok ? "ok\n" : "database down\n");
    }
    if (r.path == "/metrics")
      return plain(connection, MHD_HTTP_OK,
                   "text/plain; version=0.0.4; charset=utf-8",
                   parts.metrics->text());
    const bool api = r.path.rfind("/api/", 0) == 0;
    if (api && !tokenMatches(connection)) {
      parts.metrics->countRefusal(Refusal::kUnauthorized);
      logRefusal(connection, r, "wrong or missing token");
      return queue(connection, MHD_HTTP_UNAUTHORIZED,
                   "application/json; charset=utf-8",
                   "{\"error\":\"Wrong or missing token\"}",
                   {{"Cache-Control", "no-store"},
                    {"WWW-Authenticate", "Bearer realm=\"vorlan-service\""}});
    }
    std::optional<HttpAnswer> answer;
    // Without a web handler every remaining GET is a 404.
    if (parts.web) {
      QueryArgument argument =
          [connection](std::string_view name) -> std::optional<std::string> {
        const std::string n(name);
        const char* v = MHD_lookup_connection_value(
            connection, MHD_GET_ARGUMENT_KIND, n.c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      };
      answer = parts.web(r.path, argument);
    }
    if (!answer) {
      // An unknown path is counted under the same refusal as an unserved method.
      parts.metrics->countRefusal(Refusal::kMethod);
      return plain(connection, MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8",
                   "not found\n");
    }
    return queue(connection, answer->status, answer->contentType, answer->body,
                 answer->headers);
  }

  // The last call of a POST: the whole body is here.
  MHD_Result servePost(MHD_Connection* connection, Request& r) {
    // Checks run in order: size, rate, then the request's content, so an oversized or over-rate
    // body is never examined.
    if (r.tooLarge) {
      parts.metrics->countRefusal(Refusal::kTooLarge);
      logRefusal(connection, r, "the body is larger than the service takes");
      return fault(connection, MHD_HTTP_CONTENT_TOO_LARGE, true,
                   "The request was refused: the body is too large");
    }
    // The rate is charged only on POSTs that reached their last call, keyed by the client's
    // address text.
    if (!limiter.admit(clientAddress(connection))) {
      parts.metrics->countRefusal(Refusal::kRate);
      parts.metrics->countRequest("", Outcome::kBusy);
      logRefusal(connection, r, "the client sends faster than the service takes");
      return fault(connection, MHD_HTTP_SERVICE_UNAVAILABLE, false,
                   "The service is busy; send again later");
    }
    RequestHead head;
    head.method = r.method;
    head.version = r.version;
    head.path = r.path;
    head.header = [connection](std::string_view name) {
      return headerOf(connection, name);
    };
    Examined examined;
    // Fills the operation, the record and a list of problems; the record's fields are read only
    // when nothing was found wrong and the operation carries one.
    examineRequest(head, r.body, &examined);
    r.operation = examined.operation;
    StoredRecord stored;
    if (examined.problems.empty() && carriesRecord(examined.operation))
      readRecord(examined.record, examined.operation, examined, &stored.fields,
                 &examined.problems);
    // All problems are joined with "; " into one 400 fault, the log line and the refusal counter.
    if (!examined.problems.empty()) {
      std::string reasons;
      for (const std::string& p : examined.problems) {
        if (!reasons.empty()) reasons += "; ";
        reasons += p;
      }
      parts.metrics->countRequest(examined.operation, Outcome::kRefused);
      parts.metrics->countRefusal(Refusal::kInvalid);
      logRefusal(connection, r, reasons);
      return fault(connection, MHD_HTTP_BAD_REQUEST, true,
                   "The request was refused: " + reasons);
    }
    // A location request is answered at once and never reaches the committer.
    if (examined.operation == kGetLocation) {
      parts.metrics->countRequest(kGetLocation, Outcome::kAnswered);
      if (parts.geo == nullptr)
        return reply(connection, kGetLocation, "0", "", &location);
      const MHD_ConnectionInfo* info = MHD_get_connection_info(
          connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      const Location where = parts.geo->locate(
          info != nullptr ? info->client_addr : nullptr, location);
      return reply(connection, kGetLocation, "0", "", &where);
    }
    // Suspended before it is handed over: the commit may be told before
    // submit returns.
    stored.receivedUs = nowMicros();
    // The phase must be kWaiting before the resume, so the next access call goes to answerStored.
    r.phase = Phase::kWaiting;
    MHD_suspend_connection(connection);
    const bool taken = parts.committer->submit(
        std::move(stored), [&r](int status) {
          r.storeStatus.store(status);
          MHD_resume_connection(r.connection);
        });
    // A refused submit never calls back, so the status 1 (busy) is set and the connection resumed
    // here.
    if (!taken) {
      r.storeStatus.store(1);
      MHD_resume_connection(connection);
    }
    // No response yet: the answer is queued when the resumed connection calls access again.
    return MHD_YES;
  }

  // A record's request, once its commit has been told.
  MHD_Result answerStored(MHD_Connection* connection, Request& r) {
    // Marked answered first, so any later call for this request does nothing.
    r.phase = Phase::kAnswered;
    const int status = r.storeStatus.load();
    if (status == 0) {
      parts.metrics->countRequest(r.operation, Outcome::kStored);
      return reply(connection, r.operation, "0", "");
    }
    // Positive comes only from a refused submit; the committer itself reports 0 or -1.
    if (status > 0) {
      parts.metrics->countRequest(r.operation, Outcome::kBusy);
      logRefusal(connection, r, "too many records wait for the database");
      return reply(connection, r.operation, kBusyValue, kBusyMessage);
    }
    parts.metrics->countRequest(r.operation, Outcome::kNotStored);
    logRefusal(connection, r, "the database did not store the record");
    return reply(connection, r.operation, kNotStoredValue, kNotStoredMessage);
  }

  MHD_Result access(MHD_Connection* connection, const char* url,
                    const char* method, const char* version,
                    const char* upload, std::size_t* uploadSize,
                    void** slot) {
    // *slot is null on the first call of each request; the Request stored there comes back on each
    // later call.
    auto* r = static_cast<Request*>(*slot);
    if (r == nullptr) {
      r = new Request;
      r->connection = connection;
      r->method = method;
      r->version = version;
      r->path = url;
      *slot = r;
      inFlight.fetch_add(1);
      // The declared length is checked before any body arrives, so an oversized POST is refused
      // without being buffered.
      if (auto length = headerOf(connection, "Content-Length")) {
        std::size_t n = 0;
        for (char c : *length) {
          // Parsing stops once n passes kMaxBodyBytes, so it cannot overflow; a non-digit such as
          // "12a" also counts as too large.
          if (c < '0' || c > '9' || n > kMaxBodyBytes) {
            n = kMaxBodyBytes + 1;
            break;
          }
          n = n * 10 + static_cast<std::size_t>(c - '0');
        }
        r->tooLarge = n > kMaxBodyBytes;
      }
      // The first call only sets up; libmicrohttpd delivers the body in the calls that follow.
      return MHD_YES;
    }
    // A resumed connection comes back here, and its suspended POST is answered now.
    if (r->phase == Phase::kWaiting) return answerStored(connection, *r);
    if (r->phase == Phase::kAnswered) return MHD_YES;
    // A body chunk: appended unless too large; zeroing *uploadSize tells libmicrohttpd the chunk
    // was consumed, and dispatch waits for the call with none.
    if (*uploadSize != 0) {
      if (!r->tooLarge) {
        // Once over the limit the body is dropped and later chunks are consumed unread, so the 413
        // can still be sent after the last one.
        if (r->body.size() + *uploadSize > kMaxBodyBytes) {
          r->tooLarge = true;
          r->body = std::string();
        } else {
          r->body.append(upload, *uploadSize);
        }
      }
      *uploadSize = 0;
      return MHD_YES;
    }
    if (r->method == "POST") return servePost(connection, *r);
    if (r->method == "GET" || r->method == "HEAD") {
      r->phase = Phase::kAnswered;
      return serveGet(connection, *r);
    }
    // Any other method is refused with 405.
    r->phase = Phase::kAnswered;
    parts.metrics->countRefusal(Refusal::kMethod);
    logRefusal(connection, *r, "method not served");
    return plain(connection, MHD_HTTP_METHOD_NOT_ALLOWED,
                 "text/plain; charset=utf-8", "method not allowed\n");
  }

  void completed(void** slot) {
    auto* r = static_cast<Request*>(*slot);
    // A null slot means no Request was made for this notice.
    if (r == nullptr) return;
    *slot = nullptr;
    delete r;
    // fetch_sub returns the old value, so 1 means the count just reached zero; notifying under
    // idleMutex keeps waitAnswered from missing it between its check and its wait.
    if (inFlight.fetch_sub(1) == 1) {
      std::lock_guard lock(idleMutex);
      idle.notify_all();
    }
  }
};

namespace {

MHD_Result onAccess(void* cls, MHD_Connection* connection, const char* url,
                    const char* method, const char* version,
                    const char* upload, std::size_t* uploadSize, void** slot) {
  // cls is the Impl passed to MHD_start_daemon, which the server keeps for the daemon's whole
  // life.
  return static_cast<HttpServer::Impl*>(cls)->access(
      connection, url, method, version, upload, uploadSize, slot);
}

void onCompleted(void* cls, MHD_Connection*, void** slot,
                 MHD_RequestTerminationCode) {
  static_cast<HttpServer::Impl*>(cls)->completed(slot);
}

// libmicrohttpd's messages go to standard error behind a prefix.
void onError(void*, const char* format, va_list ap) {
  std::fputs("libmicrohttpd: ", stderr);
  std::vfprintf(stderr, format, ap);
}

}  // namespace

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  // Stopping the daemon ends its threads before impl_ is destroyed, so no callback reaches a freed
  // Impl.
  if (impl_ && impl_->daemon != nullptr) MHD_stop_daemon(impl_->daemon);
}

int HttpServer::start(Parts parts, std::unique_ptr<HttpServer>* out,
                      std::string* error) {
  out->reset();
  // o is read through the options pointer, so it stays valid after parts is moved into Impl.
  const ServiceOptions& o = *parts.options;
  auto impl = std::make_unique<Impl>(std::move(parts));

  sockaddr_storage address = {};
  // A colon marks an IPv6 literal; either way the host must be numeric, names are refused.
  if (o.host.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(o.port);
    if (inet_pton(AF_INET6, o.host.c_str(), &a6->sin6_addr) != 1) {
      *error = "'" + o.host + "' is not a numeric address";
      return -1;
    }
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(o.port);
    if (inet_pton(AF_INET, o.host.c_str(), &a4->sin_addr) != 1) {
      *error = "'" + o.host + "' is not a numeric address";
      return -1;
    }
  }
  unsigned threads = static_cast<unsigned>(o.threads);
  // hardware_concurrency may report 0, so at least 2 threads serve.
  if (threads == 0)
    threads = std::max(2u, std::thread::hardware_concurrency());

  // MHD_ALLOW_SUSPEND_RESUME is required by servePost's suspension of record requests.
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME |
                   MHD_USE_ERROR_LOG;
  if (o.host.find(':') != std::string::npos) flags |= MHD_USE_IPv6;
  // TLS is on only when a certificate is given; the key comes from the same parts.
  const bool tls = !impl->parts.certPem.empty();
  if (tls) flags |= MHD_USE_TLS;

  // The logger first, so that it takes every message of the start.
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&onError),
       nullptr},
      {MHD_OPTION_SOCK_ADDR, 0, &address},
      {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(threads), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, 4096, nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, o.maxConnectionsPerClient, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, o.idleSeconds, nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, 16 * 1024, nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&onCompleted),
       impl.get()},
      {MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024, nullptr},
  };
  // The PEM texts are passed by pointer; impl->parts holds them for the server's whole life.
  if (tls) {
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0,
                       const_cast<char*>(impl->parts.certPem.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0,
                       const_cast<char*>(impl->parts.keyPem.c_str())});
    // A GnuTLS priority string: normal ciphers, with only TLS 1.3 and 1.2 allowed.
    options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0,
                       const_cast<char*>("NORMAL:-VERS-ALL:+VERS-TLS1.3:"
                                         "+VERS-TLS1.2")});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});

  // The SOCK_ADDR option carries the address and port that are bound.
  impl->daemon = MHD_start_daemon(flags, o.port, nullptr, nullptr, &onAccess,
                                  impl.get(), MHD_OPTION_ARRAY, options.data(),
                                  MHD_OPTION_END);
  // libmicrohttpd gives no reason, so the message names the likely causes.
  if (impl->daemon == nullptr) {
    *error = "cannot serve " + o.host + ":" + std::to_string(o.port) +
             " (address in use, or the certificate or key unusable)";
    return -1;
  }
  out->reset(new HttpServer(std::move(impl)));
  return 0;
}

std::uint16_t HttpServer::port() const {
  const MHD_DaemonInfo* info =
      MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_BIND_PORT);
  // With port 0 the system picks one and this reports it; 0 when libmicrohttpd cannot tell.
  return info != nullptr ? info->port : 0;
}

void HttpServer::stopAccepting() {
  if (impl_->daemon == nullptr) return;
  // Quiescing returns the listening socket for the caller to close; connections already open keep
  // being served.
  MHD_socket listener = MHD_quiesce_daemon(impl_->daemon);
  if (listener != MHD_INVALID_SOCKET) close(listener);
}

void HttpServer::waitAnswered(double seconds) {
  std::unique_lock lock(impl_->idleMutex);
  // Returns when every request has been completed or after `seconds`, whichever comes first, and
  // does not say which.
  impl_->idle.wait_for(lock, std::chrono::duration<double>(seconds),
                       [&] { return impl_->inFlight.load() == 0; });
}

}  // namespace vorlan::service
