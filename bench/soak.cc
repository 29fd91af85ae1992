// A soak run of the offline cache: several processes of one build report
// into one work directory while the service keeps going away, and what the
// service received in the end is compared with what the calls accepted.
//
//   1. The analytics test service (testing/service/kestserv.py, strict)
//      starts on a loopback port; it is killed (SIGKILL) and started again
//      on the same port every 1 to 3 s (at random) while the reporters run,
//      so that records fail, go to the offline cache and are resent later.
//   2. --procs processes (this program again) open the library in the same
//      work directory and report --records feature starts each, at --rate
//      calls a second; every feature name ("p3-0017") is unique, so that
//      each record can be told apart at the service. Each then flushes,
//      closes (with --close-timeout) and leaves its counts in a file.
//   3. With the service left up, one more process opens the library in the
//      work directory and waits until what the cache held has gone.
//   4. The service's record file is counted: records delivered (distinct,
//      by feature name) and again (duplicates), beside what was accepted,
//      what the cache still holds and the library's "Lost Records".
//
// Every process runs the same executable, so the same stamp: the build's
// maximum cache size, or --max-cache BYTES stamped into a copy.
//
// Usage: vorlan-soak [--procs N] [--records N] [--rate N] [--max-cache B]
//          [--close-timeout MS] [--drain-seconds S] [--log-level N]
//          [--seed N] [--keep]
// (--reporter and --drain start the processes of steps 2 and 3.)
#include <apr_general.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analytics/cacheFile.h"
#include "bench/libraryStats.h"
#include "frame/stampAccess.h"
#include "include/vorlan.h"
#include "runtime/status.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorlan::bench::statistic;
namespace fs = std::filesystem;

struct Options {
  int procs = 8;
  int records = 2000;
  int rate = 200;           // calls a second, each process
  long maxCache = -1;       // bytes; -1: as the build is stamped
  int closeTimeout = 5000;  // ms
  int drainSeconds = 120;
  int logLevel = 2;
  unsigned seed = std::random_device{}();
  bool keep = false;
  // The processes of steps 2 and 3.
  std::string role;  // "", "reporter" or "drain"
  int index = 0;
  int port = 0;
  std::string workDir, out;
};
Options options;

// The processes this one started and has not waited for, ended when it fails.
std::set<pid_t> started;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "vorlan-soak%s: %s\n",
               options.role.empty() ? "" : (" " + options.role).c_str(),
               why.c_str());
  for (pid_t pid : started) kill(pid, SIGKILL);
  std::exit(1);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void openLibrary() {
  std::string doc =
      "<p><KVAEnabled>1</KVAEnabled><WorkDir>" + options.workDir +
      "</WorkDir><DaemonIP>127.0.0.1</DaemonIP><DaemonPort>" +
      std::to_string(options.port) + "</DaemonPort><CloseTimeout>" +
      std::to_string(options.closeTimeout) + "</CloseTimeout><LogLevel>" +
      std::to_string(options.logLevel) + "</LogLevel></p>";
  if (int rc = KestLibOpen(doc.c_str()); rc != KEST_OK)
    fail(std::string("KestLibOpen: ") + vorlan::statusName(rc));
}

// The library's own counts of this process, as "name value" pairs.
std::string libraryCounts() {
  std::int32_t maxCache = 0;
  vorlan::stampMaxCacheSize(&maxCache, nullptr);
  std::ostringstream s;
  s << "writes " << statistic("Cache writes") << " fails "
    << statistic("Cache fails") << " refusedReports "
    << statistic("Refused Reports") << " lost " << statistic("Lost Records")
    << " maxCache " << maxCache;
  return s.str();
}

// ---------------------------------------------------------------------------
// Step 2: one reporting process. Its file gets one line of counts, then
// the feature names of the calls that were not accepted.

std::string featureName(int proc, int i) {
  char name[32];
  std::snprintf(name, sizeof name, "p%d-%04d", proc, i);
  return name;
}

