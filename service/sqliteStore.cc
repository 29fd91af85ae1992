// The SQLite store: one file in WAL mode, one writer connection used by
// insert and a pool of reader connections, so that the dashboard reads a
// snapshot while the writer commits.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "service/storeInternal.h"

namespace vorlan::service::store {

// Each version of the schema is one list of statements, and a database at version v runs lists v
// onward, so a later version belongs in a new list appended at the end. Version 1 stores the
// records with a day column, plus the rollup tables the dashboard reads; the UNIQUE identity lets
// inserts skip a record stored before.
const SchemaSteps& sqliteSchema() {
  static const SchemaSteps steps = {
      {
          R"(CREATE TABLE records (
               id INTEGER PRIMARY KEY, type TEXT NOT NULL,
               client_time INTEGER NOT NULL, day INTEGER NOT NULL,
               received_us INTEGER NOT NULL, customer_id INTEGER NOT NULL,
               product_id INTEGER NOT NULL, kvaid TEXT NOT NULL,
               computer_id TEXT NOT NULL, computer_id1 TEXT NOT NULL,
               computer_id2 TEXT NOT NULL, computer_id3 TEXT NOT NULL,
               user_name TEXT NOT NULL, client_hostname TEXT NOT NULL,
               library_version TEXT NOT NULL, code TEXT NOT NULL,
               description TEXT NOT NULL, transaction_id TEXT NOT NULL,
               transaction_number INTEGER NOT NULL, country TEXT NOT NULL,
               country_id TEXT NOT NULL, cached INTEGER NOT NULL,
               operating_system TEXT NOT NULL, app_version TEXT NOT NULL,
               record TEXT NOT NULL,
               identity TEXT NOT NULL UNIQUE))",
          "CREATE INDEX records_pair ON records (kvaid, transaction_number)",
          "CREATE INDEX records_day ON records (product_id, day)",
          R"(CREATE TABLE products (product_id INTEGER PRIMARY KEY,
                                    customer_id INTEGER NOT NULL))",
          R"(CREATE TABLE day_types (product_id INTEGER, day INTEGER,
               type TEXT, records INTEGER NOT NULL, cached INTEGER NOT NULL,
               PRIMARY KEY (product_id, day, type)) WITHOUT ROWID)",
          R"(CREATE TABLE day_installations (product_id INTEGER,
               day INTEGER, kvaid TEXT,
               PRIMARY KEY (product_id, day, kvaid)) WITHOUT ROWID)",
          R"(CREATE TABLE day_installation_counts (product_id INTEGER,
               day INTEGER, installations INTEGER NOT NULL,
               PRIMARY KEY (product_id, day)) WITHOUT ROWID)",
          R"(CREATE TABLE feature_uses (product_id INTEGER, day INTEGER,
               code TEXT, uses INTEGER NOT NULL,
               PRIMARY KEY (product_id, day, code)) WITHOUT ROWID)",
          R"(CREATE TABLE feature_durations (product_id INTEGER,
               day INTEGER, code TEXT, bucket INTEGER, pairs INTEGER NOT NULL,
               PRIMARY KEY (product_id, day, code, bucket)) WITHOUT ROWID)",
          R"(CREATE TABLE exceptions (product_id INTEGER, day INTEGER,
               code TEXT, records INTEGER NOT NULL,
               PRIMARY KEY (product_id, day, code)) WITHOUT ROWID)",
          R"(CREATE TABLE systems (product_id INTEGER, kind TEXT,
               value TEXT, kvaid TEXT, day INTEGER,
               PRIMARY KEY (product_id, kind, value, kvaid, day))
               WITHOUT ROWID)",
          R"(CREATE TABLE lateness (product_id INTEGER, day INTEGER,
               bucket INTEGER, records INTEGER NOT NULL,
               PRIMARY KEY (product_id, day, bucket)) WITHOUT ROWID)",
          R"(CREATE TABLE day_max_lateness (product_id INTEGER, day INTEGER,
               late_us INTEGER NOT NULL,
               PRIMARY KEY (product_id, day)) WITHOUT ROWID)",
      },
  };
  return steps;
}

