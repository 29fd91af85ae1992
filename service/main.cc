// vorlan-service: receives what libVorlan reports, keeps it in SQLite or
// PostgreSQL, and shows it on a dashboard. Stops cleanly on SIGTERM or
// SIGINT: it stops taking connections, commits and answers what it has
// taken, then exits 0.
#include <fcntl.h>
#include <libxml/parser.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "service/api.h"
#include "service/httpServer.h"
#include "service/metrics.h"
#include "service/options.h"
#include "service/recordStore.h"

namespace vorlan::service {
namespace {

// Bounds for readSmallFile: a certificate or key file may hold up to 1 MiB (1 << 20 bytes), and a
// token file up to 1024 bytes.
constexpr std::size_t kLargestPem = 1 << 20;
constexpr std::size_t kLargestToken = 1024;

// Reads a regular file of at most `largest` bytes, not through a link.
bool readSmallFile(const std::string& path, std::size_t largest,
                   std::string* out, std::string* error) {
  out->clear();
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st = {};
  // The size from fstat is checked before reading. The loop below checks it again, since the file
  // may grow after fstat.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > largest) {
    close(fd);
    *error = path + ": not a regular file of at most " +
             std::to_string(largest) + " bytes";
    return false;
  }
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buffer, static_cast<std::size_t>(n));
    if (out->size() > largest) {
      *error = path + ": larger than " + std::to_string(largest) + " bytes";
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// Strips spaces, tabs and line ends from both ends: "  abc" followed by a newline gives "abc", and
// text made only of these characters gives an empty string.
std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The token of the dashboard and the API: the option's, the file's, or a
// new one written to the file (readable by its owner only) and printed.
bool settleToken(const ServiceOptions& options, std::string* token,
                 std::string* error) {
  if (!options.token.empty()) {
    *token = options.token;
    return true;
  }
  std::string text;
  if (readSmallFile(options.tokenFile, kLargestToken, &text, error)) {
    *token = trimmed(text);
    if (token->empty()) {
      *error = options.tokenFile + ": holds no token";
      return false;
    }
    return true;
  }
  // Only a missing token file (ENOENT) leads to making one. Any other failure returns with the
  // error readSmallFile set.
  if (errno != ENOENT) return false;
  // Sixteen random bytes become 32 lowercase hex characters, high nibble first: a byte 0xa7 gives
  // "a7".
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) {
    *error = "no random bytes for a token";
    return false;
  }
  static const char kHex[] = "0123456789abcdef";
  token->clear();
  for (unsigned char b : random) {
    *token += kHex[b >> 4];
    *token += kHex[b & 15];
  }
  // O_EXCL makes creation fail if the file exists by now, and 0600 leaves it readable and writable
  // by its owner only.
  int fd = open(options.tokenFile.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const std::string line = *token + "\n";
  if (fd < 0 || write(fd, line.data(), line.size()) !=
                    static_cast<ssize_t>(line.size())) {
    *error = options.tokenFile + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  std::printf("dashboard token %s (kept in %s)\n", token->c_str(),
              options.tokenFile.c_str());
  return true;
}

// Returns the exit status: 2 for options it cannot parse, 0 after --help or a clean stop, and 1
// when any part fails to start.
int run(const std::vector<std::string>& args) {
  ServiceOptions options;
  std::string error;
  if (parseOptions(args, &options, &error) != 0) {
    std::fprintf(stderr, "vorlan-service: %s\n%s", error.c_str(), usageText());
    return 2;
  }
  if (options.help) {
    std::fputs(usageText(), stdout);
    return 0;
  }

  // The stop signals are taken by sigwait below, never by a handler; every
  // thread made from here on inherits the mask.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  // With SIGPIPE ignored, writing to a connection the peer has closed returns an error instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  xmlInitParser();

  std::string token;
  if (!settleToken(options, &token, &error)) {
    std::fprintf(stderr, "vorlan-service: %s\n", error.c_str());
    return 1;
  }
  HttpServer::Parts parts;
  parts.options = &options;
  parts.token = token;
  // The files are read only with --cert, and parseOptions makes --key present whenever --cert is.
  // A failed certificate read skips the key.
  if (!options.certFile.empty() &&
      (!readSmallFile(options.certFile, kLargestPem, &parts.certPem, &error) ||
       !readSmallFile(options.keyFile, kLargestPem, &parts.keyPem, &error))) {
    std::fprintf(stderr, "vorlan-service: %s\n", error.c_str());
    return 1;
  }

  std::unique_ptr<RecordStore> store;
  if (RecordStore::open(options.database, &store, &error) != 0) {
    std::fprintf(stderr, "vorlan-service: %s: %s\n", options.database.c_str(),
                 error.c_str());
    return 1;
  }
  Metrics metrics;
  GroupCommitter committer(
      store.get(), GroupCommitter::Options(),
      [&metrics](std::size_t records, double seconds, int status,
                 const std::string& failure) {
        metrics.countCommit(records, seconds, status == 0);
        if (status != 0)
          std::fprintf(stderr,
                       "vorlan-service: the database did not store %zu "
                       "records: %s\n",
                       records, failure.c_str());
      });

  std::unique_ptr<Dashboard> dashboard;
  if (Dashboard::load(options.chartJs, &dashboard, &error) != 0) {
    std::fprintf(stderr, "vorlan-service: %s\n", error.c_str());
    return 1;
  }

  std::unique_ptr<GeoLocator> geo;
  // Without --geoip, geo stays empty and parts.geo stays null, so the server uses the options'
  // location.
  if (!options.geoip.empty() &&
      GeoLocator::open(options.geoip, &geo, &error) != 0) {
    std::fprintf(stderr, "vorlan-service: %s\n", error.c_str());
    return 1;
  }
  parts.geo = geo.get();

  parts.store = store.get();
  parts.committer = &committer;
  parts.metrics = &metrics;
  // The server has checked the token of /api/ before it asks.
  parts.web = [&store = *store, &dashboard = *dashboard](
                  std::string_view path,
                  const QueryArgument& argument) -> std::optional<HttpAnswer> {
    // rfind with position 0 is a prefix test: paths starting with /api/ go to the API, and every
    // other path goes to the dashboard's files.
    if (path.rfind("/api/", 0) == 0) return answerApi(store, path, argument);
    return dashboard.file(path);
  };
  std::unique_ptr<HttpServer> server;
  if (HttpServer::start(std::move(parts), &server, &error) != 0) {
    std::fprintf(stderr, "vorlan-service: %s\n", error.c_str());
    return 1;
  }
  std::printf("listening %s %u\n", options.host.c_str(), server->port());
  // Flushed at once because stdout is fully buffered when it is not a terminal, and a watching
  // process waits for this line.
  std::fflush(stdout);

  int signal = 0;
  // sigwait can take SIGTERM or SIGINT only because they were blocked above. It returns the
  // signal's number in signal.
  sigwait(&stops, &signal);
  std::fprintf(stderr, "vorlan-service: %s: stopping\n", strsignal(signal));
  server->stopAccepting();
  // Stopping the committer tells every waiting record's request, so the suspended requests can be
  // answered while waitAnswered waits up to 10 seconds.
  committer.stop();
  server->waitAnswered(10);
  // The server goes before the store, since its parts and its web handler refer to the store.
  server.reset();
  store.reset();
  return 0;
}

}  // namespace
}  // namespace vorlan::service

int main(int argc, char** argv) {
  return vorlan::service::run(std::vector<std::string>(argv + 1, argv + argc));
}
