// The analytics functions as an application sees them, and what the
// library delivers behind them, against a fast responder on loopback
// (bench/loopbackService.h) so that the figures are the library's:
//
//   latency-online   KVAFeatureStart as the caller sees it (p50, p99, p99.9
//                    of every call) from 1, 2 and 8 threads, the location
//                    known and the records sent meanwhile
//   latency-offline  the same in offline mode: every record goes to the
//                    offline cache
//   latency-paired   KVAFeatureStart paced from 1 and 8 threads (p99) and
//                    back to back from 8 (p99.9), each run beside the same
//                    calls handing an item to a waiting thread without the
//                    library (lock, push onto a deque, unlock, notify_one)
//   throughput       records delivered per second by the library's 10
//                    workers, beside bare libcurl posting the same
//                    envelopes with the same options from 10 threads, and
//                    the CPU time per delivered record of each
//   throughput-keepalive
//                    the same with the library's KeepAlive on, beside bare
//                    libcurl threads that each keep their handle and
//                    connection
//   memory           resident memory per job waiting in the SOAP pool,
//                    against a service that accepts and never answers
//   sysinfo          KVASysInfo as the caller sees it
//   open-first       KestLibOpen and KestLibClose with analytics: the first
//                    of the process in an empty work directory, then
//                    repeated, beside starting and joining as many threads
//                    as the open library runs
//   open-again       the first of a new process in that work directory
//   cache            records per second through the offline cache until
//                    written to the file
//
// Each section runs in a process of its own (the library has one context
// per process, and the first open of a process is one of the figures); the
// benchmark's build stamps it with a maximum cache size large enough that
// the cache never wraps here. Figures with a target are summed up at the
// end, and then the speed table: each of its figures beside its bare
// baseline from the same run, median and range of --reps repetitions, and
// PASS or MISS against its bar. --only table runs the sections the table
// needs (latency-paired, throughput, throughput-keepalive, open-first);
// --table-only does so and prints nothing but the table.
//
// Usage: vorlan-analytics-bench [--only NAME,...] [--table-only]
//          [--calls N] [--rate N]
//          [--threads 1,2,8] [--seconds S] [--reps N] [--jobs N]
//          [--rounds N] [--opens N] [--cache-records N] [--sysinfo-calls N]
//          [--service-threads N]
// --only takes section names or their first word ("latency", "open").
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchRecord.h"
#include "bench/curlPoster.h"
#include "bench/libraryStats.h"
#include "bench/loopbackService.h"
#include "frame/stampAccess.h"
#include "include/vorlan.h"
#include "runtime/logging.h"
#include "runtime/status.h"

#ifndef VORLAN_BENCH_BUILD_TYPE
#define VORLAN_BENCH_BUILD_TYPE "unknown"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using vorlan::bench::CurlPoster;
using vorlan::bench::LoopbackService;
using vorlan::bench::statistic;

const char* const kSections[] = {
    "latency-online", "latency-offline", "latency-paired", "throughput",
    "throughput-keepalive", "memory", "sysinfo", "open-first", "open-again",
    "cache", "flush", "burst"};

struct Options {
  std::string only;
  bool tableOnly = false;  // print the speed table alone
  std::string section;     // set in the section's own process
  std::string results;     // where a section appends its figures with targets
  std::string table;       // ... and its rows of the speed table
  std::string workDir;     // the open sections' shared work directory
  std::vector<int> threads = {1, 2, 8};
  int calls = 10000;  // latency: calls per row
  int rate = 2000;    // latency: paced calls per second, all threads
  double seconds = 2;
  int reps = 5;
  int jobs = 10000;
  int rounds = 3;
  int opens = 20;
  int cacheRecords = 20000;
  int sysinfoCalls = 200;
  int serviceThreads = 1;
  std::string side;  // throughput: "library" or "libcurl" alone (profiling)
  long count = 0;    // ... for this many records instead of --seconds
};
Options options;

