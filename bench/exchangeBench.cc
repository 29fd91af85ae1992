// The SOAP exchange against bare libcurl, side by side in one run: requests
// per second and client CPU per exchange over HTTP and HTTPS, at 1 and 10
// threads, against an nginx on loopback that this program starts itself
// with a fixed, valid reply (a result that deciphers to an inner document
// with returnvalue 0, so that the library's whole reply path runs).
//
// Both sides use the same per-request transport: a new easy handle and
// connection per request, "Connection: close", the same headers, the same
// share (TLS sessions, names) and, over HTTPS, the same trust store read
// once. The library builds, enciphers and serialises the envelope from a
// record document and parses and deciphers the reply; bare libcurl posts a
// ready envelope of the same size and keeps the reply's bytes. The
// difference is the library's own cost per exchange.
//
// Usage (see README.md, "Benchmarks"):
//   vorlan-exchange-bench [--seconds S] [--reps N] [--threads 1,10]
//                         [--transport http|https|both] [--workers N]
//   vorlan-exchange-bench --profile library|libcurl [--transport T]
//                         [--count N] [--threads T]
// --profile runs N exchanges of one side on each of T threads (1 unless
// given) and nothing else, for valgrind --tool=callgrind or perf (nginx is
// another process, which callgrind does not follow).
#include <apr_general.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchRecord.h"
#include "bench/curlPoster.h"
#include "runtime/logging.h"
#include "runtime/payloadCipher.h"
#include "soap/clientSoap.h"
#include "soap/kestsoap.h"
#include "xml/xmlHelpers.h"

namespace {

using vorlan::SoapClient;
using vorlan::SoapClientPtr;
using vorlan::SoapEndpoint;
using vorlan::XmlDocPtr;
using vorlan::bench::CurlPoster;

constexpr const char* kOperation = "RecordFeatureStart";

// The running nginx, stopped by fail() too.
pid_t nginxPid = -1;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "exchange-bench: %s\n", why.c_str());
  if (nginxPid > 0) {
    kill(nginxPid, SIGTERM);
    waitpid(nginxPid, nullptr, 0);
  }
  std::exit(1);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) fail("cannot write " + path);
}

int freePort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    fail("no free port");
  close(s);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vorlan-exchange-XXXXXX")
            .string();
    if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// nginx on loopback: one HTTP and one HTTPS port answering every request