namespace {

// How long a statement that meets another connection's lock keeps retrying before it fails as
// busy.
constexpr int kBusyTimeoutMs = 5000;

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// Prefixes the connection's latest error message, so it must be called before another call on db
// replaces that message.
std::string failure(sqlite3* db, std::string_view what) {
  return std::string(what) + ": " + sqlite3_errmsg(db);
}

// A connection with its statements, prepared once and kept.
class Connection {
 public:
  // The handle is owned before rc is checked, because sqlite3_open_v2 can hand back a handle on
  // failure that still needs closing and that carries the error text.
  int open(const std::string& path, std::string* error) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(
        path.c_str(), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
        nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) {
      *error = raw ? failure(raw, "cannot open " + path)
                   : "cannot open " + path;
      return -1;
    }
    // Extended codes make errors more specific; the busy timeout applies to every statement later
    // run on this connection.
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    // A committed transaction is on the disk: the writer's 0 promises it.
    return exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", error);
  }

  // Runs one or more semicolon-separated statements. SQLite allocates the message, so it is freed
  // here after being copied.
  int exec(const std::string& sql, std::string* error) {
    char* message = nullptr;
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message) ==
        SQLITE_OK)
      return 0;
    *error = std::string("SQLite: ") + (message ? message : "failure");
    sqlite3_free(message);
    return -1;
  }

  // The statement of `sql`, prepared on first use.
  sqlite3_stmt* statement(const char* sql, std::string* error) {
    // Statements are cached by the address of the SQL text, so callers must pass the same constant
    // array each time; an equal string at another address would be prepared again.
    auto it = statements_.find(sql);
    if (it != statements_.end()) {
      // A cached statement may still hold an earlier caller's position and values, so it is
      // rewound and its parameters are unset before reuse.
      sqlite3_reset(it->second.get());
      sqlite3_clear_bindings(it->second.get());
      return it->second.get();
    }
    sqlite3_stmt* s = nullptr;
    // The persistent flag tells SQLite the statement lives as long as the connection.
    if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &s,
                           nullptr) != SQLITE_OK) {
      *error = failure(db_.get(), "SQLite cannot prepare a statement");
      return nullptr;
    }
    statements_.emplace(sql, Stmt(s));
    return s;
  }

  sqlite3* db() const { return db_.get(); }

 private:
  Db db_;
  std::map<const char*, Stmt> statements_;  // keyed by the SQL's address
};

void bindText(sqlite3_stmt* s, int i, std::string_view text) {
  // SQLITE_STATIC makes SQLite use the bytes in place, so the text must outlive the statement's
  // next step; the batch's records and the query's literals do.
  sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()),
                    SQLITE_STATIC);
}

// Binds each argument in turn, from the first placeholder.
template <typename... Args>
void bindAll(sqlite3_stmt* s, const Args&... args) {
  // Placeholders count from 1, and the fold runs left to right, so the nth argument fills
  // placeholder n. Anything convertible to string_view is bound as text and everything else as a
  // 64-bit integer, which covers the unsigned IDs and the 0/1 cached flag.
  int i = 0;
  auto one = [&](const auto& value) {
    ++i;
    using T = std::decay_t<decltype(value)>;
    if constexpr (std::is_convertible_v<T, std::string_view>)
      bindText(s, i, value);
    else
      sqlite3_bind_int64(s, i, static_cast<sqlite3_int64>(value));
  };
  (one(args), ...);
}

std::string columnText(sqlite3_stmt* s, int i) {
  const unsigned char* text = sqlite3_column_text(s, i);
  // A NULL column reads as an empty string. The length comes from sqlite3_column_bytes, so bytes
  // after an embedded zero are kept.
  return text ? std::string(reinterpret_cast<const char*>(text),
                            sqlite3_column_bytes(s, i))
              : std::string();
}

