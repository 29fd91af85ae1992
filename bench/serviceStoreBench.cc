// The service's record store, timed: records per second through the group
// committer from many threads, into SQLite and into PostgreSQL (a server
// this program starts, or one given by URL); and the dashboard's query over
// a database filled with many records.
//
//   vorlan-service-store-bench insert [RECORDS] [--postgres URL]
//   vorlan-service-store-bench figures [RECORDS] [--sqlite-only]
//                                      [--postgres URL]
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "postgresFixture.h"
#include "service/recordStore.h"

using vorlan::service::DashboardData;
using vorlan::service::GroupCommitter;
using vorlan::service::RecordStore;
using vorlan::service::StoredRecord;

namespace {

using Clock = std::chrono::steady_clock;

// Returns the seconds elapsed since `start` as a fraction, read from the steady clock so that
// wall-clock changes do not affect it.
double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Generated times are day numbers times kDay, so clientTime is in seconds: day * 86400 plus a
// second within that day.
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kFirstDay = 20000;
constexpr int kDays = 180;
constexpr int kInstallations = 20000;

// Makes a plausible stream of records: features started and stopped in
// pairs, log-ins and -outs, exceptions, system information, some resent
// from a cache; spread over kDays days and kInstallations installations.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : random_(seed) {}

  // Appends one event: one record, or a start and its stop.
  void next(std::vector<StoredRecord>* out, std::int64_t sequence,
            std::int64_t records) {
    int installation = pick(kInstallations);
    // Days rise evenly with the sequence over kDays days. For example, with records 1000, sequence
    // 500 falls on day kFirstDay + 90. Since sequence < records, the last day is kFirstDay + 179.
    // The max with 1 keeps a zero count from dividing by zero.
    std::int64_t day = kFirstDay + sequence * kDays / std::max<std::int64_t>(records, 1);
    std::int64_t t = day * kDay + pick(kDay);
    // Splits events by percent: 70 feature start/stop pairs, 10 log-ins, 10 log-outs, 8 exceptions
    // and 2 system-info records.
    int kind = pick(100);
    // One transaction number serves both the start and the stop of a pair.
    std::uint64_t tn = ++transactions_;
    if (kind < 70) {
      std::string code = "Feature" + std::to_string(zipf(40));
      // Lognormal duration in seconds. The median is e^3.5, about 33 s, with a long tail.
      std::int64_t duration = static_cast<std::int64_t>(
          std::exp(std::normal_distribution<double>(3.5, 1.5)(random_)));
      out->push_back(make(installation, "RecordFeatureStart", tn, t, code));
      out->push_back(
          make(installation, "RecordFeatureEnd", tn, t + duration, code));
    } else if (kind < 80) {
      out->push_back(make(installation, "RecordLogIn", tn, t, ""));
    } else if (kind < 90) {
      out->push_back(make(installation, "RecordLogOut", tn, t, ""));
    } else if (kind < 98) {
      StoredRecord r = make(installation, "RecordException", tn, t,
                            "E" + std::to_string(zipf(30)));
      r.fields.description = "something went wrong";
      out->push_back(std::move(r));
    } else {
      StoredRecord r = make(installation, "RecordSystemInfo", tn, t, "");
      r.fields.appVersion = "3." + std::to_string(installation % 7);
      r.fields.operatingSystem =
          std::vector<std::string>{"Linux", "Windows 10", "Windows 11",
                                   "macOS"}[installation % 4];
      out->push_back(std::move(r));
    }
  }

 private:
  // Uniform over 0..n-1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  // 1..n, smaller numbers far more often.
  int zipf(int n) {
    double u = std::uniform_real_distribution<double>(0, 1)(random_);
    // Cubing u crowds draws toward 1. For example, u = 0.5 gives 0.125 * 40 = 5, so 6. Half of all
    // draws land at or below n/8 + 1.
    return 1 + static_cast<int>(std::pow(u, 3) * n);
  }