// Work directories to remove when a section fails.
std::vector<std::string> scratchDirs;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "analytics-bench %s: %s\n", options.section.c_str(),
               why.c_str());
  std::fflush(stdout);
  for (const std::string& dir : scratchDirs) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  // No destructor runs: the service's child ends with this process.
  std::_Exit(1);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool waitUntil(const std::function<bool()>& done, double seconds) {
  Clock::time_point start = Clock::now();
  while (!done()) {
    if (secondsSince(start) > seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// A work directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vorlan-abench-XXXXXX")
            .string();
    if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    path_ = pattern;
    scratchDirs.push_back(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    std::erase(scratchDirs, path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The parameter document: analytics on, `workDir`, the responder as relay
// host when given, and `extra` elements.
std::string parameters(
    const std::string& workDir, const LoopbackService* service,
    const std::vector<std::pair<const char*, std::string>>& extra = {}) {
  std::string doc =
      "<p><KVAEnabled>1</KVAEnabled><WorkDir>" + workDir + "</WorkDir>";
  if (service != nullptr)
    doc += "<DaemonIP>127.0.0.1</DaemonIP><DaemonPort>" +
           std::to_string(service->port()) + "</DaemonPort>";
  for (const auto& [name, value] : extra)
    doc += std::string("<") + name + ">" + value + "</" + name + ">";
  return doc + "</p>";
}

void openLibrary(const std::string& document) {
  if (int rc = KestLibOpen(document.c_str()); rc != KEST_OK)
    fail(std::string("KestLibOpen: ") + vorlan::statusName(rc));
}

void waitForLocation() {
  if (!waitUntil([] { return statistic("LocationInfo") == 1; }, 10))
    fail("the location never became known");
}

// Both of the SOAP pool's counts 0: nothing waits, nothing runs.
bool poolIdle() {
  return statistic("Queued Jobs") == 0 && statistic("Running Jobs") == 0;
}

double percentile(const std::vector<std::uint32_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(q * sorted.size()));
  return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1] /
         1000.0;
}

// A figure with a target: printed at once, and kept for the summary.
void target(const std::string& label, double value, const char* unit,
            const char* relation, double limit) {
  bool met = std::strcmp(relation, "<=") == 0 ? value <= limit : value >= limit;
  if (options.results.empty()) return;
  std::ofstream out(options.results, std::ios::app);
  char line[256];
  std::snprintf(line, sizeof line, "%-44s %10.2f %-4s %s %8.2f  %s\n",
                label.c_str(), value, unit, relation, limit,
                met ? "met" : "MISSED");
  out << line;
}

// ---------------------------------------------------------------------------
// The speed table: each figure beside its bare baseline measured in the
// same run, median of the repetitions with their range, and its bar.

enum class Row {
  kPaced1,
  kPaced8,
  kBackToBack8,
  kCpuPerRecord,
  kDelivered,
  kKeptDelivered,
  kOpenClose
};

struct RowInfo {
  const char* figure;
  const char* baseline;  // what the bare baseline is, for the legend
  bool onRatio;          // the bar is for the ratio, else for the figure
  bool atMost;           // the bar is an upper bound, else a lower one
  double bar;
  const char* unit;  // of the figure and the baseline
  int decimals;      // ... shown
};

// In the order of the table.
const RowInfo kRows[] = {
    {"paced KVAFeatureStart p99, 1 thread",
     "1 notifier thread: lock, push onto a deque, unlock, notify_one to a "
     "waiting consumer, paced alike",
     true, true, 2, "µs", 1},
    {"paced KVAFeatureStart p99, 8 threads", "the same from 8 notifier threads",
     true, true, 2, "µs", 1},
    {"back to back, 8 threads, KVAFeatureStart p99.9",
     "8 notifier threads back to back, p99.9", false, true, 50, "µs", 1},
    {"CPU per delivered record",
     "bare libcurl, same envelope and headers, a connection per record; the "
     "posting process's CPU (getrusage), the responder's not counted",
     true, true, 1.15, "µs", 1},
    {"delivered records/s, 10 workers", "bare libcurl from 10 threads", true,
     false, 0.85, "/s", 0},
    {"delivered records/s, KeepAlive on",
     "bare libcurl from 10 threads, each reusing its handle and connection",
     true, false, 0.8, "/s", 0},
    {"repeated KestLibOpen + KestLibClose, median",
     "starting and joining as many threads as the open library runs", false,
     true, 1, "ms", 3},
};

// The row's bar as the table shows it: "ratio <= 2", "<= 50 µs".
std::string barText(const RowInfo& info) {
  char text[48];
  std::snprintf(text, sizeof text, "%s%s %g%s%s", info.onRatio ? "ratio " : "",
                info.atMost ? "<=" : ">=", info.bar, info.onRatio ? "" : " ",
                info.onRatio ? "" : info.unit);
  return text;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t half = v.size() / 2;
  return v.size() % 2 == 1 ? v[half] : (v[half - 1] + v[half]) / 2;
}

// "median [lowest-highest] unit" of the repetitions' figures.
std::string spread(const std::vector<double>& v, int decimals,
                   const char* unit = "") {
  if (v.empty()) return "-";
  auto [low, high] = std::minmax_element(v.begin(), v.end());
  char text[96];
  std::snprintf(text, sizeof text, "%.*f [%.*f-%.*f]%s%s", decimals, median(v),
                decimals, *low, decimals, *high, *unit != 0 ? " " : "", unit);
  return text;
}

// `left` / `right`, pairwise: each repetition's ratio.
std::vector<double> ratios(const std::vector<double>& left,
                           const std::vector<double>& right) {
  std::vector<double> out;
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i)
    out.push_back(right[i] > 0 ? left[i] / right[i] : 0);
  return out;
}

// One row of the speed table, appended to the file the benchmark prints
// the table from at the end: each repetition's figure of the library and
// of its bare baseline, in the same order; PASS or MISS is the median's.
void tableRow(Row row, const std::vector<double>& library,
              const std::vector<double>& bare) {
  if (options.table.empty()) return;
  const RowInfo& info = kRows[static_cast<int>(row)];
  std::vector<double> each = ratios(library, bare);
  double value = info.onRatio ? median(each) : median(library);
  bool met = info.atMost ? value <= info.bar : value >= info.bar;
  std::ofstream out(options.table, std::ios::app);
  out << static_cast<int>(row) << '\t'
      << spread(library, info.decimals, info.unit) << '\t'
      << spread(bare, info.decimals, info.unit) << '\t' << spread(each, 2)
      << '\t' << (met ? "PASS" : "MISS") << '\n';
}

// ---------------------------------------------------------------------------
// Caller latency of KVAFeatureStart

struct CallTimes {
  std::vector<std::uint32_t> ns;  // sorted
  double cpuMean = 0;             // µs of the calling thread's CPU per call
  long failures = 0;
  int firstError = 0;
  double seconds = 0;
};

std::int64_t threadCpuNanos() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::uint32_t nanosBetween(Clock::time_point t0, Clock::time_point t1) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
}

// What handing work to an idle thread costs on this machine without the
// library: 10 threads wait on a condition variable, as the pool's idle
// workers do, and one thread notifies them at `interval`, each
// notification timed. A paced report wakes a worker the same way.
std::vector<std::uint32_t> timeIdleWakeUps(int samples,
                                           std::chrono::nanoseconds interval) {
  std::mutex mutex;
  std::condition_variable more;
  int pending = 0;
  bool done = false;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 10; ++i)
    waiters.emplace_back([&] {
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        more.wait(lock, [&] { return pending > 0 || done; });
        if (done) return;
        --pending;
      }
    });
  std::vector<std::uint32_t> ns;
  Clock::time_point next = Clock::now();
  for (int i = 0; i < samples; ++i) {
    next += interval;
    std::this_thread::sleep_until(next);
    Clock::time_point t0 = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++pending;
    }
    more.notify_one();
    ns.push_back(nanosBetween(t0, Clock::now()));
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  more.notify_all();
  for (std::thread& w : waiters) w.join();
  std::sort(ns.begin(), ns.end());
  return ns;
}

// `threads` threads make `call` `callsPerThread` times each: every
// `interval` (each thread on its own schedule), or back to back when it is
// zero. `call` takes the thread's transaction number and returns a status.
template <typename Call>
CallTimes timeCalls(int threads, int callsPerThread,
                    std::chrono::nanoseconds interval, const Call& call) {
  std::vector<std::vector<std::uint32_t>> times(
      static_cast<std::size_t>(threads));
  std::atomic<long> failures{0};
  std::atomic<int> firstError{0};
  std::atomic<std::int64_t> cpu{0};
  std::latch start(threads + 1);
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      std::vector<std::uint32_t>& mine = times[static_cast<std::size_t>(t)];
      mine.reserve(static_cast<std::size_t>(callsPerThread));
      unsigned int transaction = 0;
      std::int64_t myCpu = 0;
      start.arrive_and_wait();
      // The threads' schedules are spread over one interval.
      Clock::time_point next = Clock::now() + interval * t / threads;
      for (int i = 0; i < callsPerThread; ++i) {
        if (interval.count() > 0) {
          std::this_thread::sleep_until(next);
          next += interval;
        }
        std::int64_t cpu0 = threadCpuNanos();
        Clock::time_point t0 = Clock::now();
        int rc = call(&transaction);
        Clock::time_point t1 = Clock::now();
        myCpu += threadCpuNanos() - cpu0;
        mine.push_back(nanosBetween(t0, t1));
        if (rc != KEST_OK) {
          int none = 0;
          firstError.compare_exchange_strong(none, rc);
          failures.fetch_add(1);
        }
      }
      cpu.fetch_add(myCpu);
    });
  }
  Clock::time_point begin = Clock::now();
  start.arrive_and_wait();
  for (std::thread& c : callers) c.join();
  CallTimes r;
  r.seconds = secondsSince(begin);
  for (const auto& v : times) r.ns.insert(r.ns.end(), v.begin(), v.end());
  std::sort(r.ns.begin(), r.ns.end());
  r.cpuMean = static_cast<double>(cpu.load()) / 1000.0 /
              static_cast<double>(r.ns.size());
  r.failures = failures.load();
  r.firstError = firstError.load();
  return r;
}

CallTimes timeFeatureStarts(int threads, int callsPerThread,
                            std::chrono::nanoseconds interval) {
  return timeCalls(threads, callsPerThread, interval,
                   [](unsigned int* transaction) {
                     return KVAFeatureStart("bench-user", "BENCH-FEATURE",
                                            nullptr, transaction);
                   });
}