// with `reply`. The HTTPS server logs one character per request: "r" when
// the TLS session was resumed, "." after a full handshake.
class Nginx {
 public:
  Nginx(const TempDir& dir, const std::string& reply, int workers)
      : dir_(dir), httpPort_(freePort()), httpsPort_(freePort()) {
    std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
        "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) fail("openssl req failed");
    // nginx takes the text of `return` as a complex value: "$" would start
    // a variable, and the quotes must not end it.
    if (reply.find_first_of("$'\\") != std::string::npos)
      fail("the reply cannot go into nginx.conf");
    std::string conf =
        "daemon off;\nmaster_process on;\nworker_processes " +
        std::to_string(workers) + ";\npid " + dir.file("nginx.pid") +
        ";\nerror_log " + dir.file("error.log") +
        " warn;\nevents { worker_connections 4096; }\n"
        "http {\n"
        "  client_body_temp_path " +
        dir.file("body") + ";\n  proxy_temp_path " + dir.file("proxy") +
        ";\n  fastcgi_temp_path " + dir.file("fastcgi") +
        ";\n  uwsgi_temp_path " + dir.file("uwsgi") + ";\n  scgi_temp_path " +
        dir.file("scgi") +
        ";\n"
        "  log_format reuse '$ssl_session_reused';\n"
        "  default_type 'application/soap+xml; charset=utf-8';\n"
        "  ssl_session_cache shared:bench:10m;\n"
        "  server {\n    listen 127.0.0.1:" +
        std::to_string(httpPort_) +
        ";\n    access_log off;\n"
        "    location / { return 200 '" +
        reply +
        "'; }\n  }\n"
        "  server {\n    listen 127.0.0.1:" +
        std::to_string(httpsPort_) + " ssl;\n    ssl_certificate " + cert +
        ";\n    ssl_certificate_key " + key + ";\n    access_log " +
        dir.file("tls.log") +
        " reuse;\n"
        "    location / { return 200 '" +
        reply + "'; }\n  }\n}\n";
    writeAll(dir.file("nginx.conf"), conf);
    std::string nginx = "/usr/sbin/nginx";
    if (access(nginx.c_str(), X_OK) != 0)
      fail("no " + nginx + ": scripts/bench.sh installs it");
    pid_ = nginxPid = fork();
    if (pid_ == 0) {
      std::string prefix = dir.path() + "/", config = dir.file("nginx.conf"),
                  errors = dir.file("error.log");
      execl(nginx.c_str(), "nginx", "-p", prefix.c_str(), "-c", config.c_str(),
            "-e", errors.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      if (accepts(httpPort_) && accepts(httpsPort_)) return;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = nginxPid = -1;
        fail("nginx stopped: " + readAll(dir.file("error.log")));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fail("nginx does not listen");
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      nginxPid = -1;
    }
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int httpPort() const { return httpPort_; }
  int httpsPort() const { return httpsPort_; }
  const std::string& certificate() const { return cert_; }

  // Resumed and full TLS handshakes logged since the last call.
  std::pair<long, long> handshakes() {
    std::string log = readAll(dir_.file("tls.log"));
    long resumed = 0, full = 0;
    for (std::size_t i = seen_; i < log.size(); ++i) {
      if (log[i] == 'r') ++resumed;
      if (log[i] == '.') ++full;
    }
    seen_ = log.size();
    return {resumed, full};
  }

 private:
  const TempDir& dir_;
  int httpPort_, httpsPort_;
  std::string cert_ = dir_.file("cert.pem");
  pid_t pid_ = -1;
  std::size_t seen_ = 0;
};

double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

struct RunResult {
  long done = 0;
  long failed = 0;
  int firstError = 0;
  double seconds = 0;
  double cpu = 0;
  double perSecond() const { return done / seconds; }
  double cpuMsPerExchange() const { return done ? cpu * 1e3 / done : 0; }
};

// Runs side.exchange(thread) on `threads` threads until `seconds` have
// passed (or each thread has done `count` exchanges, when count > 0).
template <class Side>
RunResult runFor(Side& side, int threads, double seconds, long count = 0) {
  side.prepare(threads);
  std::atomic<long> done{0}, failed{0};
  std::atomic<int> firstError{0};
  std::latch start(threads + 1);
  auto until = std::chrono::steady_clock::time_point::max();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      start.arrive_and_wait();
      long mine = 0;
      while ((count > 0 && mine < count) ||
             (count == 0 && std::chrono::steady_clock::now() < until)) {
        int rc = side.exchange(t);
        ++mine;
        if (rc != 0) {
          int none = 0;
          firstError.compare_exchange_strong(none, rc);
          failed.fetch_add(1);
        } else {
          done.fetch_add(1);
        }
      }
    });
  }
  auto begin = std::chrono::steady_clock::now();
  if (count == 0)
    until = begin + std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::duration<double>(seconds));
  double cpu0 = cpuSeconds();
  start.arrive_and_wait();
  for (std::thread& w : workers) w.join();
  RunResult r;
  r.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
          .count();
  r.cpu = cpuSeconds() - cpu0;
  r.done = done.load();
  r.failed = failed.load();
  r.firstError = firstError.load();
  return r;
}

// The library's exchange of a record document, one per thread.
class LibrarySide {
 public:
  explicit LibrarySide(const SoapEndpoint& endpoint) {
    SoapClient* raw = nullptr;
    if (int rc = vorlan::createSoapClient(endpoint, &raw, nullptr); rc != 0)
      fail(std::string("createSoapClient: ") + vorlan::statusName(rc));
    client_.reset(raw);
  }
  void prepare(int threads) {
    std::string text = vorlan::bench::recordText();
    records_.resize(static_cast<std::size_t>(threads));
    for (XmlDocPtr& doc : records_)
      if (vorlan::textToXml(text.data(), text.size(), &doc, nullptr) != 0)
        fail("record does not parse");
  }
  // The reply read for its status, as a worker reads a record's.
  int exchange(int thread) {
    // Writing the record's text is part of each exchange's work.
    std::string payload;
    vorlan::xmlToText(
        &payload, records_[static_cast<std::size_t>(thread)].get(), nullptr);
    return vorlan::soapExchange(*client_, kOperation, payload.c_str(), nullptr,
                                nullptr);
  }

 private:
  SoapClientPtr client_;
  std::vector<XmlDocPtr> records_;
};

