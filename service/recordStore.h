// Where the service keeps the records it acknowledges: SQLite (one file) or
// PostgreSQL (shared by several instances), one row per record, and the
// figures the dashboard shows, read from the same database.
//
// Schema, version 1 (migrated forward on open; "schema_version" holds the
// version a database is at):
//   records(id, type, client_time, received_us, customer_id, product_id,
//           kvaid, computer_id, computer_id1, computer_id2, computer_id3,
//           user_name, client_hostname, library_version, code, description,
//           transaction_id, transaction_number, country, country_id, cached,
//           operating_system, app_version, record, identity)
//   UNIQUE (identity): a record the library sends again (its reply was
//   lost, or it waited in the cache) is acknowledged and kept once.
// plus whatever the dashboard's figures need to stay fast (indexes, daily
// rollups kept in the same transaction as the rows).
#ifndef VORLAN_SERVICE_RECORDSTORE_H
#define VORLAN_SERVICE_RECORDSTORE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/protocol.h"

namespace vorlan::service {

struct StoredRecord {
  RecordFields fields;
  std::int64_t receivedUs = 0;  // the service's clock, microseconds
};

// What the dashboard asks: one product, days since the epoch (UTC, by the
// record's client time), both ends included.
struct DashboardQuery {
  std::uint32_t productId = 0;
  std::int64_t fromDay = 0, toDay = 0;
};

struct DashboardData {
  struct DayCount {
    std::int64_t day;
    std::string type;
    std::int64_t count;
  };
  struct DayValue {
    std::int64_t day;
    std::int64_t value;
  };
  struct Feature {
    std::string code;
    std::int64_t uses;  // "RecordFeatureStart" records
    // Median seconds from a start to the stop of the same installation,
    // transaction number and feature code; none without such a pair.
    std::optional<double> medianSeconds;
  };
  struct Named {
    std::string name;
    std::int64_t count;  // installations
  };
  std::vector<DayCount> recordsPerDay;        // by day, then type
  std::vector<DayValue> installationsPerDay;  // distinct kvaid per day
  std::vector<Feature> topFeatures;           // by uses, at most 20
  std::vector<Named> exceptions;              // count: records, by code
  std::vector<Named> versions;                // of system-information records
  std::vector<Named> operatingSystems;        // the same
  std::int64_t records = 0;                   // in the range
  std::int64_t cachedRecords = 0;             // of them, resent from a cache
  // Seconds from client time to arrival, of the cached records.
  std::optional<double> medianLateSeconds, maxLateSeconds;
};

struct ProductSummary {
  std::uint32_t productId = 0, customerId = 0;
  std::int64_t records = 0;
  std::int64_t firstDay = 0, lastDay = 0;
};

class RecordStore {
 public:
  virtual ~RecordStore() = default;

  // "sqlite:PATH" (the file is made when missing) or "postgresql://..."
  // (libpq's URI). Creates or migrates the schema. 0 with the store in
  // *out; -1 with a sentence in *error (unreachable database, a schema
  // newer than this program knows, ...).
  static int open(std::string_view url, std::unique_ptr<RecordStore>* out,
                  std::string* error);

  // Stores the batch in one transaction and returns 0 once it is committed
  // durably; records already stored (same kvaid, type and transaction ID)
  // are skipped. -1 with *error when the transaction failed: nothing of the
  // batch is kept, and the next call tries again (reconnecting when the
  // connection was lost). Called from one thread at a time.
  virtual int insert(std::span<const StoredRecord* const> batch,
                     std::string* error) = 0;

  // The dashboard's figures and the products the database knows. Any
  // thread, concurrently with insert and with each other.
  virtual int query(const DashboardQuery& q, DashboardData* out,
                    std::string* error) = 0;
  virtual int products(std::vector<ProductSummary>* out,
                       std::string* error) = 0;

  // Whether the database answers; for /healthz. Any thread.
  virtual bool healthy() = 0;
};

// Groups the records of many requests into few transactions: a request's
// record waits until the one writer thread commits it with the others that
// arrived while the last transaction ran (at most maxBatch; a lone record
// waits maxWaitUs for company, by default not at all), and its `done` is
// told the result on that thread. submit never blocks.
class GroupCommitter {
 public:
  struct Options {
    std::size_t maxBatch = 512;
    std::size_t maxQueued = 16384;  // beyond it submit refuses
    std::int64_t maxWaitUs = 0;  // how long a lone record waits for company
  };
  using Done = std::function<void(int status)>;  // 0 stored, -1 not
  // Told after every transaction: records, seconds taken, its status, and
  // the database's words when it failed.
  using CommitObserver =
      std::function<void(std::size_t records, double seconds, int status,
                         const std::string& error)>;

  GroupCommitter(RecordStore* store, Options options,
                 CommitObserver observer = nullptr);
  ~GroupCommitter();  // stop()
  GroupCommitter(const GroupCommitter&) = delete;
  GroupCommitter& operator=(const GroupCommitter&) = delete;

  // Queues the record; false (and `done` never called) when the queue is
  // full or the committer stopping. Any thread.
  bool submit(StoredRecord record, Done done);

  // Commits what is queued, tells every `done`, and ends the writer thread.
  // Later submits are refused. Idempotent.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorlan::service

#endif