void latencySection(bool offline) {
  TempDir dir;
  LoopbackService service(options.serviceThreads);
  if (!service.ok()) fail("no loopback service");
  // Before the library starts a thread: the machine's own cost of waking
  // an idle thread, at the pace of the paced rows.
  std::vector<std::uint32_t> wakeUps =
      timeIdleWakeUps(std::min(options.calls, 4000),
                      std::chrono::nanoseconds(1000000000LL / options.rate));
  long most = 0;
  for (int t : options.threads) most += 2L * t * options.calls;
  openLibrary(parameters(
      dir.path(), &service,
      {{"OfflineMode", offline ? "1" : "0"}, {"QueueMemory", "2000000000"}}));
  if (!offline) waitForLocation();
  if (!waitUntil(poolIdle, 10)) fail("the pool does not settle");
  std::printf(
      "\n== KVAFeatureStart caller latency, %s\n   (µs; %d calls per row; "
      "paced: %d calls/s from all threads together, each\n   thread on its "
      "own schedule; back to back: as fast as the threads can call)\n",
      offline ? "offline mode, records go to the cache"
              : "location known, records sent to the loopback service",
      options.calls, options.rate);
  std::printf("%8s %-13s %8s %8s %8s %8s %8s %8s %9s %10s\n", "threads",
              "calls", "p50", "p99", "p99.9", "max", "mean", "CPU", "calls/s",
              "drained");
  long sent = 0;
  for (bool paced : {true, false}) {
    for (int threads : options.threads) {
      int perThread = std::max(1, options.calls / threads);
      auto interval =
          paced
              ? std::chrono::nanoseconds(1000000000LL * threads / options.rate)
              : std::chrono::nanoseconds(0);
      CallTimes r = timeFeatureStarts(threads, perThread, interval);
      if (r.failures > 0)
        fail(std::to_string(r.failures) + " calls failed, the first with " +
             vorlan::statusName(r.firstError));
      sent += static_cast<long>(threads) * perThread;
      // Every record reaches its end before the next row starts.
      Clock::time_point drainStart = Clock::now();
      bool drained = waitUntil(
          [&] {
            if (offline) return statistic("Cache writes") >= sent;
            return static_cast<long>(service.counters().records.load()) >= sent;
          },
          300);
      if (!drained) fail("records not delivered");
      double drainSeconds = secondsSince(drainStart);
      double mean = 0;
      for (std::uint32_t ns : r.ns) mean += ns;
      mean /= static_cast<double>(r.ns.size()) * 1000.0;
      std::printf(
          "%8d %-13s %8.1f %8.1f %8.1f %8.0f %8.1f %8.1f %9.0f %8.2f s\n",
          threads, paced ? "paced" : "back to back", percentile(r.ns, 0.50),
          percentile(r.ns, 0.99), percentile(r.ns, 0.999), r.ns.back() / 1000.0,
          mean, r.cpuMean, static_cast<double>(r.ns.size()) / r.seconds,
          drainSeconds);
      std::fflush(stdout);
      if (!paced) continue;
      std::string label =
          std::string("KVAFeatureStart ") + (offline ? "offline" : "online") +
          ", " + std::to_string(threads) + " thread" + (threads > 1 ? "s" : "");
      if (threads == 1) {
        target(label + ", p50", percentile(r.ns, 0.50), "µs", "<=", 10);
        target(label + ", p99", percentile(r.ns, 0.99), "µs", "<=", 50);
      } else if (threads == 8) {
        target(label + ", p99", percentile(r.ns, 0.99), "µs", "<=", 250);
      }
    }
  }
  std::printf(
      "   CPU: the calling thread's, mean per call. Without the library, "
      "notifying one of\n   10 idle threads at the paced rate costs the "
      "notifier p50 %.1f, p99 %.1f µs here.\n",
      percentile(wakeUps, 0.5), percentile(wakeUps, 0.99));
  if (offline && statistic("Cache fails") != 0) fail("cache writes failed");
  if (!offline && statistic("Cache writes") != 0)
    fail("records went to the cache instead of the service");
  KestLibClose();
}

// ---------------------------------------------------------------------------
// KVAFeatureStart beside the bare hand-over of work to another thread

// Handing work to a thread without the library: push() takes the lock,
// pushes an item onto a deque, unlocks and notifies the one consumer
// thread, which waits on the condition variable whenever the deque is
// empty. push() may be called from any thread.
class BareQueue {
 public:
  BareQueue() : consumer_([this] { consume(); }) {}
  ~BareQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    more_.notify_one();
    consumer_.join();
  }
  BareQueue(const BareQueue&) = delete;
  BareQueue& operator=(const BareQueue&) = delete;

  int push(unsigned int item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(item);
    }
    more_.notify_one();
    return KEST_OK;
  }

 private:
  void consume() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      more_.wait(lock, [this] { return !items_.empty() || done_; });
      if (items_.empty()) return;
      items_.pop_front();
    }
  }

  std::mutex mutex_;
  std::condition_variable more_;
  std::deque<unsigned int> items_;  // guarded by mutex_
  bool done_ = false;               // guarded by mutex_
  std::thread consumer_;            // last: starts once the rest is made
};

