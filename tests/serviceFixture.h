// The real peers of the exchange tests: the project's analytics test
// service, throw-away certificates and authorities, an HTTP proxy, an
// HTTP/2 server, and a helper running one exchange in a process of its own.
#ifndef VORLAN_TESTS_SERVICEFIXTURE_H
#define VORLAN_TESTS_SERVICEFIXTURE_H

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testUtil.h"

namespace vorlan::test {

// A child process whose standard output can be read line by line.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    // Made before fork(): the child of a process whose other threads may
    // hold an allocator's lock allocates nothing before exec.
    std::vector<char*> args;
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // A test process that dies without its destructors (a sanitizer's
      // halt) takes the peer along, rather than leave it holding the test
      // runner's output open.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], 1);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    out_ = fdopen(out[0], "r");
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::string nextLine() {
    char line[512] = {};
    if (out_ == nullptr || std::fgets(line, sizeof line, out_) == nullptr)
      return "";
    return line;
  }
  void stop() { end(SIGTERM); }
  // Sends `sig` and waits for the child's end: its wait status, -1 when
  // there was no child.
  int end(int sig) {
    int status = -1;
    if (pid_ > 0) {
      kill(pid_, sig);
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_ != nullptr) std::fclose(out_);
    out_ = nullptr;
    return status;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// Whether something on loopback accepts connections on `port`.
inline bool accepting(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Waits, a few seconds at most, until `port` accepts connections.
inline bool waitAccepting(int port) {
  for (int i = 0; i < 250; ++i) {
    if (accepting(port)) return true;
    usleep(20000);
  }
  return false;
}

// A port nobody listens on right now.
inline int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A throw-away certificate and its key, made by the openssl command in
// `dir` as STEM-cert.pem and STEM-key.pem ("cert.pem" and "key.pem" without
// a stem): by default self-signed for 127.0.0.1 and localhost.
class Certificate {
 public:
  struct Options {
    std::string stem;
    std::string altNames = "IP:127.0.0.1,DNS:localhost";
    const Certificate* issuer = nullptr;  // null: self-signed
    bool authority = false;               // may sign certificates
  };
  explicit Certificate(const TempDir& dir) : Certificate(dir, Options{}) {}
  Certificate(const TempDir& dir, const Options& o)
      : cert_(dir.file(o.stem.empty() ? "cert.pem" : o.stem + "-cert.pem")),
        key_(dir.file(o.stem.empty() ? "key.pem" : o.stem + "-key.pem")) {
    std::string name = o.authority ? o.stem : "localhost";
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + name +
        (o.authority ? " -addext basicConstraints=critical,CA:TRUE"
                       " -addext keyUsage=critical,keyCertSign"
                     : " -addext basicConstraints=critical,CA:FALSE"
                       " -addext subjectAltName=" +
                           o.altNames) +
        (o.issuer != nullptr
             ? " -CA " + o.issuer->cert() + " -CAkey " + o.issuer->key()
             : "") +
        " -keyout " + key_ + " -out " + cert_ + " >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  bool ok() const { return ok_; }
  const std::string& cert() const { return cert_; }
  const std::string& key() const { return key_; }

 private:
  std::string cert_, key_;
  bool ok_ = false;
};

// The text of `key`'s value at the top level of a one-line JSON object (as
// Python's json.dumps writes it), or "" when it has none.
inline std::string jsonField(const std::string& line, const std::string& key) {
  std::size_t i = 0, n = line.size();
  int depth = 0;
  bool atKey = false;
  auto skipString = [&] {  // from an opening quote to past its closing one
    for (++i; i < n && line[i] != '"'; ++i)
      if (line[i] == '\\') ++i;
    ++i;
  };
  while (i < n) {
    char c = line[i];
    if (c == '"') {
      std::size_t start = i + 1;
      skipString();
      if (!atKey || depth != 1) continue;
      atKey = false;
      if (line.compare(start, i - 1 - start, key) != 0) continue;
      while (i < n && (line[i] == ' ' || line[i] == ':')) ++i;
      std::size_t from = i;
      for (int inner = 0; i < n;) {
        char v = line[i];
        if (v == '"') {
          skipString();
          continue;
        }
        if (v == '{' || v == '[') ++inner;
        if ((v == '}' || v == ']') && inner-- == 0) break;
        if (v == ',' && inner == 0) break;
        ++i;
      }
      return line.substr(from, i - from);
    }
    if (c == '{' || c == '[') atKey = ++depth == 1 && c == '{';
    if (c == '}' || c == ']') --depth;
    if (c == ',' && depth == 1) atKey = true;
    ++i;
  }
  return "";
}

// The analytics test service on loopback, strict (it refuses, with a SOAP
// Fault, every request it finds fault with) and recording what it receives.
// Its destructor stops it and fails the test when it found a problem in any
// request of the test.
class TestService {
 public:
  TestService(const TempDir& dir, const Certificate* tls = nullptr,
              const std::vector<std::string>& options = {})
      : record_(dir.file("requests-" + std::to_string(++count()) + ".jsonl")) {
    std::vector<std::string> argv = {
        "python3", VORLAN_TEST_SERVICE, "--host", "127.0.0.1", "--port",
        "0",       "--record",          record_,  "--strict"};
    if (tls != nullptr) {
      argv.insert(argv.end(), {"--cert", tls->cert(), "--key", tls->key()});
      scheme_ = "https";
    }
    argv.insert(argv.end(), options.begin(), options.end());
    child_ = std::make_unique<Child>(argv);
    std::istringstream line(child_->nextLine());
    std::string word, host;
    line >> word >> host >> port_;
  }
  ~TestService() {
    child_->stop();
    std::vector<std::string> all = requests(), faulty;
    for (const std::string& request : all)
      if (jsonField(request, "problems") != "[]") faulty.push_back(request);
    if (!faulty.empty())
      ADD_FAILURE() << "The service found fault with " << faulty.size()
                    << " of " << all.size()
                    << " requests; the first: " << faulty.front();
  }
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  // Sets the behaviour for the requests that follow (a JSON object).
  bool control(const std::string& json) const {
    CURL* c = curl_easy_init();
    std::string url = scheme_ + "://" + hostPort() + "/control";
    curl_slist* headers =
        curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, json.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION,
        +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
    long code = 0;
    bool ok = curl_easy_perform(c) == CURLE_OK &&
              curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
              code == 200;
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return ok;
  }

  // One line of JSON per request received, in order. A last line without
  // its newline is still being written (a large one takes several writes)
  // and is left for the next call.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::string text = readFile(record_);
    std::size_t end = text.rfind('\n');
    text.resize(end == std::string::npos ? 0 : end + 1);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }

 private:
  static std::atomic<int>& count() {
    static std::atomic<int> services{0};
    return services;
  }

  std::string record_;
  std::string scheme_ = "http";
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// tinyproxy on loopback, asking for basic authentication; it forwards
// requests and opens tunnels (CONNECT) to any port.
class Proxy {
 public:
  Proxy(const TempDir& dir, const std::string& user,
        const std::string& password)
      : port_(freePort()) {
    std::string conf = dir.file("tinyproxy.conf");
    writeFile(conf, "Port " + std::to_string(port_) +
                        "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\n"
                        "Allow 127.0.0.1\nBasicAuth " +
                        user + " " + password + "\nLogLevel Critical\n");
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", conf});
    waitAccepting(port_);
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool accepting() const { return test::accepting(port_); }

 private:
  int port_;
  std::unique_ptr<Child> child_;
};

// A listener on loopback that never accepts: its backlog of one is kept
// full, so that the kernel answers no further connection attempt at all and
// a client's connect hangs until the client gives up.
class FullListener {
 public:
  FullListener() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    // Connect until an attempt gets no answer: the backlog is then full.
    for (int i = 0; i < 8 && !full_; ++i) {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      fillers_.push_back(s);
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
      pollfd p{s, POLLOUT, 0};
      full_ = errno == EINPROGRESS && poll(&p, 1, 200) == 0;
    }
  }
  ~FullListener() {
    for (int s : fillers_) close(s);
    if (listener_ >= 0) close(listener_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  bool ok() const { return full_; }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

// nginx on loopback serving HTTPS with HTTP/2 offered (ALPN) beside
// HTTP/1.1, answering every request with `reply`. Its access log has one
// line per request: the protocol and the Connection header ("-": none).
class Http2Server {
 public:
  static constexpr const char* kProgram = "/usr/sbin/nginx";

  Http2Server(const TempDir& dir, const Certificate& cert,
              const std::string& reply)
      : port_(freePort()), log_(dir.file("nginx-access.log")) {
    std::string conf = dir.file("nginx.conf");
    std::string temp = dir.path() + "/nginx-";
    writeFile(conf,
              "daemon off;\nmaster_process off;\npid " + dir.file("nginx.pid") +
                  ";\nerror_log " + dir.file("nginx-error.log") +
                  ";\nevents { worker_connections 64; }\nhttp {\n"
                  "  log_format proto '$server_protocol $http_connection';\n"
                  "  access_log " +
                  log_ + " proto;\n  client_body_temp_path " + temp +
                  "body;\n  proxy_temp_path " + temp +
                  "proxy;\n  fastcgi_temp_path " + temp +
                  "fastcgi;\n  uwsgi_temp_path " + temp +
                  "uwsgi;\n  scgi_temp_path " + temp +
                  "scgi;\n  server {\n    listen 127.0.0.1:" +
                  std::to_string(port_) + " ssl http2;\n    ssl_certificate " +
                  cert.cert() + ";\n    ssl_certificate_key " + cert.key() +
                  ";\n    default_type \"application/soap+xml; charset=utf-8\";"
                  "\n    location / { return 200 '" +
                  reply + "'; }\n  }\n}\n");
    child_ = std::make_unique<Child>(
        std::vector<std::string>{kProgram, "-e", dir.file("nginx-error.log"),
                                 "-p", dir.path(), "-c", conf});
    waitAccepting(port_);
  }
  bool ok() const { return accepting(port_); }
  int port() const { return port_; }
  // The access log once it has `lines` lines (nginx writes a line after its
  // answer has gone), or as it is after a few seconds.
  std::string accessLog(std::size_t lines) const {
    std::string text;
    waitUntil(
        [&] {
          text = readFile(log_);
          return static_cast<std::size_t>(
                     std::count(text.begin(), text.end(), '\n')) >= lines;
        },
        std::chrono::seconds(10));
    return text;
  }

 private:
  int port_;
  std::string log_;
  std::unique_ptr<Child> child_;
};

// nginx on loopback over plain HTTP, answering every request with `reply`
// and keeping a connection open for at most `requestsPerConnection`
// requests (keepalive_requests: the last one's answer says "Connection:
// close"). Its access log has one line per request: the connection's
// serial number, the request's number on it and the request's Connection
// header ("-": none).
class KeepAliveServer {
 public:
  KeepAliveServer(const TempDir& dir, const std::string& reply,
                  int requestsPerConnection)
      : port_(freePort()), log_(dir.file("nginx-keepalive.log")) {
    std::string conf = dir.file("nginx-keepalive.conf");
    std::string temp = dir.path() + "/nginx-keepalive-";
    writeFile(
        conf,
        "daemon off;\nmaster_process off;\npid " + temp + "pid;\nerror_log " +
            temp +
            "error.log;\nevents { worker_connections 64; }\nhttp {\n"
            "  log_format conn '$connection $connection_requests "
            "$http_connection';\n  access_log " +
            log_ + " conn;\n  client_body_temp_path " + temp +
            "body;\n  proxy_temp_path " + temp +
            "proxy;\n  fastcgi_temp_path " + temp +
            "fastcgi;\n  uwsgi_temp_path " + temp +
            "uwsgi;\n  scgi_temp_path " + temp +
            "scgi;\n  keepalive_requests " +
            std::to_string(requestsPerConnection) +
            ";\n  server {\n    listen 127.0.0.1:" + std::to_string(port_) +
            ";\n    default_type \"application/soap+xml; charset=utf-8\";"
            "\n    location / { return 200 '" +
            reply + "'; }\n  }\n}\n");
    child_ = std::make_unique<Child>(std::vector<std::string>{
        Http2Server::kProgram, "-e", temp + "error.log", "-p", dir.path(), "-c",
        conf});
    waitAccepting(port_);
  }
  bool ok() const { return accepting(port_); }
  int port() const { return port_; }
  // The access log's lines once it has `lines` of them (nginx writes a line
  // after its answer has gone), or as many as it has after a few seconds.
  std::vector<std::string> accessLog(std::size_t lines) const {
    std::vector<std::string> all;
    waitUntil(
        [&] {
          all.clear();
          std::istringstream in(readFile(log_));
          for (std::string line; std::getline(in, line);) all.push_back(line);
          return all.size() >= lines;
        },
        std::chrono::seconds(10));
    return all;
  }

 private:
  int port_;
  std::string log_;
  std::unique_ptr<Child> child_;
};

// The outcome of a program run to its end: its exit status (-1 when it did
// not exit normally) and its standard output.
struct ProgramRun {
  int exitStatus = -1;
  std::string output;
};

// Runs `argv` with `env` added to its environment. `inChild`, when given,
// runs in the child first (between fork and exec: system calls only); when
// it fails, the program is not run and the exit status is 125.
inline ProgramRun runProgram(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env = {},
                             const std::function<bool()>& inChild = {}) {
  // Everything exec needs is made before the fork.
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp = environmentWith(env);
  ProgramRun run;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    if (inChild && !inChild()) _exit(125);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    run.exitStatus = WEXITSTATUS(status);
  return run;
}

}  // namespace vorlan::test

#endif