// On a clash with the unique identity no row is added and sqlite3_changes reports 0, which
// insertRows takes to mean the record is stored already.
constexpr char kInsertRecord[] =
    "INSERT INTO records (type, client_time, day, received_us, customer_id,"
    " product_id, kvaid, computer_id, computer_id1, computer_id2,"
    " computer_id3, user_name, client_hostname, library_version, code,"
    " description, transaction_id, transaction_number, country, country_id,"
    " cached, operating_system, app_version, record, identity) VALUES (?, ?,"
    " ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
    " ON CONFLICT DO NOTHING";
// Finds the candidate partners of a start or stop, oldest first, so the earliest stored
// counterpart is the one paired.
constexpr char kCounterparts[] =
    "SELECT id, client_time FROM records WHERE kvaid = ?"
    " AND transaction_number = ? AND type = ? AND code = ? AND product_id = ?"
    " ORDER BY id";
constexpr char kAddProduct[] =
    "INSERT INTO products (product_id, customer_id) VALUES (?, ?)"
    " ON CONFLICT DO NOTHING";
// Upserts of this form add the batch's counts to the row already there, so each batch adds to a
// day's figures rather than replacing them.
constexpr char kAddDayType[] =
    "INSERT INTO day_types (product_id, day, type, records, cached)"
    " VALUES (?, ?, ?, ?, ?) ON CONFLICT DO UPDATE SET"
    " records = records + excluded.records, cached = cached + excluded.cached";
// Holds the per-day set of installations: a kvaid seen again adds nothing, and only a new row
// bumps the count below.
constexpr char kAddInstallation[] =
    "INSERT INTO day_installations (product_id, day, kvaid) VALUES (?, ?, ?)"
    " ON CONFLICT DO NOTHING";
constexpr char kCountInstallation[] =
    "INSERT INTO day_installation_counts (product_id, day, installations)"
    " VALUES (?, ?, 1) ON CONFLICT DO UPDATE SET"
    " installations = installations + 1";
constexpr char kAddFeatureUses[] =
    "INSERT INTO feature_uses (product_id, day, code, uses) VALUES (?, ?, ?, ?)"
    " ON CONFLICT DO UPDATE SET uses = uses + excluded.uses";
constexpr char kAddDuration[] =
    "INSERT INTO feature_durations (product_id, day, code, bucket, pairs)"
    " VALUES (?, ?, ?, ?, ?) ON CONFLICT DO UPDATE SET"
    " pairs = pairs + excluded.pairs";
constexpr char kAddException[] =
    "INSERT INTO exceptions (product_id, day, code, records)"
    " VALUES (?, ?, ?, ?) ON CONFLICT DO UPDATE SET"
    " records = records + excluded.records";
constexpr char kAddSystem[] =
    "INSERT INTO systems (product_id, kind, value, kvaid, day)"
    " VALUES (?, ?, ?, ?, ?) ON CONFLICT DO NOTHING";
constexpr char kAddLateness[] =
    "INSERT INTO lateness (product_id, day, bucket, records) VALUES (?, ?, ?, ?)"
    " ON CONFLICT DO UPDATE SET records = records + excluded.records";
// Keeps the larger of the stored delay and the batch's maximum.
constexpr char kAddMaxLateness[] =
    "INSERT INTO day_max_lateness (product_id, day, late_us) VALUES (?, ?, ?)"
    " ON CONFLICT DO UPDATE SET late_us = max(late_us, excluded.late_us)";

constexpr char kDayTypes[] =
    "SELECT day, type, records, cached FROM day_types WHERE product_id = ?"
    " AND day BETWEEN ? AND ? ORDER BY day, type";
constexpr char kInstallations[] =
    "SELECT day, installations FROM day_installation_counts"
    " WHERE product_id = ? AND day BETWEEN ? AND ? ORDER BY day";