// The speed table's latency rows: KVAFeatureStart paced from 1 and from 8
// threads (--rate calls a second in all, the records delivered to the
// responder meanwhile) and back to back from 8 threads, each run beside the
// same calls of BareQueue::push, alternating which goes first, --reps
// times.
void pairedLatencySection() {
  TempDir dir;
  LoopbackService service(options.serviceThreads);
  if (!service.ok()) fail("no loopback service");
  openLibrary(
      parameters(dir.path(), &service, {{"QueueMemory", "2000000000"}}));
  waitForLocation();
  if (!waitUntil(poolIdle, 10)) fail("the pool does not settle");
  struct Case {
    Row row;
    int threads;
    bool paced;
    double quantile;
    std::vector<double> library, bare;
  };
  // A first few records, so that no run pays for what is made once.
  constexpr int kWarmUp = 200;
  if (timeFeatureStarts(1, kWarmUp, std::chrono::nanoseconds(0)).failures > 0 ||
      !waitUntil([&] { return service.counters().records.load() >= kWarmUp; },
                 60))
    fail("warm-up records not delivered");
  Case cases[] = {{Row::kPaced1, 1, true, 0.99, {}, {}},
                  {Row::kPaced8, 8, true, 0.99, {}, {}},
                  {Row::kBackToBack8, 8, false, 0.999, {}, {}}};
  const long base = static_cast<long>(service.counters().records.load());
  long sent = 0;
  for (int rep = 0; rep < options.reps; ++rep) {
    for (Case& c : cases) {
      const int perThread = std::max(1, options.calls / c.threads);
      const auto interval = c.paced
                                ? std::chrono::nanoseconds(
                                      1000000000LL * c.threads / options.rate)
                                : std::chrono::nanoseconds(0);
      double library = 0, bare = 0;
      for (int k = 0; k < 2; ++k) {
        if ((k == 0) == (rep % 2 == 0)) {
          CallTimes r = timeFeatureStarts(c.threads, perThread, interval);
          if (r.failures > 0)
            fail(std::to_string(r.failures) + " calls failed, the first with " +
                 vorlan::statusName(r.firstError));
          sent += static_cast<long>(c.threads) * perThread;
          // Every record is delivered before the next run starts.
          if (!waitUntil(
                  [&] {
                    return static_cast<long>(
                               service.counters().records.load()) -
                               base >=
                           sent;
                  },
                  300))
            fail("records not delivered");
          library = percentile(r.ns, c.quantile);
        } else {
          BareQueue queue;
          CallTimes r = timeCalls(
              c.threads, perThread, interval,
              [&queue](unsigned int* item) { return queue.push(++*item); });
          bare = percentile(r.ns, c.quantile);
        }
      }
      c.library.push_back(library);
      c.bare.push_back(bare);
    }
  }
  std::printf(
      "\n== KVAFeatureStart beside a bare hand-over to a waiting thread (µs; "
      "%d calls a run,\n   %d runs each, median [lowest-highest]; paced: %d "
      "calls/s from all threads together,\n   records delivered to the "
      "loopback service meanwhile; bare: lock, push onto a deque,\n   unlock, "
      "notify_one to one waiting consumer thread, timed alike)\n",
      options.calls, options.reps, options.rate);
  std::printf("   %-28s %-24s %-24s %s\n", "", "KVAFeatureStart", "bare",
              "ratio");
  for (const Case& c : cases) {
    std::string label = std::to_string(c.threads) +
                        (c.paced ? " paced, p99" : " back to back, p99.9");
    std::printf("   %-28s %-24s %-24s %s\n", label.c_str(),
                spread(c.library, 1).c_str(), spread(c.bare, 1).c_str(),
                spread(ratios(c.library, c.bare), 2).c_str());
    tableRow(c.row, c.library, c.bare);
  }
  if (statistic("Cache writes") != 0)
    fail("records went to the cache instead of the service");
  KestLibClose();
}

// ---------------------------------------------------------------------------
// Delivered records per second, the library against bare libcurl

constexpr double kRampSeconds = 0.3;

// The CPU time, user and system, of every thread of this process so far.
// The responder is another process and is not counted.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Delivery {
  double perSecond = 0;
  double cpuPerRecord = 0;  // this process's CPU, µs (not the service's)
  double connectionsPerRecord = 0;  // as the service accepted them
};

// Records the service answered per second while `load` runs: counted over
// `seconds` after a ramp, then `load` is told to stop.
Delivery delivered(LoopbackService& service,
                   const std::function<void(std::atomic<bool>&)>& load,
                   double seconds) {
  std::atomic<bool> stop{false};
  std::thread runner([&] { load(stop); });
  std::this_thread::sleep_for(std::chrono::duration<double>(kRampSeconds));
  std::uint64_t first = service.counters().records.load();
  std::uint64_t firstConnection = service.counters().connections.load();
  double cpu = cpuSeconds();
  Clock::time_point begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  std::uint64_t last = service.counters().records.load();
  std::uint64_t lastConnection = service.counters().connections.load();
  double elapsed = secondsSince(begin);
  cpu = cpuSeconds() - cpu;
  stop.store(true);
  runner.join();
  Delivery d;
  auto n = static_cast<double>(last - first);
  d.perSecond = n / elapsed;
  d.cpuPerRecord = n > 0 ? cpu * 1e6 / n : 0;
  d.connectionsPerRecord =
      n > 0 ? static_cast<double>(lastConnection - firstConnection) / n : 0;
  return d;
}