// Bare libcurl posting a ready envelope with the library's per-request
// options.
class CurlSide {
 public:
  CurlSide(const SoapEndpoint& endpoint, const std::string& envelope)
      : poster_(
            std::string(endpoint.https ? "https://" : "http://") +
                endpoint.host + endpoint.suffix,
            envelope, std::string("KestavornKVA/") + vorlan::kLibraryVersion,
            "application/soap+xml; charset=utf-8; action=\"" +
                std::string(vorlan::kServiceNamespace) + "/" + kOperation +
                "\"",
            static_cast<long>(endpoint.connectTimeoutMs),
            static_cast<long>(endpoint.transferTimeoutMs), endpoint.caFile) {}

  void prepare(int) {}
  int exchange(int) {
    long status = 0;
    std::string reply;
    CURLcode e = poster_.post(&status, &reply);
    if (e != CURLE_OK) return vorlan::curlErrorToStatus(e);
    return reply.empty() ? KEST_E_SERVER_XML : 0;
  }

 private:
  CurlPoster poster_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Options {
  double seconds = 2;
  int reps = 3;
  std::vector<int> threads = {1, 10};
  bool http = true, https = true;
  int workers = 2;
  std::string profile;  // "library" or "libcurl"
  long count = 2000;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--seconds") {
      o.seconds = std::atof(value().c_str());
    } else if (a == "--reps") {
      o.reps = std::atoi(value().c_str());
    } else if (a == "--threads") {
      o.threads.clear();
      std::stringstream list(value());
      for (std::string n; std::getline(list, n, ',');)
        o.threads.push_back(std::atoi(n.c_str()));
    } else if (a == "--transport") {
      std::string t = value();
      o.http = t == "http" || t == "both";
      o.https = t == "https" || t == "both";
    } else if (a == "--workers") {
      o.workers = std::atoi(value().c_str());
    } else if (a == "--profile") {
      o.profile = value();
    } else if (a == "--count") {
      o.count = std::atol(value().c_str());
    } else {
      fail("unknown option " + a + " (see bench/exchangeBench.cc)");
    }
  }
  if (o.seconds <= 0 || o.reps < 1 || o.threads.empty() || o.workers < 1 ||
      o.count < 1)
    fail("bad option value");
  for (int t : o.threads)
    if (t < 1) fail("bad thread count");
  return o;
}