  StoredRecord make(int installation, const char* type, std::uint64_t tn,
                    std::int64_t t, std::string code) {
    StoredRecord r;
    auto& f = r.fields;
    char kvaid[33];
    // Pads the installation number to 32 hex digits; 255 becomes 30 zeros and "ff". The 33rd byte
    // holds the terminating NUL.
    std::snprintf(kvaid, sizeof kvaid, "%032x", installation);
    f.kvaid = kvaid;
    f.type = type;
    f.transactionNumber = tn;
    f.clientTime = t;
    // Combines the transaction number with the client time in microseconds.
    f.transactionId = std::to_string(tn) + "_" + std::to_string(t * 1000000);
    f.computerId = "C" + std::to_string(installation);
    f.computerId1 = f.computerId2 = f.computerId3 = "KESTNA";
    f.userName = "user" + std::to_string(installation % 97);
    f.clientHostname = "host" + std::to_string(installation);
    f.customerId = 7;
    // Every 50th installation reports product 43. The dashboard query below asks only for product
    // 42.
    f.productId = installation % 50 == 0 ? 43 : 42;
    f.libraryVersion = "4.0.0.29";
    f.code = std::move(code);
    f.country = "Iceland";
    f.countryId = "IS";
    // About 5% of records are marked as resent from a cache.
    f.cached = pick(100) < 5;
    f.text = "<vorlanserver type=\"" + f.type + "\"><transactionid>" +
             f.transactionId + "</transactionid><kvaid>" + f.kvaid +
             "</kvaid></vorlanserver>";
    // Cached records arrive up to seven days after their client time; the others arrive within two
    // seconds.
    r.receivedUs = t * 1000000 + (f.cached ? pick(7 * kDay) * 1000000LL
                                           : pick(2000000));
    return r;
  }

  // Each Generator owns its engine, so a given seed always yields the same stream, and threads
  // share no state.
  std::mt19937_64 random_;
  std::uint64_t transactions_ = 0;
};

// Records through a GroupCommitter from 8 threads; records per second.
void insertRate(const std::string& name, RecordStore* store,
                std::int64_t records) {
  constexpr int kThreads = 8;
  // Atomic because the eight threads and the committer's callbacks all update them.
  std::atomic<std::int64_t> stored{0}, failed{0}, batches{0};
  auto start = Clock::now();
  {
    // The enclosing block makes the committer's destructor run before the time is read at the end,
    // so the measured time includes it.
    GroupCommitter committer(store, {},
                             [&](std::size_t, double, int, const std::string&) {
                               ++batches;
                             });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        Generator g(1000 + t);
        std::vector<StoredRecord> some;
        // i advances per record, not per event, inside the loop below. A start/stop pair can
        // therefore carry a thread one record past records / kThreads; for example, a limit of 3
        // with i at 2 ends at 4. The remainder of records % 8 is never generated.
        for (std::int64_t i = 0; i < records / kThreads;) {
          some.clear();
          g.next(&some, i, records / kThreads);
          for (StoredRecord& r : some) {
            ++i;
            // A false return means the queue is full, so the same record is retried after a short
            // sleep. The status callback counts 0 as stored and anything else as failed.
            while (!committer.submit(r, [&](int s) {
              ++(s == 0 ? stored : failed);
            }))
              std::this_thread::sleep_for(  // the queue is full
                  std::chrono::microseconds(200));
          }
        }
      });
    for (std::thread& t : threads) t.join();
  }
  double seconds = since(start);
  // The rate is computed only from records the store reported as stored.
  std::printf("%-10s insert: %lld records in %.2f s: %.0f records/s, %lld "
              "transactions (%.1f records each), %lld failed\n",
              name.c_str(), static_cast<long long>(stored.load()), seconds,
              stored / seconds, static_cast<long long>(batches.load()),
              static_cast<double>(stored) / std::max<std::int64_t>(batches, 1),
              static_cast<long long>(failed.load()));
}