constexpr char kTopFeatures[] =
    "SELECT code, sum(uses) AS n FROM feature_uses WHERE product_id = ?1"
    " AND day BETWEEN ?2 AND ?3 GROUP BY code ORDER BY n DESC, code LIMIT 20";
// Repeats kTopFeatures' choice of twenty codes, with the same order and tie-break, so durations
// are read only for the features that will be shown. The numbered parameters ?1 to ?3 appear twice
// but are bound once.
constexpr char kDurations[] =
    "SELECT code, bucket, sum(pairs) FROM feature_durations"
    " WHERE product_id = ?1 AND day BETWEEN ?2 AND ?3 AND code IN"
    " (SELECT code FROM feature_uses WHERE product_id = ?1"
    "  AND day BETWEEN ?2 AND ?3 GROUP BY code"
    "  ORDER BY sum(uses) DESC, code LIMIT 20)"
    " GROUP BY code, bucket ORDER BY code, bucket";
constexpr char kExceptions[] =
    "SELECT code, sum(records) AS n FROM exceptions WHERE product_id = ?"
    " AND day BETWEEN ? AND ? GROUP BY code ORDER BY n DESC, code";
// Counts distinct installations over the whole range, which is why systems keeps kvaid and day
// instead of a per-day count: one installation reporting on many days counts once.
constexpr char kSystems[] =
    "SELECT value, count(DISTINCT kvaid) AS n FROM systems"
    " WHERE product_id = ? AND kind = ? AND day BETWEEN ? AND ?"
    " GROUP BY value ORDER BY n DESC, value";
constexpr char kLateness[] =
    "SELECT bucket, sum(records) FROM lateness WHERE product_id = ?"
    " AND day BETWEEN ? AND ? GROUP BY bucket ORDER BY bucket";
constexpr char kMaxLateness[] =
    "SELECT max(late_us) FROM day_max_lateness WHERE product_id = ?"
    " AND day BETWEEN ? AND ?";
// The join lists only products with at least one day_types row, and the totals span every stored
// day.
constexpr char kProducts[] =
    "SELECT p.product_id, p.customer_id, sum(d.records), min(d.day),"
    " max(d.day) FROM products p JOIN day_types d"
    " ON d.product_id = p.product_id GROUP BY p.product_id ORDER BY 1";

// Steps a statement to its end; -1 with *error when it fails.
int run(Connection& c, sqlite3_stmt* s, std::string* error) {
  // Any rows the statement returns are stepped over and dropped; any code other than SQLITE_DONE
  // is a failure.
  int rc = sqlite3_step(s);
  while (rc == SQLITE_ROW) rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return 0;
  *error = failure(c.db(), "SQLite");
  return -1;
}

// Runs a query and hands each row to `row`.
template <typename Row>
int eachRow(Connection& c, sqlite3_stmt* s, std::string* error, Row row) {
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) row(s);
  if (rc == SQLITE_DONE) return 0;
  *error = failure(c.db(), "SQLite");
  return -1;
}

// One writer Connection serves insert and the schema migration. Readers are opened on demand and
// kept in a pool, so concurrent queries each get their own connection and never share a statement.
class SqliteStore final : public RecordStore {
 public:
  explicit SqliteStore(std::string path) : path_(std::move(path)) {}

  // The writer is opened and the schema brought up to date before the store is handed out; readers
  // come later, against a schema already in place.
  int openWriter(const SchemaSteps& steps, std::string* error) {
    if (writer_.open(path_, error) != 0) return -1;
    return migrate(steps, error);
  }

  int insert(std::span<const StoredRecord* const> batch,
             std::string* error) override {
    // BEGIN IMMEDIATE takes the write lock at once, so a locked database fails here, within the
    // busy timeout, before any row is written.
    if (writer_.exec("BEGIN IMMEDIATE", error) != 0) return -1;
    // A failed COMMIT is rolled back too. The rollback's own error is dropped so that *error keeps
    // the first failure, and no row or rollup of the batch survives.
    if (insertRows(batch, error) != 0 || writer_.exec("COMMIT", error) != 0) {
      std::string ignored;
      writer_.exec("ROLLBACK", &ignored);
      return -1;
    }
    return 0;
  }