// Records delivered by the library's 10 workers beside bare libcurl from
// 10 threads; with `kept`, the library with KeepAlive on and each libcurl
// thread reusing its handle and connection.
void throughputSection(bool kept) {
  TempDir dir;
  LoopbackService service(options.serviceThreads);
  if (!service.ok()) fail("no loopback service");
  constexpr long kTimeoutMs = 30000;
  std::vector<std::pair<const char*, std::string>> settings = {
      {"SoapQLen", "100000"},
      {"SoapThreadsMin", "10"},
      {"SoapThreadsMax", "10"},
      {"KVAConnTO", std::to_string(kTimeoutMs)},
      {"KVATRANSTO", std::to_string(kTimeoutMs)}};
  if (kept) settings.emplace_back("KeepAlive", "1");
  openLibrary(parameters(dir.path(), &service, settings));
  waitForLocation();
  // One record, for the envelope bare libcurl posts.
  if (KVAFeatureStart("bench-user", "BENCH-FEATURE", nullptr, nullptr) !=
          KEST_OK ||
      !waitUntil([&] { return service.counters().records.load() == 1; }, 10))
    fail("no record arrived");
  CurlPoster curl("http://127.0.0.1:" + std::to_string(service.port()),
                  service.sampleBody(),
                  std::string("KestavornKVA/") + vorlan::kLibraryVersion,
                  service.sampleContentType(), kTimeoutMs, kTimeoutMs, "",
                  kept ? vorlan::bench::Connections::kKept
                       : vorlan::bench::Connections::kOnePerRequest);
  auto posted = [&curl](CurlPoster::KeptHandle* handle) {
    long status = 0;
    std::string reply;
    return curl.post(&status, &reply, handle) == CURLE_OK && status == 200 &&
           !reply.empty();
  };

  // The library: one application thread reports, keeping up to `window`
  // records on their way, and the 10 workers send them.
  std::atomic<long> submitted{0};
  // The service counts the records of both sides: what bare libcurl
  // posted is taken off for the library's (a post counts once it returns,
  // so at most the 10 posts on their way are counted twice).
  std::atomic<long> curlPosted{0};
  const std::uint64_t base = service.counters().records.load();
  auto libraryDelivered = [&] {
    return static_cast<long>(service.counters().records.load() - base) -
           curlPosted.load();
  };
  auto libraryLoad = [&](std::atomic<bool>& stop) {
    // The window holds far more than the workers send in the pause, so
    // they never wait for the reporting thread, and its pauses cost the
    // process little of the CPU that is measured per record.
    constexpr long kWindow = 200;
    unsigned int transaction = 0;
    while (!stop.load()) {
      if (submitted.load() - libraryDelivered() >= kWindow) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (int rc = KVAFeatureStart("bench-user", "BENCH-FEATURE", nullptr,
                                   &transaction);
          rc != KEST_OK)
        fail(std::string("KVAFeatureStart: ") + vorlan::statusName(rc));
      submitted.fetch_add(1);
    }
  };
  auto curlLoad = [&](std::atomic<bool>& stop) {
    std::vector<std::thread> posters;
    std::atomic<long> failed{0};
    for (int t = 0; t < 10; ++t)
      posters.emplace_back([&] {
        CurlPoster::KeptHandle handle;
        while (!stop.load())
          if (posted(kept ? &handle : nullptr))
            curlPosted.fetch_add(1);
          else
            failed.fetch_add(1);
      });
    for (std::thread& p : posters) p.join();
    if (failed.load() != 0)
      fail(std::to_string(failed.load()) + " libcurl posts failed");
  };
  auto drainLibrary = [&] {
    if (!waitUntil([&] { return libraryDelivered() >= submitted.load(); }, 60))
      fail("records not delivered");
  };

  std::printf(
      "\n== Records delivered per second, 10 threads each, HTTP/1.1 over "
      "loopback,\n   %s\n   (%d runs of %.1f s per side, alternating; "
      "envelope %zu bytes)\n",
      kept ? "connections kept (the library with KeepAlive on)"
           : "a connection per record",
      options.reps, options.seconds, service.sampleBody().size());
  if (!options.side.empty() && options.count > 0) {
    // One side alone from one thread, a fixed number of records: for
    // valgrind --tool=callgrind (the service is another process).
    Clock::time_point begin = Clock::now();
    if (options.side == "library") {
      for (long i = 0; i < options.count; ++i) {
        while (submitted.load() - libraryDelivered() >= 20)
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (KVAFeatureStart("bench-user", "BENCH-FEATURE", nullptr, nullptr) !=
            KEST_OK)
          fail("KVAFeatureStart");
        submitted.fetch_add(1);
      }
      drainLibrary();
    } else {
      CurlPoster::KeptHandle handle;
      for (long i = 0; i < options.count; ++i)
        if (!posted(kept ? &handle : nullptr)) fail("libcurl post failed");
    }
    std::printf("   %s: %ld records in %.2f s\n", options.side.c_str(),
                options.count, secondsSince(begin));
    KestLibClose();
    return;
  }
  if (!options.side.empty()) {
    // One side alone, for a profiler.
    bool library = options.side == "library";
    Delivery r = library ? delivered(service, libraryLoad, options.seconds)
                         : delivered(service, curlLoad, options.seconds);
    if (library) drainLibrary();
    std::printf("   %-28s %8.0f /s  %6.0f µs CPU each\n", options.side.c_str(),
                r.perSecond, r.cpuPerRecord);
    KestLibClose();
    return;
  }
  // Warm both up.
  delivered(service, libraryLoad, 0.3);
  drainLibrary();
  delivered(service, curlLoad, 0.3);
  std::vector<double> rate[2], cpu[2], connections[2];
  for (int rep = 0; rep < options.reps; ++rep) {
    for (int k = 0; k < 2; ++k) {
      int side = rep % 2 == 0 ? k : 1 - k;
      Delivery d = side == 0 ? delivered(service, libraryLoad, options.seconds)
                             : delivered(service, curlLoad, options.seconds);
      if (side == 0) drainLibrary();
      rate[side].push_back(d.perSecond);
      cpu[side].push_back(d.cpuPerRecord);
      connections[side].push_back(d.connectionsPerRecord);
    }
  }
  for (int side = 0; side < 2; ++side) {
    std::string runs;
    for (double v : rate[side]) {
      char one[24];
      std::snprintf(one, sizeof one, " %.0f", v);
      runs += one;
    }
    std::printf(
        "   %-28s %8.0f /s  %6.0f µs CPU each  %5.3f connections each  "
        "(runs:%s)\n",
        side == 0 ? "library (KVAFeatureStart)" : "bare libcurl",
        median(rate[side]), median(cpu[side]), median(connections[side]),
        runs.c_str());
  }
  // Each repetition's library run beside the libcurl run next to it.
  std::vector<double> rateRatios = ratios(rate[0], rate[1]);
  std::vector<double> cpuRatios = ratios(cpu[0], cpu[1]);
  double ratio = median(rateRatios);
  std::printf("   %-28s %s\n", "ratio, records/s",
              spread(rateRatios, 2).c_str());
  std::printf("   %-28s %s\n", "ratio, CPU per record",
              spread(cpuRatios, 2).c_str());
  if (kept) {
    target("Delivered records/s kept, library / libcurl", ratio, "", ">=", 0.8);
    tableRow(Row::kKeptDelivered, rate[0], rate[1]);
  } else {
    target("Delivered records/s, library / libcurl", ratio, "", ">=", 0.85);
    tableRow(Row::kDelivered, rate[0], rate[1]);
    tableRow(Row::kCpuPerRecord, cpu[0], cpu[1]);
  }
  if (statistic("Cache writes") != 0)
    fail("records went to the cache instead of the service");
  KestLibClose();
}

// ---------------------------------------------------------------------------
// Memory held per waiting job

// 4 KiB of client data in the shape an application sends: 64 small
// elements, each with an attribute and a line of text.
std::string clientData4k() {
  std::string data;
  for (int i = 0; data.size() < 4096 - 64; ++i) {
    char one[80];
    std::snprintf(one, sizeof one,
                  "<setting name=\"s%02d\">value %02d of the setting</setting>",
                  i, i);
    data += one;
  }
  data.resize(4096, ' ');
  return data;
}

void memorySection() {
  TempDir dir;
  LoopbackService service(options.serviceThreads);
  if (!service.ok()) fail("no loopback service");
  // Room for every job: the bound is not what is measured here.
  openLibrary(parameters(dir.path(), &service,
                         {{"QueueMemory", "2000000000"},
                          {"KVAConnTO", "600000"},
                          {"KVATRANSTO", "600000"}}));
  waitForLocation();
  if (!waitUntil(poolIdle, 10)) fail("the pool does not settle");
  service.counters().silent.store(1);
  // Every worker held in an exchange the service never answers.
  for (int i = 0; i < 10; ++i)
    KVAFeatureStart("bench-user", "BENCH-FEATURE", nullptr, nullptr);
  if (!waitUntil([&] { return service.counters().held.load() == 10; }, 10))
    fail("the workers are not all held");
  std::printf(
      "\n== Resident memory per job waiting in the SOAP pool (the 10 workers "
      "held\n   by a service that never answers; %d jobs per round)\n",
      options.jobs);
  std::printf("%-22s %6s %14s %14s %10s\n", "client data", "round",
              "RSS before", "RSS after", "per job");
  const std::string large = clientData4k();
  unsigned int transaction = 0;
  long queued = 0;
  double worstPlain = 0;
  for (const char* data : {static_cast<const char*>(nullptr), large.c_str()}) {
    std::vector<double> perJob;
    for (int round = 1; round <= options.rounds; ++round) {
      long before = residentBytes();
      for (int i = 0; i < options.jobs; ++i)
        if (int rc = KVAFeatureStart("bench-user", "BENCH-FEATURE", data,
                                     &transaction);
            rc != KEST_OK)
          fail(std::string("KVAFeatureStart: ") + vorlan::statusName(rc));
      long after = residentBytes();
      perJob.push_back(static_cast<double>(after - before) / options.jobs);
      std::printf("%-22s %6d %10.1f MiB %10.1f MiB %8.0f B\n",
                  data == nullptr ? "none" : "4 KiB (64 elements)", round,
                  before / 1048576.0, after / 1048576.0, perJob.back());
    }
    queued += static_cast<long>(options.jobs) * options.rounds;
    std::printf("%-22s median %.0f B per waiting job\n",
                data == nullptr ? "none" : "4 KiB (64 elements)",
                median(perJob));
    if (data == nullptr)
      worstPlain = *std::max_element(perJob.begin(), perJob.end());
  }
  long waiting = statistic("Queued Jobs");
  if (waiting != queued)
    fail("expected every job waiting, found " + std::to_string(waiting));
  target("RSS per waiting job, no client data (worst round)",
         worstPlain / 1024.0, "KiB", "<=", 8);
  Clock::time_point closing = Clock::now();
  KestLibClose();
  std::printf(
      "   KestLibClose with %ld waiting jobs (each written to the "
      "cache): %.2f s\n",
      waiting, secondsSince(closing));
}