int runReporter() {
  openLibrary();
  long accepted = 0;
  std::vector<std::string> refused;
  std::map<std::string, int> refusals;  // status name: calls
  Clock::time_point start = Clock::now();
  for (int i = 0; i < options.records; ++i) {
    std::this_thread::sleep_until(
        start + std::chrono::microseconds(1000000L * i / options.rate));
    std::string feature = featureName(options.index, i);
    int rc = KVAFeatureStart("soak", feature.c_str(), nullptr, nullptr);
    if (rc == KEST_OK) {
      ++accepted;
    } else {
      refused.push_back(feature);
      ++refusals[vorlan::statusName(rc)];
    }
  }
  int flushed = KVAFlush(options.closeTimeout);
  std::string counts = libraryCounts();
  int closed = KestLibClose();
  std::ofstream out(options.out);
  out << "calls " << options.records << " accepted " << accepted << " refused "
      << refused.size() << " " << counts << " flush "
      << vorlan::statusName(flushed) << " close " << vorlan::statusName(closed)
      << "\n";
  for (const auto& [name, calls] : refusals)
    out << "status " << name << " " << calls << "\n";
  for (const std::string& feature : refused)
    out << "refused " << feature << "\n";
  return out ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Step 3: opens the library in the work directory (the location reply
// sends the cache) and waits until nothing has moved for two seconds, then
// asks for the cache once more and waits again. Its file gets the library's
// counts and the cache file's path.

bool idle() {
  return statistic("Queued Jobs") == 0 && statistic("Running Jobs") == 0 &&
         statistic("Current Cache Que Len") == 0;
}

void waitForQuiet(Clock::time_point deadline) {
  Clock::time_point quietSince = Clock::now();
  while (Clock::now() < deadline) {
    if (!idle()) quietSince = Clock::now();
    if (secondsSince(quietSince) >= 2) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int runDrain() {
  openLibrary();
  Clock::time_point start = Clock::now();
  auto deadline = start + std::chrono::seconds(options.drainSeconds);
  while (statistic("LocationInfo") != 1 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bool located = statistic("LocationInfo") == 1;
  waitForQuiet(deadline);
  KVASendCache("soak", nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  waitForQuiet(deadline);
  int flushed = KVAFlush(options.closeTimeout);
  std::string counts = libraryCounts();
  char* cachePath = nullptr;
  if (int rc = KestGetFilepath(".cache", &cachePath); rc != KEST_OK)
    fail(std::string("KestGetFilepath: ") + vorlan::statusName(rc));
  std::string cache = cachePath;
  std::free(cachePath);
  int closed = KestLibClose();
  std::ofstream out(options.out);
  out << counts << " located " << located << " seconds " << secondsSince(start)
      << " flush " << vorlan::statusName(flushed) << " close "
      << vorlan::statusName(closed) << "\n"
      << cache << "\n";
  return out ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The service, started and killed on one port.

class Service {
 public:
  Service(std::string record, std::string log)
      : record_(std::move(record)), log_(std::move(log)) {}
  ~Service() { kill(SIGKILL); }

  // Starts it on `port` (0: a free one), retrying for a few seconds while
  // the port cannot be had; the port it listens on.
  int start(int port) {
    Clock::time_point begin = Clock::now();
    while (true) {
      if (int got = tryStart(port); got > 0) return port_ = got;
      if (secondsSince(begin) > 10)
        fail("the service would not start on port " + std::to_string(port));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void kill(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    started.erase(pid_);
    pid_ = -1;
  }

  int port() const { return port_; }

 private:
  int tryStart(int port) {
    int fds[2];
    if (pipe(fds) != 0) fail("pipe");
    pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
      dup2(fds[1], 1);
      int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (log >= 0) dup2(log, 2);
      close(fds[0]);
      std::string portText = std::to_string(port);
      execlp("python3", "python3", VORLAN_SOAK_SERVICE, "--host", "127.0.0.1",
             "--port", portText.c_str(), "--record", record_.c_str(),
             "--strict", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // "listening 127.0.0.1 PORT", or the end of the pipe when it failed.
    std::string line;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
      line += c;
    close(fds[0]);
    unsigned got = 0;
    if (std::sscanf(line.c_str(), "listening %*s %u", &got) != 1) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return 0;
    }
    pid_ = pid;
    started.insert(pid);
    return static_cast<int>(got);
  }

  std::string record_, log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// ---------------------------------------------------------------------------
// The run.

pid_t spawn(const std::string& program, const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  started.insert(pid);
  return pid;
}

std::vector<std::string> commonArgs(const std::string& workDir, int port) {
  return {"--work-dir",      workDir,
          "--port",          std::to_string(port),
          "--close-timeout", std::to_string(options.closeTimeout),
          "--log-level",     std::to_string(options.logLevel)};
}

std::string describeExit(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The value after `name` in a line of "name value" pairs, or -1.
long field(const std::string& line, const std::string& name) {
  std::istringstream in(line);
  for (std::string key, value; in >> key >> value;)
    if (key == name) return std::atol(value.c_str());
  return -1;
}

// The feature name of a record's text, "" for none.
std::string featureOf(const std::string& text) {
  static const std::string open = "<featurecode>", close = "</featurecode>";
  std::size_t at = text.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  std::size_t end = text.find(close, at);
  return end == std::string::npos ? "" : text.substr(at, end - at);
}

// The feature names of the live records of a cache file.
std::vector<std::string> cachedFeatures(const std::string& path) {
  std::vector<std::string> features;
  if (!fs::exists(path)) return features;
  std::unique_ptr<vorlan::CacheFile> cache;
  if (vorlan::CacheFile::open(path, 1u << 30, &cache, nullptr) != 0)
    fail("cannot open " + path);
  vorlan::CacheFile::Hold hold(cache.get(), nullptr);
  std::vector<vorlan::CacheRecordSpan> spans;
  if (hold.status() != 0 || cache->scan(&spans, nullptr) != 0)
    fail("cannot read " + path);
  std::string data;
  for (const vorlan::CacheRecordSpan& r : spans)
    if (r.live && cache->read(r, &data) == 0)
      features.push_back(featureOf(data));
  return features;
}

std::string readLine(const std::string& path, std::size_t n = 0) {
  std::ifstream in(path);
  std::string line;
  for (std::size_t i = 0; i <= n; ++i)
    if (!std::getline(in, line)) return "";
  return line;
}

// This executable, or a copy of it stamped with --max-cache.
std::string reporterProgram(const std::string& scratch) {
  std::string self = fs::read_symlink("/proc/self/exe");
  if (options.maxCache < 0) return self;
  std::string copy = scratch + "/vorlan-soak";
  fs::copy_file(self, copy);
  std::string command = std::string(VORLAN_SOAK_STAMP_TOOL) + " set " + copy +
                        " --customer-id " VORLAN_SOAK_CUSTOMER_ID
                        " --product-id " VORLAN_SOAK_PRODUCT_ID
                        " --max-cache " +
                        std::to_string(options.maxCache) + " >/dev/null";
  if (std::system(command.c_str()) != 0) fail("cannot stamp " + copy);
  return copy;
}

int runSoak() {
  std::string scratch = (fs::temp_directory_path() / "vorlan-soak-XXXXXX");
  if (mkdtemp(scratch.data()) == nullptr) fail("mkdtemp");
  const std::string workDir = scratch + "/work";
  const std::string record = scratch + "/requests.jsonl";
  fs::create_directory(workDir);
  const std::string program = reporterProgram(scratch);
  std::mt19937 random(options.seed);
  std::uniform_int_distribution<int> upMs(1000, 3000);

  Service service(record, scratch + "/service.log");
  const int port = service.start(0);
  std::printf(
      "soak: %d processes x %d records at %d/s, service on port %d, "
      "seed %u, in %s\n",
      options.procs, options.records, options.rate, port, options.seed,
      scratch.c_str());
  std::fflush(stdout);

  // Step 2, while the service flaps.
  std::map<pid_t, int> running;  // pid: index
  std::vector<int> exits(options.procs);
  for (int i = 0; i < options.procs; ++i) {
    std::vector<std::string> args = commonArgs(workDir, port);
    args.insert(args.end(), {"--reporter", std::to_string(i), "--records",
                             std::to_string(options.records), "--rate",
                             std::to_string(options.rate), "--out",
                             scratch + "/reporter-" + std::to_string(i)});
    running[spawn(program, args)] = i;
  }
  Clock::time_point start = Clock::now();
  auto nextKill = Clock::now() + std::chrono::milliseconds(upMs(random));
  int restarts = 0;
  double downSeconds = 0;
  while (!running.empty()) {
    for (auto it = running.begin(); it != running.end();) {
      int status;
      if (waitpid(it->first, &status, WNOHANG) == it->first) {
        exits[it->second] = status;
        started.erase(it->first);
        it = running.erase(it);
      } else {
        ++it;
      }
    }
    if (Clock::now() >= nextKill) {
      Clock::time_point down = Clock::now();
      service.kill(SIGKILL);
      service.start(port);
      downSeconds += secondsSince(down);
      ++restarts;
      nextKill = Clock::now() + std::chrono::milliseconds(upMs(random));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  double reportSeconds = secondsSince(start);

  // Step 3, the service steady.
  std::vector<std::string> args = commonArgs(workDir, port);
  args.insert(args.end(), {"--drain", "--drain-seconds",
                           std::to_string(options.drainSeconds), "--out",
                           scratch + "/drain"});
  int drainStatus;
  pid_t drainPid = spawn(program, args);
  waitpid(drainPid, &drainStatus, 0);
  started.erase(drainPid);
  service.kill(SIGTERM);

  // Step 4.
  long calls = 0, accepted = 0, refused = 0, libraryLost = 0;
  std::set<std::string> notAccepted;
  for (int i = 0; i < options.procs; ++i) {
    std::string out = scratch + "/reporter-" + std::to_string(i);
    std::string counts = readLine(out);
    std::printf("process %d (%s): %s\n", i, describeExit(exits[i]).c_str(),
                counts.empty() ? "no counts" : counts.c_str());
    calls += std::max(0L, field(counts, "calls"));
    accepted += std::max(0L, field(counts, "accepted"));
    refused += std::max(0L, field(counts, "refused"));
    libraryLost += std::max(0L, field(counts, "lost"));
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("status ")) std::printf("  %s\n", line.c_str());
      if (line.starts_with("refused ")) notAccepted.insert(line.substr(8));
    }
  }
  std::string drain = readLine(scratch + "/drain");
  std::printf("drain (%s): %s\n", describeExit(drainStatus).c_str(),
              drain.empty() ? "no counts" : drain.c_str());
  libraryLost += std::max(0L, field(drain, "lost"));

  std::map<std::string, int> received;  // feature name: requests
  long locationRequests = 0, faulty = 0, other = 0;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"operation\": \"GetLocation\"") != std::string::npos) {
      ++locationRequests;
    } else if (line.find("\"problems\": []") == std::string::npos) {
      ++faulty;
    } else if (std::string feature = featureOf(line); feature.empty()) {
      ++other;
    } else {
      ++received[feature];
    }
  }
  long delivered = 0, duplicates = 0, unexpected = 0;
  for (const auto& [feature, count] : received) {
    duplicates += count - 1;
    bool wasAccepted = feature.size() > 1 && !notAccepted.contains(feature);
    int proc = -1, i = -1;
    if (std::sscanf(feature.c_str(), "p%d-%d", &proc, &i) != 2 || proc < 0 ||
        proc >= options.procs || i < 0 || i >= options.records)
      wasAccepted = false;
    if (wasAccepted)
      ++delivered;
    else
      ++unexpected;
  }
  long stillCached = 0;
  for (const std::string& feature :
       cachedFeatures(readLine(scratch + "/drain", 1)))
    if (!received.contains(feature)) ++stillCached;

  std::printf(
      "service: %d restarts over %.1f s of reporting, %.2f s down each on "
      "average; %ld location requests, %ld refused as faulty, %ld other\n",
      restarts, reportSeconds, restarts ? downSeconds / restarts : 0.0,
      locationRequests, faulty, other);
  if (unexpected != 0)
    std::printf("records delivered that no call accepted: %ld\n", unexpected);
  std::printf(
      "summary: calls %ld  accepted %ld  refused %ld  delivered %ld  "
      "duplicates %ld  still cached %ld  lost %ld  (Lost Records %ld)\n",
      calls, accepted, refused, delivered, duplicates, stillCached,
      accepted - delivered, libraryLost);

  if (options.keep)
    std::printf("kept %s\n", scratch.c_str());
  else
    fs::remove_all(scratch);
  return 0;
}

void parse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 == argc) fail(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--procs")
      options.procs = std::stoi(value());
    else if (arg == "--records")
      options.records = std::stoi(value());
    else if (arg == "--rate")
      options.rate = std::stoi(value());
    else if (arg == "--max-cache")
      options.maxCache = std::stol(value());
    else if (arg == "--close-timeout")
      options.closeTimeout = std::stoi(value());
    else if (arg == "--drain-seconds")
      options.drainSeconds = std::stoi(value());
    else if (arg == "--log-level")
      options.logLevel = std::stoi(value());
    else if (arg == "--seed")
      options.seed = std::stoul(value());
    else if (arg == "--keep")
      options.keep = true;
    else if (arg == "--reporter")
      options.role = "reporter", options.index = std::stoi(value());
    else if (arg == "--drain")
      options.role = "drain";
    else if (arg == "--work-dir")
      options.workDir = value();
    else if (arg == "--port")
      options.port = std::stoi(value());
    else if (arg == "--out")
      options.out = value();
    else
      fail("unknown option " + arg);
  }
  if (options.procs < 1 || options.records < 1 || options.rate < 1)
    fail("--procs, --records and --rate take positive numbers");
}

}  // namespace

int main(int argc, char** argv) {
  parse(argc, argv);
  if (options.role == "reporter") return runReporter();
  if (options.role == "drain") return runDrain();
  apr_initialize();
  int rc = runSoak();
  apr_terminate();
  return rc;
}
