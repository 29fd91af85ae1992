// Records per second from library processes into vorlan-service, keeping
// them in SQLite and in PostgreSQL, beside the same processes' delivery
// rate against a responder that keeps nothing (bench/loopbackService.h), in
// one run. Each library process reports its records in rounds of `round`
// and waits for each round with KVAFlush, so that the pipeline stays full
// without overflowing into the offline cache; the rate is the records
// stored (or answered) over the wall time from the first process's start
// to the last one's end.
//
//   vorlan-service-bench --service PATH [--processes N] [--records N]
//                        [--round N] [--postgres URL]
//   vorlan-service-bench --report WORKDIR PORT RECORDS ROUND TAG  (internal)
#include <libpq-fe.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopbackService.h"
#include "include/vorlan.h"
#include "postgresFixture.h"
#include "testUtil.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// One library process: open, wait for the location, report in rounds.
int report(const char* workdir, const char* port, long records, long round,
           const char* tag) {
  char doc[1024];
  std::snprintf(doc, sizeof doc,
                "<p><KVAEnabled>1</KVAEnabled><WorkDir>%s</WorkDir>"
                "<DaemonIP>127.0.0.1</DaemonIP><DaemonPort>%s</DaemonPort>"
                "<LogLevel>0</LogLevel></p>",
                workdir, port);
  if (KestLibOpen(doc) != KEST_OK) return 1;
  for (int i = 0; i < 2000; ++i) {
    char* stats = nullptr;
    bool located = false;
    if (KVAGetStats(&stats) == KEST_OK) {
      located = std::strstr(stats, "<LocationInfo>1</LocationInfo>") != nullptr;
      KVAFree(stats);
    }
    if (located) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int failed = 0;
  for (long done = 0; done < records;) {
    for (long i = 0; i < round && done < records; ++i, ++done) {
      std::string code = std::string(tag) + "-" + std::to_string(done);
      unsigned int t = 0;
      if (KVAFeatureStart("bench", code.c_str(), nullptr, &t) != KEST_OK)
        ++failed;
    }
    if (KVAFlush(60000) != KEST_OK) ++failed;
  }
  KestLibClose();
  return failed == 0 ? 0 : 3;
}

struct Args {
  std::string service;
  std::string postgres;
  int processes = 4;
  long records = 5000;  // per process
  long round = 200;
};

// Runs the library processes against `port`; the seconds they took, or a
// negative number when one failed.
double runProcesses(const Args& a, int port, const std::string& dir) {
  const auto start = Clock::now();
  std::vector<pid_t> pids;
  for (int p = 0; p < a.processes; ++p) {
    std::string number = std::to_string(p);
    std::vector<std::string> argv = {"/proc/self/exe", "--report",
                                     dir + "/work-" + number,
                                     std::to_string(port),
                                     std::to_string(a.records),
                                     std::to_string(a.round), 'p' + number};
    std::vector<char*> raw;
    for (auto& s : argv) raw.push_back(s.data());
    raw.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, raw.data(),
                    environ) == 0)
      pids.push_back(pid);
  }
  bool ok = pids.size() == static_cast<std::size_t>(a.processes);
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  return ok ? seconds : -seconds;
}

long long sqliteRecords(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
          SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &st,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

long long postgresRecords(const std::string& url) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(url.c_str()),
                                                 &PQfinish);
  std::unique_ptr<PGresult, decltype(&PQclear)> r(
      PQexec(c.get(), "SELECT count(*) FROM records"), &PQclear);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return -1;
  return std::atoll(PQgetvalue(r.get(), 0, 0));
}

// vorlan-service in a process of its own; stopped with SIGTERM.
class ServiceProcess {
 public:
  explicit ServiceProcess(std::vector<std::string> argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> raw;
    for (auto& s : argv) raw.push_back(s.data());
    raw.push_back(nullptr);
    if (posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = fdopen(out[0], "r");
  }
  ~ServiceProcess() { stop(); }
  // The port it names once it serves; 0 when it did not start.
  int port() {
    char line[256] = {};
    if (out_ == nullptr || std::fgets(line, sizeof line, out_) == nullptr)
      return 0;
    char host[128] = {};
    int port = 0;
    return std::sscanf(line, "listening %127s %d", host, &port) == 2 ? port : 0;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ != nullptr) std::fclose(out_);
    out_ = nullptr;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

struct Figure {
  std::string what;
  long long records = 0;
  double seconds = 0;
  double rate() const { return seconds > 0 ? records / seconds : 0; }
};

// vorlan-service on `database`, the processes through it; the records it
// stored.
Figure throughService(const Args& a, const std::string& database,
                      const std::string& what,
                      const std::function<long long()>& stored) {
  vorlan::test::TempDir dir;
  ServiceProcess service({a.service, "--listen", "127.0.0.1:0", "--db",
                          database, "--token", "bench", "--max-rate", "0"});
  const int port = service.port();
  Figure f{what};
  if (port == 0) {
    std::fprintf(stderr, "%s: the service did not start\n", what.c_str());
    return f;
  }
  f.seconds = runProcesses(a, port, dir.path());
  service.stop();
  f.records = stored();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--report") == 0)
    return report(argv[2], argv[3], std::atol(argv[4]), std::atol(argv[5]),
                  argv[6]);
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--service") a.service = argv[i + 1];
    else if (name == "--postgres") a.postgres = argv[i + 1];
    else if (name == "--processes") a.processes = std::atoi(argv[i + 1]);
    else if (name == "--records") a.records = std::atol(argv[i + 1]);
    else if (name == "--round") a.round = std::atol(argv[i + 1]);
    else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      return 2;
    }
  }
  if (a.service.empty()) {
    std::fprintf(stderr, "usage: %s --service PATH [--processes N] "
                         "[--records N] [--round N] [--postgres URL]\n",
                 argv[0]);
    return 2;
  }

  // The responder forks: before any thread.
  std::vector<Figure> figures;
  {
    vorlan::bench::LoopbackService responder(2);
    vorlan::test::TempDir dir;
    Figure f{"do-nothing responder"};
    f.seconds = runProcesses(a, responder.port(), dir.path());
    f.records = static_cast<long long>(responder.counters().records.load());
    figures.push_back(f);
  }
  {
    vorlan::test::TempDir dir;
    const std::string path = dir.file("records.db");
    figures.push_back(throughService(a, "sqlite:" + path,
                                     "vorlan-service, SQLite",
                                     [&] { return sqliteRecords(path); }));
  }
  {
    std::unique_ptr<vorlan::test::PostgresServer> server;
    std::string url = a.postgres;
    if (url.empty()) {
      server = std::make_unique<vorlan::test::PostgresServer>(true);
      if (server->ok()) url = server->createDatabase();
    }
    if (!url.empty())
      figures.push_back(throughService(a, url, "vorlan-service, PostgreSQL",
                                       [&] { return postgresRecords(url); }));
  }

  std::printf("%d library processes, %ld records each, in rounds of %ld\n",
              a.processes, a.records, a.round);
  std::printf("%-28s %10s %9s %11s %8s\n", "into", "records", "seconds",
              "records/s", "ratio");
  const double base = figures.front().rate();
  for (const Figure& f : figures)
    std::printf("%-28s %10lld %9.2f %11.0f %8.2f%s\n", f.what.c_str(),
                f.records, f.seconds < 0 ? -f.seconds : f.seconds, f.rate(),
                base > 0 ? f.rate() / base : 0,
                f.seconds < 0 ? "  (a process failed)" : "");
  double load[3] = {};
  if (getloadavg(load, 3) == 3)
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