  int query(const DashboardQuery& q, DashboardData* out,
            std::string* error) override {
    *out = {};
    return withReader(error, [&](Connection& c) {
      return readFigures(c, q, out, error);
    });
  }

  int products(std::vector<ProductSummary>* out, std::string* error) override {
    out->clear();
    return withReader(error, [&](Connection& c) {
      sqlite3_stmt* s = c.statement(kProducts, error);
      if (!s) return -1;
      return eachRow(c, s, error, [&](sqlite3_stmt* r) {
        out->push_back({static_cast<std::uint32_t>(sqlite3_column_int64(r, 0)),
                        static_cast<std::uint32_t>(sqlite3_column_int64(r, 1)),
                        sqlite3_column_int64(r, 2), sqlite3_column_int64(r, 3),
                        sqlite3_column_int64(r, 4)});
      });
    });
  }

  bool healthy() override {
    std::string error;
    return withReader(&error, [&](Connection& c) {
             // A file without the schema_version table reads as unhealthy, as does one that cannot
             // be opened.
             return c.exec("SELECT 1 FROM schema_version", &error);
           }) == 0;
  }

 private:
  int migrate(const SchemaSteps& steps, std::string* error) {
    // The whole migration is one transaction, so a failed step leaves the stored version and the
    // tables as they were.
    if (writer_.exec("BEGIN IMMEDIATE", error) != 0) return -1;
    int rc = migrateInTransaction(steps, error);
    if (rc == 0) rc = writer_.exec("COMMIT", error);
    if (rc != 0) {
      std::string ignored;
      writer_.exec("ROLLBACK", &ignored);
    }
    return rc;
  }