// Fills the store in large batches from one thread (the fast path), then
// times the dashboard's query over several ranges.
void figures(const std::string& name, RecordStore* store,
             std::int64_t records) {
  // A fixed seed, so every store is filled with the same records.
  Generator g(7);
  std::vector<StoredRecord> batch;
  std::vector<const StoredRecord*> pointers;
  auto start = Clock::now();
  std::int64_t done = 0, reported = 0;
  while (done < records) {
    batch.clear();
    // A batch closes near 5000 records. Because a pair adds two records, a batch can reach 5001,
    // and the total can pass `records` by one.
    while (batch.size() < 5000 && done + static_cast<std::int64_t>(batch.size()) < records)
      g.next(&batch, done + batch.size(), records);
    pointers.clear();
    // The pointers stay valid only until the batch is cleared on the next pass.
    for (const StoredRecord& r : batch) pointers.push_back(&r);
    std::string error;
    // A failed insert ends the fill, and no queries are run.
    if (store->insert(pointers, &error) != 0) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
      return;
    }
    done += batch.size();
    // Prints progress roughly every million records.
    if (done - reported >= 1000000) {
      reported = done;
      std::printf("%-10s filled %lld records, %.0f s, %.0f records/s\n",
                  name.c_str(), static_cast<long long>(done), since(start),
                  done / since(start));
      std::fflush(stdout);
    }
  }
  std::printf("%-10s filled %lld records in %.0f s (%.0f records/s)\n",
              name.c_str(), static_cast<long long>(done), since(start),
              done / since(start));
  // Ranges are inclusive day numbers within the generated span kFirstDay..kFirstDay+179.
  struct Range {
    const char* name;
    std::int64_t from, to;
  } ranges[] = {{"all 180 days", kFirstDay, kFirstDay + kDays - 1},
                {"30 days", kFirstDay + 100, kFirstDay + 129},
                {"1 day", kFirstDay + 100, kFirstDay + 100}};
  for (const Range& range : ranges) {
    // Each range is timed three times in a row.
    for (int run = 0; run < 3; ++run) {
      DashboardData d;
      std::string error;
      auto t = Clock::now();
      // Queries product 42 over the range's first and last day.
      int rc = store->query({42, range.from, range.to}, &d, &error);
      double ms = since(t) * 1000;
      std::printf("%-10s query %-13s run %d: %7.1f ms (%s; %lld records, %zu "
                  "features, %zu exceptions, %zu versions)\n",
                  name.c_str(), range.name, run + 1, ms,
                  rc == 0 ? "ok" : error.c_str(),
                  static_cast<long long>(d.records), d.topFeatures.size(),
                  d.exceptions.size(), d.versions.size());
    }
  }
  std::vector<vorlan::service::ProductSummary> products;
  std::string error;
  auto t = Clock::now();
  // Only the time is printed; the status and the products are not checked.
  store->products(&products, &error);
  std::printf("%-10s products: %.1f ms\n", name.c_str(), since(t) * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "insert";
  // The default record count depends on the mode: 200000 for insert and ten million for figures.
  std::int64_t records = mode == "insert" ? 200000 : 10000000;
  std::string postgresUrl;
  bool sqliteOnly = false, postgresOnly = false;
  for (int i = 2; i < argc; ++i) {
    // Any argument that is not a known flag is read by atoll as the record count.
    if (!std::strcmp(argv[i], "--postgres") && i + 1 < argc)
      postgresUrl = argv[++i];
    else if (!std::strcmp(argv[i], "--sqlite-only"))
      sqliteOnly = true;
    else if (!std::strcmp(argv[i], "--postgres-only"))
      postgresOnly = true;
    else
      records = std::atoll(argv[i]);
  }
  // Opens the store named by a URL and runs the chosen mode on it. An open failure is printed, and
  // that store is skipped.
  auto run = [&](const std::string& name, const std::string& url) {
    std::unique_ptr<RecordStore> store;
    std::string error;
    if (RecordStore::open(url, &store, &error) != 0) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
      return;
    }
    if (mode == "insert")
      insertRate(name, store.get(), records);
    else
      figures(name, store.get(), records);
  };
  if (!postgresOnly) {
    // The temporary directory lives only for this block, so the SQLite file is gone once its run
    // ends.
    vorlan::test::TempDir dir;
    run("SQLite", "sqlite:" + dir.file("records.db"));
  }
  // With --sqlite-only, the PostgreSQL part is skipped.
  if (sqliteOnly) return 0;
  // A given URL is used instead of starting a server here.
  if (!postgresUrl.empty()) {
    run("PostgreSQL", postgresUrl);
    return 0;
  }
  vorlan::test::PostgresServer server(/*durable=*/true);
  if (!server.ok()) {
    std::fprintf(stderr, "PostgreSQL could not start: %s\n",
                 server.log().c_str());
    return 1;
  }
  // Runs against a new database on the server started just above.
  run("PostgreSQL", server.createDatabase());
  return 0;
}