// ---------------------------------------------------------------------------
// KVASysInfo

std::vector<std::uint32_t> timeSysInfo(int calls, bool changing, int from) {
  std::vector<std::uint32_t> ns;
  for (int i = 0; i < calls; ++i) {
    std::string version = changing ? "2." + std::to_string(from + i) : "1.0";
    Clock::time_point t0 = Clock::now();
    int rc = KVASysInfo("bench-user", "en", version.c_str(), "Professional",
                        "29", "licensed", nullptr, nullptr);
    Clock::time_point t1 = Clock::now();
    if (rc != KEST_OK)
      fail(std::string("KVASysInfo: ") + vorlan::statusName(rc));
    ns.push_back(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
  }
  std::sort(ns.begin(), ns.end());
  return ns;
}

void sysinfoSection() {
  TempDir dir;
  LoopbackService service(options.serviceThreads);
  if (!service.ok()) fail("no loopback service");
  openLibrary(parameters(dir.path(), &service));
  waitForLocation();
  std::printf("\n== KVASysInfo caller latency (ms; %d calls each)\n",
              options.sysinfoCalls);
  std::printf("   %-40s %8s %8s %8s\n", "", "p50", "p99", "max");
  std::vector<std::uint32_t> first = timeSysInfo(1, false, 0);
  std::printf("   %-40s %8.3f\n", "first call (a record)", first[0] / 1e6);
  std::vector<std::uint32_t> changed =
      timeSysInfo(options.sysinfoCalls, true, 0);
  timeSysInfo(1, false, 0);  // back to the first description: a change
  std::vector<std::uint32_t> same = timeSysInfo(options.sysinfoCalls, false, 0);
  for (auto [label, v] :
       {std::pair{"description changed (a record each)", &changed},
        std::pair{"description unchanged (no record)", &same}})
    std::printf("   %-40s %8.3f %8.3f %8.3f\n", label,
                percentile(*v, 0.5) / 1e3, percentile(*v, 0.99) / 1e3,
                v->back() / 1e6);
  KestLibClose();
}

// ---------------------------------------------------------------------------
// KestLibOpen and KestLibClose

struct OpenClose {
  double openMs, closeMs;
};

OpenClose openAndClose(const std::string& document) {
  Clock::time_point t0 = Clock::now();
  openLibrary(document);
  Clock::time_point t1 = Clock::now();
  if (int rc = KestLibClose(); rc != KEST_OK)
    fail(std::string("KestLibClose: ") + vorlan::statusName(rc));
  Clock::time_point t2 = Clock::now();
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(),
          std::chrono::duration<double, std::milli>(t2 - t1).count()};
}

// This process's threads now.
int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

// The threads an open library runs: counted between an open and a close.
int libraryThreads(const std::string& document) {
  const int before = threadCount();
  openLibrary(document);
  const int open = threadCount();
  if (int rc = KestLibClose(); rc != KEST_OK)
    fail(std::string("KestLibClose: ") + vorlan::statusName(rc));
  return std::max(open - before, 0);
}

// Starting `count` threads that wait until told to end, telling them and
// joining them, as an open and a close do with the library's threads: ms.
double startAndJoinThreads(int count) {
  Clock::time_point t0 = Clock::now();
  std::mutex mutex;
  std::condition_variable ending;
  bool end = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&] {
      std::unique_lock<std::mutex> lock(mutex);
      ending.wait(lock, [&] { return end; });
    });
  {
    std::lock_guard<std::mutex> lock(mutex);
    end = true;
  }
  ending.notify_all();
  for (std::thread& t : threads) t.join();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void openSection(bool again) {
  if (options.workDir.empty()) fail("--workdir missing");
  if (again && std::filesystem::is_empty(options.workDir)) {
    // The directory another process has used: one opens and closes it
    // first, before this process starts anything.
    pid_t pid = fork();
    if (pid == 0)
      std::_Exit(KestLibOpen(parameters(options.workDir, nullptr).c_str()) ==
                             KEST_OK &&
                         KestLibClose() == KEST_OK
                     ? 0
                     : 1);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
      fail("the work directory could not be prepared");
  }
  LoopbackService service(options.serviceThreads);
  if (!service.ok()) fail("no loopback service");
  std::string document = parameters(options.workDir, &service);
  // Nothing of the library's dependencies is initialised before: this is
  // the process's first open.
  OpenClose first = openAndClose(document);
  std::printf(
      "\n== KestLibOpen + KestLibClose with analytics, loopback service "
      "(ms)\n");
  std::string label = again ? "first of a new process, work directory in use"
                            : "first of the process, empty work directory";
  std::printf("   %-48s open %7.3f  close %7.3f  both %7.3f\n", label.c_str(),
              first.openMs, first.closeMs, first.openMs + first.closeMs);
  target(std::string("Open+close, ") +
             (again ? "first, work dir in use" : "first, empty work dir"),
         first.openMs + first.closeMs, "ms", "<=", 5);
  if (again) return;
  // --reps repetitions of --opens opens and closes, each repetition beside
  // as many bare thread starts and joins.
  const int threads = libraryThreads(document);
  std::vector<double> opens, closes, both, repBoth, repBare;
  for (int rep = 0; rep < options.reps; ++rep) {
    std::vector<double> mine, bare;
    for (int i = 0; i < options.opens; ++i) {
      OpenClose r = openAndClose(document);
      opens.push_back(r.openMs);
      closes.push_back(r.closeMs);
      both.push_back(r.openMs + r.closeMs);
      mine.push_back(r.openMs + r.closeMs);
      bare.push_back(startAndJoinThreads(threads));
    }
    repBoth.push_back(median(mine));
    repBare.push_back(median(bare));
  }
  std::printf("   %-48s open %7.3f  close %7.3f  both %7.3f\n",
              ("repeated, median of " + std::to_string(both.size())).c_str(),
              median(opens), median(closes), median(both));
  std::printf("   %-48s open %7.3f  close %7.3f  both %7.3f\n",
              "repeated, worst", *std::max_element(opens.begin(), opens.end()),
              *std::max_element(closes.begin(), closes.end()),
              *std::max_element(both.begin(), both.end()));
  std::printf("   %-48s %7.3f\n",
              ("bare: starting and joining " + std::to_string(threads) +
               " threads, median")
                  .c_str(),
              median(repBare));
  tableRow(Row::kOpenClose, repBoth, repBare);
}

// ---------------------------------------------------------------------------
// KVAFlush and the close that delivers