  int migrateInTransaction(const SchemaSteps& steps, std::string* error) {
    std::int64_t version = 0;
    bool exists = false;
    Stmt find;
    {
      sqlite3_stmt* s = nullptr;
      // A new file has no schema_version table; its absence, not an error, is what marks version
      // 0.
      if (sqlite3_prepare_v2(writer_.db(),
                             "SELECT 1 FROM sqlite_schema WHERE type = 'table'"
                             " AND name = 'schema_version'",
                             -1, &s, nullptr) != SQLITE_OK) {
        *error = failure(writer_.db(), "SQLite");
        return -1;
      }
      find.reset(s);
      if (eachRow(writer_, s, error, [&](sqlite3_stmt*) { exists = true; }))
        return -1;
    }
    if (exists) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(writer_.db(), "SELECT version FROM schema_version",
                         -1, &s, nullptr);
      Stmt read(s);
      // A failed prepare leaves s null, which is caught here before stepping.
      if (!s || eachRow(writer_, s, error, [&](sqlite3_stmt* r) {
            version = sqlite3_column_int64(r, 0);
          }))
        return -1;
    } else if (writer_.exec("CREATE TABLE schema_version (version INTEGER"
                            " NOT NULL); INSERT INTO schema_version VALUES (0)",
                            error) != 0) {
      return -1;
    }
    // A database from a later program is refused: at version 2 with one known step, nothing is run
    // and the sentence says so.
    if (version > static_cast<std::int64_t>(steps.size())) {
      *error = newerSchemaSentence(version, steps.size());
      return -1;
    }
    // Each step's statements run, then the version is raised to match. From version 0 with one
    // step, steps[0] runs and the version becomes 1; at version 1 the loop does nothing.
    for (std::size_t v = version; v < steps.size(); ++v) {
      for (const std::string& sql : steps[v])
        if (writer_.exec(sql, error) != 0) return -1;
      if (writer_.exec("UPDATE schema_version SET version = " +
                           std::to_string(v + 1),
                       error) != 0)
        return -1;
    }
    return 0;
  }

  int insertRows(std::span<const StoredRecord* const> batch,
                 std::string* error) {
    Rollups rollups;
    std::set<sqlite3_int64> fresh;  // ids this transaction inserted
    // Holds the stored starts and stops with their row ids, paired only once every row of the
    // batch is in.
    std::vector<std::pair<const StoredRecord*, sqlite3_int64>> features;
    sqlite3_stmt* s = writer_.statement(kInsertRecord, error);
    if (!s) return -1;
    for (const StoredRecord* r : batch) {
      const RecordFields& f = r->fields;
      // Rewinds the statement after the previous record's step; every placeholder is rebound, so
      // no value carries over.
      sqlite3_reset(s);
      bindAll(s, f.type, f.clientTime, dayOf(f.clientTime), r->receivedUs,
              f.customerId, f.productId, f.kvaid, f.computerId, f.computerId1,
              f.computerId2, f.computerId3, f.userName, f.clientHostname,
              f.libraryVersion, f.code, f.description, f.transactionId,
              static_cast<std::int64_t>(f.transactionNumber), f.country,
              f.countryId, f.cached ? 1 : 0, f.operatingSystem, f.appVersion,
              f.text, f.identity);
      if (run(writer_, s, error) != 0) return -1;
      if (sqlite3_changes(writer_.db()) == 0) continue;  // kept already
      // Only a newly stored record feeds the rollups, so a resent record changes no figure.
      sqlite3_int64 id = sqlite3_last_insert_rowid(writer_.db());
      fresh.insert(id);
      rollups.add(*r);
      if (!pairedType(f.type).empty()) features.emplace_back(r, id);
    }
    // A new stop pairs with its start, old or new; a new start with a stop
    // kept before, so that a pair arriving in one batch counts once.
    for (const auto& [r, id] : features) {
      const RecordFields& f = r->fields;
      bool isStart = f.type == kFeatureStart;
      // Fetched for each record because statement() rewinds it and clears the previous record's
      // values.
      sqlite3_stmt* c = writer_.statement(kCounterparts, error);
      if (!c) return -1;
      bindAll(c, f.kvaid, static_cast<std::int64_t>(f.transactionNumber),
              pairedType(f.type), f.code, f.productId);
      std::optional<std::int64_t> other;
      if (eachRow(writer_, c, error, [&](sqlite3_stmt* row) {
            // For a start, stops from this batch are skipped, since each of them pairs from its
            // own side; otherwise the first row, the lowest id, is taken. Example: a start and its
            // stop in one batch give one pair, found by the stop.
            if (other || (isStart && fresh.contains(
                                         sqlite3_column_int64(row, 0))))
              return;
            other = sqlite3_column_int64(row, 1);
          }))
        return -1;
      // With no counterpart yet there is nothing to add; if the other half is stored later, that
      // record's own search counts the pair.
      if (other)
        rollups.addPair(f.productId, f.code, isStart ? f.clientTime : *other,
                        isStart ? *other : f.clientTime);
    }
    // Rollups go out in the same transaction as the rows, so both commit or neither does.
    return addRollups(rollups, error);
  }

  template <typename... Args>
  int step(const char* sql, std::string* error, const Args&... args) {
    // Fetches the cached statement, binds args in order and runs it to completion.
    sqlite3_stmt* s = writer_.statement(sql, error);
    if (!s) return -1;
    bindAll(s, args...);
    return run(writer_, s, error);
  }

  int addRollups(const Rollups& r, std::string* error) {
    for (const auto& [product, customer] : r.products)
      if (step(kAddProduct, error, product, customer)) return -1;
    for (const auto& [k, n] : r.dayTypes)
      if (step(kAddDayType, error, std::get<0>(k), std::get<1>(k),
               std::get<2>(k), n.first, n.second))
        return -1;
    for (const auto& [product, day, kvaid] : r.installations) {
      if (step(kAddInstallation, error, product, day, kvaid)) return -1;
      // sqlite3_changes is 1 only when the kvaid was new for that product and day, so the count
      // stays a count of distinct installations across batches.
      if (sqlite3_changes(writer_.db()) == 1 &&
          step(kCountInstallation, error, product, day))
        return -1;
    }
    for (const auto& [k, n] : r.featureUses)
      if (step(kAddFeatureUses, error, std::get<0>(k), std::get<1>(k),
               std::get<2>(k), n))
        return -1;
    for (const auto& [k, n] : r.durations)
      if (step(kAddDuration, error, std::get<0>(k), std::get<1>(k),
               std::get<2>(k), std::get<3>(k), n))
        return -1;
    for (const auto& [k, n] : r.exceptions)
      if (step(kAddException, error, std::get<0>(k), std::get<1>(k),
               std::get<2>(k), n))
        return -1;
    for (const auto& [product, kind, value, kvaid, day] : r.systems)
      if (step(kAddSystem, error, product, kind, value, kvaid, day)) return -1;
    for (const auto& [k, n] : r.lateness)
      if (step(kAddLateness, error, std::get<0>(k), std::get<1>(k),
               std::get<2>(k), n))
        return -1;
    for (const auto& [k, late] : r.maxLateUs)
      if (step(kAddMaxLateness, error, k.first, k.second, late)) return -1;
    return 0;
  }

  int readFigures(Connection& c, const DashboardQuery& q, DashboardData* out,
                  std::string* error) {
    // Binds the three values most figures share; kSystems takes a fourth and is bound on its own
    // below.
    auto prepared = [&](const char* sql) {
      sqlite3_stmt* s = c.statement(sql, error);
      if (s) bindAll(s, q.productId, q.fromDay, q.toDay);
      return s;
    };
    // One read transaction: every figure comes from the same snapshot.
    if (c.exec("BEGIN", error) != 0) return -1;
    struct End {
      Connection& c;
      // Ends the read transaction on every return, failures included; the transaction wrote
      // nothing, so COMMIT only releases the snapshot.
      ~End() {
        std::string ignored;
        c.exec("COMMIT", &ignored);
      }
    } end{c};
    sqlite3_stmt* s = prepared(kDayTypes);
    if (!s || eachRow(c, s, error, [&](sqlite3_stmt* r) {
          out->recordsPerDay.push_back({sqlite3_column_int64(r, 0),
                                        columnText(r, 1),
                                        sqlite3_column_int64(r, 2)});
          // The range's totals are summed from the same rows, so they agree with recordsPerDay.
          out->records += sqlite3_column_int64(r, 2);
          out->cachedRecords += sqlite3_column_int64(r, 3);
        }))
      return -1;
    s = prepared(kInstallations);
    if (!s || eachRow(c, s, error, [&](sqlite3_stmt* r) {
          out->installationsPerDay.push_back(
              {sqlite3_column_int64(r, 0), sqlite3_column_int64(r, 1)});
        }))
      return -1;
    s = prepared(kTopFeatures);
    if (!s || eachRow(c, s, error, [&](sqlite3_stmt* r) {
          out->topFeatures.push_back(
              {columnText(r, 0), sqlite3_column_int64(r, 1), std::nullopt});
        }))
      return -1;
    std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>>
        buckets;
    s = prepared(kDurations);
    if (!s || eachRow(c, s, error, [&](sqlite3_stmt* r) {
          buckets[columnText(r, 0)].emplace_back(sqlite3_column_int64(r, 1),
                                                 sqlite3_column_int64(r, 2));
        }))
      return -1;
    for (DashboardData::Feature& feature : out->topFeatures)
      feature.medianSeconds = medianOf(buckets[feature.code]);
    s = prepared(kExceptions);
    if (!s || eachRow(c, s, error, [&](sqlite3_stmt* r) {
          out->exceptions.push_back(
              {columnText(r, 0), sqlite3_column_int64(r, 1)});
        }))
      return -1;
    for (auto [kind, list] : {std::pair{"version", &out->versions},
                              std::pair{"os", &out->operatingSystems}}) {
      s = c.statement(kSystems, error);
      if (!s) return -1;
      // kind is a string literal, bound as text ahead of the day range.
      bindAll(s, q.productId, kind, q.fromDay, q.toDay);
      if (eachRow(c, s, error, [&, l = list](sqlite3_stmt* r) {
            l->push_back({columnText(r, 0), sqlite3_column_int64(r, 1)});
          }))
        return -1;
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> late;
    s = prepared(kLateness);
    if (!s || eachRow(c, s, error, [&](sqlite3_stmt* r) {
          late.emplace_back(sqlite3_column_int64(r, 0),
                            sqlite3_column_int64(r, 1));
        }))
      return -1;
    // The buckets hold whole seconds, so the median is in seconds.
    out->medianLateSeconds = medianOf(late);
    s = prepared(kMaxLateness);
    if (!s || eachRow(c, s, error, [&](sqlite3_stmt* r) {
          // max over no rows is NULL, which leaves maxLateSeconds unset; a stored value is in
          // microseconds and is turned into seconds here.
          if (sqlite3_column_type(r, 0) != SQLITE_NULL)
            out->maxLateSeconds =
                static_cast<double>(sqlite3_column_int64(r, 0)) / 1e6;
        }))
      return -1;
    return 0;
  }

  // Runs `use` on an idle reader connection, opening one when none is.
  template <typename Use>
  int withReader(std::string* error, Use use) {
    // The pool is taken under the mutex but used outside it, so readers run in parallel. A
    // connection goes back after use even when use failed, and one that fails to open is dropped.
    std::unique_ptr<Connection> c;
    {
      std::lock_guard lock(readersMutex_);
      if (!readers_.empty()) {
        c = std::move(readers_.back());
        readers_.pop_back();
      }
    }
    if (!c) {
      c = std::make_unique<Connection>();
      // A reader is opened the same way as the writer, then set to query_only so statements on it
      // cannot change the database.
      if (c->open(path_, error) != 0 ||
          c->exec("PRAGMA query_only = 1", error) != 0)
        return -1;
    }
    int rc = use(*c);
    std::lock_guard lock(readersMutex_);
    // The pool keeps as many connections as reads ever ran at once; none is closed before the
    // store is.
    readers_.push_back(std::move(c));
    return rc;
  }

  const std::string path_;
  Connection writer_;  // insert's, one thread at a time
  std::mutex readersMutex_;
  std::vector<std::unique_ptr<Connection>> readers_;  // idle ones
};

}  // namespace

int openSqliteStore(std::string_view path, const SchemaSteps& steps,
                    std::unique_ptr<RecordStore>* out, std::string* error) {
  std::string file(path);
  if (file.empty()) {
    *error = "the SQLite URL names no file (sqlite:PATH)";
    return -1;
  }
  // SQLITE_OPEN_NOFOLLOW refuses a symbolic link as the last part; a
  // device, a directory or a FIFO is refused here.
  struct stat st;
  // A missing file (ENOENT) is accepted, since the writer creates it; any other lstat failure is
  // reported with its reason.
  if (lstat(file.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      *error = file + " is a symbolic link; name the database file itself";
      return -1;
    }
    if (!S_ISREG(st.st_mode)) {
      *error = file + " is not a regular file";
      return -1;
    }
  } else if (errno != ENOENT) {
    *error = file + ": " + std::strerror(errno);
    return -1;
  }
  auto store = std::make_unique<SqliteStore>(file);
  // *out is set only after the writer has opened and migrated; on failure the store and its
  // connection are destroyed here.
  if (store->openWriter(steps, error) != 0) return -1;
  *out = std::move(store);
  return 0;
}

}  // namespace vorlan::service::store