void checkRun(const char* what, const RunResult& r) {
  if (r.failed > 0)
    std::fprintf(stderr, "warning: %s: %ld of %ld exchanges failed (%s)\n",
                 what, r.failed, r.failed + r.done,
                 vorlan::statusName(r.firstError));
  if (r.done == 0) fail(std::string(what) + ": no exchange succeeded");
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  apr_initialize();
  curl_global_init(CURL_GLOBAL_ALL);
  xmlInitParser();
  {
    TempDir dir;
    Nginx nginx(dir, vorlan::bench::replyText(kOperation), options.workers);
    // The system's trust store and the server's certificate: as many
    // authorities to read as the system's store, and one that verifies.
    CURL* probe = curl_easy_init();
    char* systemBundle = nullptr;
    curl_easy_getinfo(probe, CURLINFO_CAINFO, &systemBundle);
    const std::string system = systemBundle != nullptr ? systemBundle : "";
    curl_easy_cleanup(probe);
    std::string bundle = dir.file("trust.pem");
    writeAll(bundle, readAll(system) + readAll(nginx.certificate()));

    auto endpointFor = [&](bool https) {
      SoapEndpoint e;
      e.host = "127.0.0.1";
      e.suffix =
          ":" + std::to_string(https ? nginx.httpsPort() : nginx.httpPort());
      e.https = https;
      e.caFile = https ? bundle : "";
      e.customerId = 42;
      e.productId = 7;
      e.connectTimeoutMs = 5000;
      e.transferTimeoutMs = 10000;
      return e;
    };
    // The envelope the library posts for the record, built once.
    std::string envelope;
    {
      std::string text = vorlan::bench::recordText(), record;
      XmlDocPtr doc;
      vorlan::textToXml(text.data(), text.size(), &doc, nullptr);
      vorlan::xmlToText(&record, doc.get(), nullptr);
      std::string id;
      vorlan::makeLibraryId(42, 7, &id);
      if (vorlan::buildSoapEnvelope(1, &envelope, "KestavornKVA/4.0.0.29",
                                    id.c_str(), 0, kOperation, record.c_str(),
                                    nullptr) != 0)
        fail("envelope");
      std::printf("record %zu bytes, envelope %zu bytes\n", record.size(),
                  envelope.size());
    }

    if (!options.profile.empty()) {
      SoapEndpoint e = endpointFor(options.https && !options.http);
      RunResult r;
      if (options.profile == "library") {
        LibrarySide side(e);
        r = runFor(side, options.threads.front(), 0, options.count);
      } else if (options.profile == "libcurl") {
        CurlSide side(e, envelope);
        r = runFor(side, options.threads.front(), 0, options.count);
      } else {
        fail("--profile library or libcurl");
      }
      checkRun(options.profile.c_str(), r);
      std::printf("%s %s: %ld exchanges, %.0f/s, %.3f ms CPU each\n",
                  options.profile.c_str(), e.https ? "https" : "http", r.done,
                  r.perSecond(), r.cpuMsPerExchange());
    } else {
      std::printf(
          "%d runs of %.1f s per row, alternating sides; nginx %d worker(s)\n"
          "%-6s %3s %-8s %9s  %-26s %8s %s\n",
          options.reps, options.seconds, options.workers, "proto", "thr",
          "side", "req/s", "(runs)", "CPU ms/ex", "resumed/full");
      for (bool https : {false, true}) {
        if (https ? !options.https : !options.http) continue;
        SoapEndpoint e = endpointFor(https);
        LibrarySide library(e);
        CurlSide curl(e, envelope);
        if (https) {
          // The peer is verified: a client that trusts the system's
          // authorities alone refuses the throw-away certificate.
          SoapEndpoint systemOnly = e;
          systemOnly.caFile = system;
          LibrarySide refused(systemOnly);
          refused.prepare(1);
          int rc = refused.exchange(0);
          std::printf(
              "https: a client without the server's certificate: %s\n",
              rc == vorlan::curlErrorToStatus(CURLE_PEER_FAILED_VERIFICATION)
                  ? "refused by verification"
                  : vorlan::statusName(rc));
          nginx.handshakes();
        }
        // Warm up both (and the server's session cache).
        RunResult warm = runFor(library, 1, 0.3);
        checkRun("warm-up", warm);
        if (https) {
          // A client's first exchange takes a full handshake, the rest
          // resume its session.
          auto [resumed, full] = nginx.handshakes();
          std::printf(
              "https: a new client's first %ld exchanges: %ld full "
              "handshake(s), %ld resumed\n",
              warm.done, full, resumed);
        }
        checkRun("warm-up", runFor(curl, 1, 0.3));
        nginx.handshakes();
        for (int threads : options.threads) {
          std::vector<double> rate[2], cpu[2];
          long resumed[2] = {0, 0}, full[2] = {0, 0};
          for (int rep = 0; rep < options.reps; ++rep) {
            for (int k = 0; k < 2; ++k) {
              int side = (rep % 2 == 0) ? k : 1 - k;
              RunResult r = side == 0
                                ? runFor(library, threads, options.seconds)
                                : runFor(curl, threads, options.seconds);
              checkRun(side == 0 ? "library" : "libcurl", r);
              rate[side].push_back(r.perSecond());
              cpu[side].push_back(r.cpuMsPerExchange());
              auto [r1, f1] = nginx.handshakes();
              resumed[side] += r1;
              full[side] += f1;
            }
          }
          for (int side = 0; side < 2; ++side) {
            std::string runs;
            for (double v : rate[side]) {
              char one[16];
              std::snprintf(one, sizeof one, "%s%.0f", runs.empty() ? "" : " ",
                            v);
              runs += one;
            }
            std::string reuse = https ? std::to_string(resumed[side]) + "/" +
                                            std::to_string(full[side])
                                      : "";
            std::printf("%-6s %3d %-8s %9.0f  (%-24s) %8.3f %s\n",
                        https ? "https" : "http", threads,
                        side == 0 ? "library" : "libcurl", median(rate[side]),
                        runs.c_str(), median(cpu[side]), reuse.c_str());
          }
          std::printf("%-6s %3d ratio    %9.2f\n", https ? "https" : "http",
                      threads, median(rate[0]) / median(rate[1]));
          std::fflush(stdout);
        }
      }
    }
  }
  curl_global_cleanup();
  apr_terminate();
  return 0;
}