void flushSection() {
  TempDir dir;
  LoopbackService service(options.serviceThreads);
  if (!service.ok()) fail("no loopback service");
  openLibrary(parameters(dir.path(), &service));
  waitForLocation();
  std::printf("\n== KVAFlush and KestLibClose, loopback service\n");
  // Nothing on its way: the call alone.
  constexpr int kIdleCalls = 100000;
  std::vector<std::uint32_t> ns;
  ns.reserve(kIdleCalls);
  for (int i = 0; i < kIdleCalls; ++i) {
    Clock::time_point t0 = Clock::now();
    int rc = KVAFlush(1000);
    Clock::time_point t1 = Clock::now();
    if (rc != KEST_OK) fail(std::string("KVAFlush: ") + vorlan::statusName(rc));
    ns.push_back(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
  }
  std::sort(ns.begin(), ns.end());
  std::printf("   %-48s p50 %6.3f µs  p99 %6.3f µs\n",
              "KVAFlush with nothing to do", percentile(ns, 0.5),
              percentile(ns, 0.99));
  target("KVAFlush with nothing to do, p50", percentile(ns, 0.5), "µs",
         "<=", 1);
  // The close with records still queued: it delivers them first.
  constexpr long kQueued = 1000;
  const long before = static_cast<long>(service.counters().records.load());
  for (long i = 0; i < kQueued; ++i)
    if (int rc = KVAFeatureStart("bench-user", "Close", nullptr, nullptr);
        rc != KEST_OK)
      fail(std::string("KVAFeatureStart: ") + vorlan::statusName(rc));
  Clock::time_point t0 = Clock::now();
  if (int rc = KestLibClose(); rc != KEST_OK)
    fail(std::string("KestLibClose: ") + vorlan::statusName(rc));
  double closeMs =
      std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  long delivered =
      static_cast<long>(service.counters().records.load()) - before;
  std::printf("   %-48s %7.1f ms, %ld of %ld delivered\n",
              "KestLibClose with 1000 records queued", closeMs, delivered,
              kQueued);
  target("Close with 1000 records queued", closeMs, "ms", "<=", 1000);
  target("Close with 1000 records queued, delivered",
         static_cast<double>(delivered), "records",
         ">=", static_cast<double>(kQueued));
}

// ---------------------------------------------------------------------------
// A burst from many threads, with the default bounds

// The process's peak resident memory since the last resetPeakResident().
long peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
  return 0;
}

void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

void burstSection() {
  constexpr int kThreads = 8;
  constexpr int kEvents = 100000;
  TempDir dir;
  LoopbackService service(options.serviceThreads);
  if (!service.ok()) fail("no loopback service");
  openLibrary(parameters(dir.path(), &service));
  waitForLocation();
  if (!waitUntil(poolIdle, 10)) fail("the pool does not settle");
  const long idle = residentBytes();
  resetPeakResident();
  const long before = static_cast<long>(service.counters().records.load());
  std::atomic<int> refused{0}, failed{0};
  std::latch start(kThreads + 1);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t)
    callers.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = t; i < kEvents; i += kThreads) {
        int rc = KVAFeatureStart("bench-user", "BURST", nullptr, nullptr);
        if (rc == KEST_E_QUEUE_FULL)
          ++refused;
        else if (rc != KEST_OK)
          ++failed;
      }
    });
  Clock::time_point begin = Clock::now();
  start.arrive_and_wait();
  for (std::thread& c : callers) c.join();
  const double callsSeconds = secondsSince(begin);
  if (failed.load() != 0) fail("calls failed other than refused");
  const long accepted = kEvents - refused.load();
  auto delivered = [&] {
    return static_cast<long>(service.counters().records.load()) - before;
  };
  if (!waitUntil([&] { return delivered() >= accepted; }, 300))
    fail("only " + std::to_string(delivered()) + " of " +
         std::to_string(accepted) + " delivered");
  const double allSeconds = secondsSince(begin);
  const long peak = peakResidentBytes();
  std::printf(
      "\n== A burst of %d KVAFeatureStart calls from %d threads, default "
      "bounds,\n   loopback service\n",
      kEvents, kThreads);
  std::printf("   %-40s %8.2f s\n", "calls made in", callsSeconds);
  std::printf("   %-40s %8d\n", "calls refused", refused.load());
  std::printf("   %-40s %8ld\n", "records written to the cache",
              statistic("Cache writes"));
  std::printf("   %-40s %8.1f MiB (idle %.1f MiB)\n", "peak RSS above idle",
              (peak - idle) / 1048576.0, idle / 1048576.0);
  std::printf("   %-40s %8.2f s\n", "all delivered after", allSeconds);
  target("Burst of 100 000: calls refused", refused.load(), "", "<=", 0);
  KestLibClose();
}

// ---------------------------------------------------------------------------
// The offline cache

void cacheSection() {
  TempDir dir;
  const int n = options.cacheRecords;
  openLibrary(
      parameters(dir.path(), nullptr,
                 {{"OfflineMode", "1"}, {"QueueMemory", "2000000000"}}));
  std::int32_t maxCache = 0;
  vorlan::stampMaxCacheSize(&maxCache, nullptr);
  if (!waitUntil(poolIdle, 10)) fail("the pool does not settle");
  constexpr int kWarmUp = 200;
  unsigned int transaction = 0;
  auto report = [&](int count) {
    for (int i = 0; i < count; ++i)
      if (int rc = KVAFeatureStart("bench-user", "BENCH-FEATURE", nullptr,
                                   &transaction);
          rc != KEST_OK)
        fail(std::string("KVAFeatureStart: ") + vorlan::statusName(rc));
  };
  report(kWarmUp);
  if (!waitUntil([] { return statistic("Cache writes") >= kWarmUp; }, 30))
    fail("warm-up records not written");
  Clock::time_point begin = Clock::now();
  report(n);
  double calling = secondsSince(begin);
  long writtenThen = statistic("Cache writes") - kWarmUp;
  if (!waitUntil([&] { return statistic("Cache writes") >= kWarmUp + n; }, 300))
    fail("records not written");
  double total = secondsSince(begin);
  char* path = nullptr;
  KestGetFilepath(".cache", &path);
  std::error_code ignored;
  auto size = path != nullptr ? std::filesystem::file_size(path, ignored) : 0;
  std::free(path);
  std::printf(
      "\n== Offline cache: %d records from one application thread, until "
      "written\n   (maximum cache size %d bytes; file now %.1f MiB)\n",
      n, maxCache, static_cast<double>(size) / 1048576.0);
  std::printf("   %-44s %10.0f /s\n", "calls returned", n / calling);
  std::printf("   %-44s %10.0f /s\n", "written, from the first call",
              n / total);
  if (n - writtenThen > n / 10 && total > calling)
    std::printf("   %-44s %10.0f /s\n", "written, after the last call returned",
                static_cast<double>(n - writtenThen) / (total - calling));
  if (statistic("Cache fails") != 0) fail("cache writes failed");
  target("Cache appends/s (until written)", n / total, "/s", ">=", 20000);
  KestLibClose();
}

// ---------------------------------------------------------------------------

std::vector<int> numberList(const std::string& text) {
  std::vector<int> out;
  std::stringstream list(text);
  for (std::string n; std::getline(list, n, ',');)
    out.push_back(std::atoi(n.c_str()));
  return out;
}

void parseOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--only")
      options.only = value();
    else if (a == "--table-only")
      options.tableOnly = true;
    else if (a == "--section")
      options.section = value();
    else if (a == "--results")
      options.results = value();
    else if (a == "--table")
      options.table = value();
    else if (a == "--workdir")
      options.workDir = value();
    else if (a == "--threads")
      options.threads = numberList(value());
    else if (a == "--calls")
      options.calls = std::atoi(value().c_str());
    else if (a == "--rate")
      options.rate = std::atoi(value().c_str());
    else if (a == "--seconds")
      options.seconds = std::atof(value().c_str());
    else if (a == "--reps")
      options.reps = std::atoi(value().c_str());
    else if (a == "--jobs")
      options.jobs = std::atoi(value().c_str());
    else if (a == "--rounds")
      options.rounds = std::atoi(value().c_str());
    else if (a == "--opens")
      options.opens = std::atoi(value().c_str());
    else if (a == "--cache-records")
      options.cacheRecords = std::atoi(value().c_str());
    else if (a == "--sysinfo-calls")
      options.sysinfoCalls = std::atoi(value().c_str());
    else if (a == "--side")
      options.side = value();
    else if (a == "--count")
      options.count = std::atol(value().c_str());
    else if (a == "--service-threads")
      options.serviceThreads = std::atoi(value().c_str());
    else
      fail("unknown option " + a + " (see bench/analyticsBench.cc)");
  }
  if (options.calls < 1 || options.rate < 1 || options.seconds <= 0 ||
      options.reps < 1 || options.jobs < 1 || options.rounds < 1 ||
      options.opens < 1 || options.cacheRecords < 1 ||
      options.sysinfoCalls < 1 || options.serviceThreads < 1 ||
      options.threads.empty())
    fail("bad option value");
  for (int t : options.threads)
    if (t < 1) fail("bad thread count");
}

int runSection() {
  const std::string& s = options.section;
  if (s == "latency-online")
    latencySection(false);
  else if (s == "latency-offline")
    latencySection(true);
  else if (s == "latency-paired")
    pairedLatencySection();
  else if (s == "throughput")
    throughputSection(false);
  else if (s == "throughput-keepalive")
    throughputSection(true);
  else if (s == "memory")
    memorySection();
  else if (s == "sysinfo")
    sysinfoSection();
  else if (s == "open-first")
    openSection(false);
  else if (s == "open-again")
    openSection(true);
  else if (s == "cache")
    cacheSection();
  else if (s == "flush")
    flushSection();
  else if (s == "burst")
    burstSection();
  else
    fail("unknown section");
  std::fflush(stdout);
  return 0;
}

// The sections that measure the speed table's figures: --only table.
const char* const kTableSections[] = {"latency-paired", "throughput",
                                      "throughput-keepalive", "open-first"};

bool selected(const std::string& section) {
  if (options.only.empty()) return true;
  std::stringstream list(options.only);
  for (std::string name; std::getline(list, name, ',');) {
    if (name == section || section.rfind(name + "-", 0) == 0) return true;
    if (name == "table" &&
        std::find(std::begin(kTableSections), std::end(kTableSections),
                  section) != std::end(kTableSections))
      return true;
  }
  return false;
}

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("model name", 0) == 0)
      return line.substr(line.find(':') + 2);
  return "unknown";
}

// The system's load averages over 1, 5 and 15 minutes: other work on the
// machine shows in every figure.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Columns taken by `text` on a terminal: its UTF-8 code points.
std::size_t columns(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The speed table from the rows the sections wrote to `path`; a row no
// section wrote is shown as not measured.
void printTable(const std::string& path, const std::string& loadAtStart) {
  constexpr std::size_t kRowCount = std::size(kRows);
  std::vector<std::vector<std::string>> cells;
  cells.push_back({"figure", "libVorlan", "bare baseline", "ratio", "bar", ""});
  for (const RowInfo& info : kRows)
    cells.push_back(
        {info.figure, "not measured", "-", "-", barText(info), "-"});
  std::ifstream in(path);
  bool any = false;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');)
      fields.push_back(field);
    if (fields.size() != 5) continue;
    std::size_t row = std::strtoul(fields[0].c_str(), nullptr, 10);
    if (row >= kRowCount) continue;
    std::vector<std::string>& r = cells[row + 1];
    r[1] = fields[1];
    r[2] = fields[2];
    r[3] = fields[3];
    r[5] = fields[4];
    any = true;
  }
  if (!any) return;
  std::vector<std::size_t> width(cells[0].size(), 0);
  for (const auto& r : cells)
    for (std::size_t c = 0; c < r.size(); ++c)
      width[c] = std::max(width[c], columns(r[c]));
  std::printf(
      "\n== Speed table: median [lowest-highest] of %d repetitions, each "
      "beside its bare\n   baseline measured in the same run\n   load "
      "average %s at the start, %s at the end\n",
      options.reps, loadAtStart.c_str(), loadAverage().c_str());
  for (const auto& r : cells) {
    std::string line = "  ";
    for (std::size_t c = 0; c < r.size(); ++c)
      line += " " + r[c] + std::string(width[c] - columns(r[c]) + 1, ' ');
    while (line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
  }
  std::printf("   Bare baselines:\n");
  for (std::size_t i = 0; i < kRowCount; ++i)
    std::printf("   - %s: %s\n", kRows[i].figure, kRows[i].baseline);
}

// Runs every selected section in a process of its own, then sums up the
// figures that have targets and prints the speed table.
int runAll(int argc, char** argv) {
  TempDir scratch;
  std::string results = scratch.path() + "/results";
  std::string table = scratch.path() + "/table";
  std::string openDir = scratch.path() + "/open";
  std::filesystem::create_directory(openDir);
  utsname host{};
  uname(&host);
  std::printf(
      "libVorlan analytics benchmark; %s build\n%ld CPUs (%s), %s %s\n"
      "load average at the start: %s\n",
      VORLAN_BENCH_BUILD_TYPE, sysconf(_SC_NPROCESSORS_ONLN),
      cpuModel().c_str(), host.sysname, host.release, loadAverage().c_str());
  const std::string loadAtStart = loadAverage();
  bool failed = false;
  for (const char* section : kSections) {
    if (!selected(section)) continue;
    std::vector<std::string> args(argv, argv + argc);
    args.insert(args.end(), {"--section", section, "--results", results,
                             "--table", table, "--workdir", openDir});
    std::vector<char*> argvChild;
    for (std::string& a : args) argvChild.push_back(a.data());
    argvChild.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      if (options.tableOnly) {
        int quiet = open("/dev/null", O_WRONLY);
        if (quiet >= 0) dup2(quiet, STDOUT_FILENO);
      }
      execv("/proc/self/exe", argvChild.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("   (section %s failed)\n", section);
      failed = true;
    }
  }
  std::ifstream in(results);
  std::stringstream summary;
  summary << in.rdbuf();
  if (!summary.str().empty() && !options.tableOnly)
    std::printf("\n== Targets (load average at the end: %s)\n%s",
                loadAverage().c_str(), summary.str().c_str());
  printTable(table, loadAtStart);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  parseOptions(argc, argv);
  if (options.tableOnly && options.only.empty()) options.only = "table";
  if (options.section.empty()) return runAll(argc, argv);
  return runSection();
}
