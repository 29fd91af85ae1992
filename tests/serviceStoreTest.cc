// The record store and the group committer against real databases: an
// SQLite file and a PostgreSQL server of the test's own, every behaviour
// against both. Rows are read back with sqlite3 and libpq directly.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "postgresFixture.h"
#include "service/recordStore.h"
#include "service/storeInternal.h"
#include "testUtil.h"

namespace vorlan::service {
namespace {

using test::PostgresServer;
using test::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// One fresh database of one kind, with the test's own way in.
class Database {
 public:
  // Each instance stands for one empty database of its kind; the fixture creates one per test, so
  // no test sees another's rows.
  virtual ~Database() = default;
  virtual std::string url() = 0;
  // The rows of `sql`, every value as text.
  virtual Rows rows(const std::string& sql) = 0;
  // Runs statements only for their effect; a failure is recorded as a test failure, not returned.
  // Several statements joined by semicolons run in one call, as KeepsADuplicateOnce relies on.
  virtual void exec(const std::string& sql) = 0;
  // Ways to make an insert fail, each with its mending.
  struct Failure {
    std::string name;
    std::function<void()> make, mend;
  };
  // Both kinds put the in-transaction statement failure first, and
  // CommitterTellsEveryRecordOfAFailedBatch takes it with front().
  virtual std::vector<Failure> failures() = 0;
  // Opens a store over the same database with a chosen list of schema steps, so a test can add a
  // migration step; 0 means opened, as the tests assert.
  virtual int openWith(const store::SchemaSteps& steps,
                       std::unique_ptr<RecordStore>* out,
                       std::string* error) = 0;
  // The steps RecordStore::open applies for this kind: after it, schema_version holds their count.
  virtual const store::SchemaSteps& schema() = 0;
};

// Owns a fresh temporary directory; every rows and exec call opens records.db in it anew and
// closes it again, so the test reads only what the store has committed.
class SqliteDatabase : public Database {
 public:
  std::string url() override { return "sqlite:" + dir_.file("records.db"); }
  Rows rows(const std::string& sql) override {
    sqlite3* db = nullptr;
    sqlite3_open(dir_.file("records.db").c_str(), &db);
    sqlite3_stmt* s = nullptr;
    Rows out;
    // A failed prepare leaves s null, so the loop below is skipped and an empty result comes back
    // along with the recorded failure.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    while (s && sqlite3_step(s) == SQLITE_ROW) {
      out.emplace_back();
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const unsigned char* t = sqlite3_column_text(s, i);
        // sqlite3_column_text gives a null pointer for SQL NULL; it is shown as the text "NULL",
        // the same as the PostgreSQL reader, so expectations hold for both kinds.
        out.back().push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  }
  void exec(const std::string& sql) override {
    sqlite3* db = nullptr;
    sqlite3_open(dir_.file("records.db").c_str(), &db);
    // The store may hold the write lock at this moment; waiting up to five seconds queues the
    // test's statement behind it instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
      ADD_FAILURE() << sql << ": " << message;
    sqlite3_free(message);
    sqlite3_close(db);
  }
  std::vector<Failure> failures() override {
    // Refused half-way: the records are inserted when the rollups fail.
    return {{"a statement fails in the transaction",
             [this] {
               // RAISE(ABORT) ends the insert into day_types with an error, which the test then
               // expects to undo the whole batch, records included.
               exec("CREATE TRIGGER refuse BEFORE INSERT ON day_types BEGIN"
                    " SELECT RAISE(ABORT, 'refused by the test'); END");
             },
             [this] { exec("DROP TRIGGER refuse"); }}};
  }
  int openWith(const store::SchemaSteps& steps,
               std::unique_ptr<RecordStore>* out, std::string* error) override {
    return store::openSqliteStore(dir_.file("records.db"), steps, out, error);
  }
  const store::SchemaSteps& schema() override { return store::sqliteSchema(); }

 private:
  TempDir dir_;
};

// Each instance gets its own database on the fixture's server, which must outlive it; the fixture
// declares server_ before db_, so db_ is destroyed first.
class PostgresDatabase : public Database {
 public:
  explicit PostgresDatabase(PostgresServer* server)
      : server_(server), url_(server->createDatabase()) {}
  std::string url() override { return url_; }
  Rows rows(const std::string& sql) override {
    // A new connection for each read, closed by the deleter on return, so the rows seen are those
    // other sessions have committed.
    std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(url_.c_str()),
                                                   &PQfinish);
    std::unique_ptr<PGresult, decltype(&PQclear)> r(
        PQexec(c.get(), sql.c_str()), &PQclear);
    Rows out;
    // Only a result with rows counts as success here; callers pass SELECT statements.
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK)
      ADD_FAILURE() << sql << ": " << PQerrorMessage(c.get());
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      out.emplace_back();
      for (int j = 0; j < PQnfields(r.get()); ++j)
        out.back().push_back(PQgetisnull(r.get(), i, j)
                                 ? "NULL"
                                 : PQgetvalue(r.get(), i, j));
    }
    return out;
  }
  void exec(const std::string& sql) override {
    // An empty string means the statement succeeded; anything else fails the test with the
    // statement shown.
    std::string error = PostgresServer::exec(url_, sql);
    EXPECT_EQ(error, "") << sql;
  }
  std::vector<Failure> failures() override {
    // The database name is what follows "///" in url_, cut at the first '?': a URL ending in
    // "///t1?x" yields "t1".
    std::string name = url_.substr(url_.find("///") + 3);
    name = name.substr(0, name.find('?'));
    // Every session of the database ends; the store finds its connection
    // gone and the new one refused.
    auto readOnly = [this, name](bool on) {
      // The statements go through the server's URL rather than url_; the terminate below matches
      // only sessions whose datname is this database.
      std::string admin = server_->url();
      // default_transaction_read_only takes effect for new sessions only, which is why the open
      // ones are terminated right after; the store's reconnection then comes up read-only.
      EXPECT_EQ(PostgresServer::exec(
                    admin, "ALTER DATABASE " + name +
                               " SET default_transaction_read_only = " +
                               (on ? "on" : "off")),
                "");
      EXPECT_EQ(PostgresServer::exec(
                    admin,
                    "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                    " WHERE datname = '" + name + "'"),
                "");
    };
    // The statement failure must stay first: CommitterTellsEveryRecordOfAFailedBatch uses front().
    return {{"a statement fails in the transaction",
             [this] {
               // A PL/pgSQL trigger function that raises an exception; the FOR EACH STATEMENT
               // trigger below calls it once per insert into day_types, however many rows it
               // carries.
               exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql"
                    " AS $$BEGIN RAISE EXCEPTION 'refused by the test';"
                    " END$$");
               exec("CREATE TRIGGER refuse BEFORE INSERT ON day_types"
                    " FOR EACH STATEMENT EXECUTE FUNCTION refuse()");
             },
             [this] {
               // The trigger is dropped before the function, since PostgreSQL refuses to drop a
               // function a trigger still uses.
               exec("DROP TRIGGER refuse ON day_types");
               exec("DROP FUNCTION refuse");
             }},
            {"the sessions end and the database turns read-only",
             [readOnly] { readOnly(true); }, [readOnly] { readOnly(false); }}};
  }
  int openWith(const store::SchemaSteps& steps,
               std::unique_ptr<RecordStore>* out, std::string* error) override {
    return store::openPostgresStore(url_, steps, out, error);
  }
  const store::SchemaSteps& schema() override {
    return store::postgresSchema();
  }

 private:
  PostgresServer* server_;
  std::string url_;
};

// A record with the fields the figures read; the rest derived.
StoredRecord makeRecord(std::string kvaid, std::string type,
                        std::uint64_t transactionNumber,
                        std::int64_t clientTime, std::string code = "",
                        std::uint32_t productId = 42) {
  StoredRecord r;
  RecordFields& f = r.fields;
  f.type = std::move(type);
  f.transactionNumber = transactionNumber;
  f.clientTime = clientTime;
  // The transaction ID joins the number and the client time in microseconds plus 17: number 9 at
  // clientTime 100 gives "9_100000017". Two records with equal number and time therefore share an
  // ID.
  f.transactionId = std::to_string(transactionNumber) + "_" +
                    std::to_string(clientTime * 1000000 + 17);
  f.kvaid = std::move(kvaid);
  f.computerId = "cid";
  f.computerId1 = "cid1";
  f.computerId2 = "cid2";
  f.computerId3 = "cid3";
  f.userName = "alice";
  f.clientHostname = "host";
  f.customerId = 7;
  f.productId = productId;
  f.libraryVersion = "4.0.0.29";
  f.code = std::move(code);
  f.country = "KESTNA";
  f.countryId = "KESTNA";
  f.text = "<vorlanserver type=\"" + f.type + "\"/>";
  // kvaid, type, transaction ID and code joined by slashes; twin in KeepsADuplicateOnce differs
  // from a only in its code, so only this field tells them apart.
  f.identity = f.kvaid + "/" + f.type + "/" + f.transactionId + "/" + f.code;
  // Arrival is 250000 microseconds after the client time; tests that need another lateness set
  // receivedUs themselves.
  r.receivedUs = clientTime * 1000000 + 250000;
  return r;
}

// Left-pads n with 'a' to 32 characters: kvaid(12) is thirty 'a's followed by "12". n may have at
// most 32 digits.
std::string kvaid(int n) {
  std::string id = std::to_string(n);
  return std::string(32 - id.size(), 'a') + id;
}

// Times are seconds since the epoch and days are whole-day numbers, so a record at kT0 + s falls
// on day kDay0 for 0 <= s < 86400.
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kDay0 = 20000;  // a day of 2024
constexpr std::int64_t kT0 = kDay0 * kDay;

// The batch holds pointers into records, which must stay alive and unmoved until insert returns.
int insertAll(RecordStore* store, const std::vector<StoredRecord>& records,
              std::string* error) {
  std::vector<const StoredRecord*> batch;
  for (const StoredRecord& r : records) batch.push_back(&r);
  return store->insert(batch, error);
}

enum class Kind { kSqlite, kPostgres };

// Every TEST_P runs once per Kind. Members are destroyed in reverse order: store_ first, then db_,
// then server_, which db_ points into.
class RecordStoreTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::kSqlite) {
      db_ = std::make_unique<SqliteDatabase>();
    } else {
      // GTEST_SKIP in SetUp skips the test body, so machines without PostgreSQL run only the
      // SQLite half.
      if (PostgresServer::binDir().empty())
        GTEST_SKIP() << "PostgreSQL's initdb and pg_ctl are not installed";
      server_ = std::make_unique<PostgresServer>();
      ASSERT_TRUE(server_->ok()) << server_->log();
      db_ = std::make_unique<PostgresDatabase>(server_.get());
    }
    std::string error;
    // Opens through the URL, as the service does, which makes the schema in the empty database.
    ASSERT_EQ(RecordStore::open(db_->url(), &store_, &error), 0) << error;
  }

  // rows gives every value as text, so the count comes back as a string; callers compare with
  // strings or convert with stoi.
  std::string count(const std::string& table) {
    return db_->rows("SELECT count(*) FROM " + table)[0][0];
  }

  // Both day bounds are inclusive: from = to = kDay0 covers exactly day kDay0. A failed query
  // records a failure and returns whatever d holds. A store may be passed to query through another
  // connection.
  DashboardData figures(std::uint32_t product, std::int64_t from,
                        std::int64_t to, RecordStore* store = nullptr) {
    DashboardData d;
    std::string error;
    EXPECT_EQ((store ? store : store_.get())
                  ->query({product, from, to}, &d, &error),
              0)
        << error;
    return d;
  }

  std::unique_ptr<PostgresServer> server_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<RecordStore> store_;
};

TEST_P(RecordStoreTest, KeepsEveryFieldOfARecord) {
  StoredRecord r = makeRecord(kvaid(1), "RecordException", 9, kT0 + 5, "E42");
  RecordFields& f = r.fields;
  // Markup, both quote kinds, an ampersand and a non-ASCII letter must come back byte for byte.
  f.description = "disk <full> & 'quoted' \"twice\" é";
  f.cached = true;
  f.operatingSystem = "Linux";
  f.appVersion = "2.1";
  f.country = "Iceland";
  f.countryId = "IS";
  f.transactionNumber = 4000000000u;  // beyond 32 bits
  f.transactionId = "4000000000_123";
  std::string error;
  ASSERT_EQ(insertAll(store_.get(), {r}, &error), 0) << error;
  Rows rows = db_->rows(
      "SELECT type, client_time, received_us, customer_id, product_id, kvaid,"
      " computer_id, computer_id1, computer_id2, computer_id3, user_name,"
      " client_hostname, library_version, code, description, transaction_id,"
      " transaction_number, country, country_id, cached, operating_system,"
      " app_version, record FROM records");
  ASSERT_EQ(rows.size(), 1u);
  // The cached flag reads back as "1" from SQLite and as "t", the text form of a boolean, from
  // libpq.
  std::string cached = GetParam() == Kind::kSqlite ? "1" : "t";
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{
                f.type, std::to_string(f.clientTime),
                std::to_string(r.receivedUs), "7", "42", f.kvaid, "cid",
                "cid1", "cid2", "cid3", "alice", "host", "4.0.0.29", "E42",
                f.description, "4000000000_123", "4000000000", "Iceland", "IS",
                cached, "Linux", "2.1", f.text}));
}

TEST_P(RecordStoreTest, KeepsADuplicateOnce) {
  StoredRecord a = makeRecord(kvaid(1), "RecordFeatureStart", 1, kT0, "F");
  StoredRecord b = makeRecord(kvaid(1), "RecordFeatureEnd", 1, kT0 + 10, "F");
  // The same record sent again: same kvaid, type and transaction ID, the
  // arrival later.
  StoredRecord again = a;
  // Only the arrival differs, so the resent copy must still count as the same record.
  again.receivedUs += 5000000;
  std::string error;
  std::unique_ptr<RecordStore> second;
  // The second store works on the same database, so the duplicate check must hold across two store
  // objects, not within one.
  ASSERT_EQ(RecordStore::open(db_->url(), &second, &error), 0) << error;
  struct Case {
    const char* name;
    std::vector<std::vector<StoredRecord>> batches;
    bool secondStore;  // the later batches through another store
  } cases[] = {
      {"in one batch", {{a, again, b, b}}, false},
      {"across batches", {{a, b}, {again}, {b, a}}, false},
      {"across two stores on one database", {{a, b}, {again, b}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every table is cleared between cases, rollups included, so each case starts from nothing.
    db_->exec(
        "DELETE FROM records; DELETE FROM day_types; DELETE FROM "
        "day_installations; DELETE FROM day_installation_counts; DELETE FROM "
        "feature_uses; DELETE FROM feature_durations");
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
      RecordStore* s = c.secondStore && i > 0 ? second.get() : store_.get();
      ASSERT_EQ(insertAll(s, c.batches[i], &error), 0) << error;
    }
    // However often a and b are sent, each is kept once: a, again and b twice in one batch still
    // give 2 rows.
    EXPECT_EQ(count("records"), "2");
    DashboardData d = figures(42, kDay0, kDay0);
    EXPECT_EQ(d.records, 2);
    ASSERT_EQ(d.installationsPerDay.size(), 1u);
    EXPECT_EQ(d.installationsPerDay[0].value, 1);
    ASSERT_EQ(d.topFeatures.size(), 1u);
    EXPECT_EQ(d.topFeatures[0].uses, 1);
    // b at kT0 + 10 minus a at kT0; a resent start pairing again would add a second pair, which
    // the sum below rules out.
    EXPECT_EQ(d.topFeatures[0].medianSeconds, 10.0);
    EXPECT_EQ(db_->rows("SELECT sum(pairs) FROM feature_durations")[0][0],
              "1");
  }
  // Two records of one installation, type and transaction ID that differ
  // otherwise: the library gives calls of one microsecond the same ID, and
  // each is a record of its own.
  StoredRecord twin = makeRecord(kvaid(1), "RecordFeatureStart", 1, kT0, "G");
  // Only records are cleared; the rollups are not read again in this test.
  db_->exec("DELETE FROM records");
  ASSERT_EQ(insertAll(store_.get(), {a, twin}, &error), 0) << error;
  // The second insert of twin is a duplicate of the first, so the count stays at a plus twin.
  ASSERT_EQ(insertAll(store_.get(), {twin}, &error), 0) << error;
  EXPECT_EQ(count("records"), "2");
}

TEST_P(RecordStoreTest, MakesMigratesAndRefusesTheSchema) {
  std::string error;
  // A new database is at the newest version: the number of schema steps.
  EXPECT_EQ(db_->rows("SELECT version FROM schema_version")[0][0],
            std::to_string(db_->schema().size()));
  ASSERT_EQ(insertAll(store_.get(), {makeRecord(kvaid(1), "RecordLogIn", 1, kT0)},
                      &error),
            0)
      << error;
  // Closing the store before reopening, so the next open sees the schema as left behind.
  store_.reset();

  // Reopened as it is: the record stays.
  ASSERT_EQ(RecordStore::open(db_->url(), &store_, &error), 0) << error;
  EXPECT_EQ(count("records"), "1");
  store_.reset();

  // A program with one more step migrates it and keeps what it holds.
  store::SchemaSteps later = db_->schema();
  // The added step carries two statements: a new table, and a column added to the existing records
  // table.
  later.push_back({"CREATE TABLE later_step (x INTEGER)",
                   "ALTER TABLE records ADD COLUMN note TEXT"});
  ASSERT_EQ(db_->openWith(later, &store_, &error), 0) << error;
  EXPECT_EQ(db_->rows("SELECT version FROM schema_version")[0][0],
            std::to_string(later.size()));
  EXPECT_EQ(count("later_step"), "0");
  // The record stored before the migration is kept, with NULL in the new column.
  EXPECT_EQ(db_->rows("SELECT count(*) FROM records WHERE note IS NULL")[0][0],
            "1");
  ASSERT_EQ(insertAll(store_.get(),
                      {makeRecord(kvaid(1), "RecordLogOut", 2, kT0 + 1)},
                      &error),
            0)
      << error;
  store_.reset();

  // This program refuses the newer database, and says why.
  EXPECT_EQ(RecordStore::open(db_->url(), &store_, &error), -1);
  // A refused open hands back no store, and the error names the newer version found.
  EXPECT_EQ(store_, nullptr);
  EXPECT_NE(error.find("newer"), std::string::npos) << error;
  EXPECT_NE(error.find("version " + std::to_string(later.size())),
            std::string::npos)
      << error;
  // Refusing leaves the data in place.
  EXPECT_EQ(count("records"), "2");
}

TEST_P(RecordStoreTest, ShowsTheFiguresOfADataSet) {
  std::vector<StoredRecord> rs;
  auto add = [&](int installation, const char* type, std::uint64_t tn,
                 std::int64_t t, std::string code = "") {
    rs.push_back(makeRecord(kvaid(installation), type, tn, t, code));
    // The pointer is valid only until the next add, since push_back may move the elements; each
    // caller sets its fields before adding more.
    return &rs.back();
  };
  // Day 0: installations 1 and 2. Feature "Edit" used three times with
  // durations 4, 10 and 30 (median 10), "Print" twice with 6 and 8 (median
  // 7), "Save" once without a stop.
  add(1, "RecordFeatureStart", 1, kT0 + 100, "Edit");
  add(1, "RecordFeatureEnd", 1, kT0 + 104, "Edit");
  add(1, "RecordFeatureStart", 2, kT0 + 200, "Edit");
  add(1, "RecordFeatureEnd", 2, kT0 + 210, "Edit");
  add(2, "RecordFeatureStart", 1, kT0 + 300, "Edit");
  add(2, "RecordFeatureEnd", 1, kT0 + 330, "Edit");
  add(2, "RecordFeatureStart", 2, kT0 + 400, "Print");
  add(2, "RecordFeatureEnd", 2, kT0 + 406, "Print");
  add(1, "RecordFeatureStart", 3, kT0 + 500, "Print");
  add(1, "RecordFeatureEnd", 3, kT0 + 508, "Print");
  add(1, "RecordFeatureStart", 4, kT0 + 600, "Save");
  // A stop of another transaction number pairs with nothing.
  add(2, "RecordFeatureEnd", 9, kT0 + 700, "Save");
  add(1, "RecordException", 5, kT0 + 800, "E1");
  add(2, "RecordException", 5, kT0 + 801, "E1");
  add(2, "RecordException", 6, kT0 + 802, "E2");
  // Day 0 versions and systems: installation 1 on 2.0 and Linux, installation 2 on 2.0 and
  // Windows.
  StoredRecord* s1 = add(1, "RecordSystemInfo", 7, kT0 + 900);
  s1->fields.appVersion = "2.0";
  s1->fields.operatingSystem = "Linux";
  StoredRecord* s2 = add(2, "RecordSystemInfo", 7, kT0 + 901);
  s2->fields.appVersion = "2.0";
  s2->fields.operatingSystem = "Windows";
  // Day 1: installation 3 only; it upgrades, and reports twice. Two cached
  // records, 30 s and 20 s late.
  StoredRecord* s3 = add(3, "RecordSystemInfo", 1, kT0 + kDay + 10);
  s3->fields.appVersion = "2.0";
  s3->fields.operatingSystem = "Linux";
  StoredRecord* s4 = add(3, "RecordSystemInfo", 2, kT0 + kDay + 20);
  s4->fields.appVersion = "2.1";
  s4->fields.operatingSystem = "Linux";
  StoredRecord* c1 = add(3, "RecordLogIn", 3, kT0 + kDay + 30);
  c1->fields.cached = true;
  // c1 from kT0 + kDay + 30 to + 60 is 30 s late, c2 from + 40 is 20 s late: median 25, maximum
  // 30.
  c1->receivedUs = (kT0 + kDay + 60) * 1000000;
  StoredRecord* c2 = add(3, "RecordLogOut", 4, kT0 + kDay + 40);
  c2->fields.cached = true;
  c2->receivedUs = (kT0 + kDay + 60) * 1000000;
  // Day 2, and another product: outside every range asked below.
  add(4, "RecordLogIn", 1, kT0 + 2 * kDay);
  // Product 43, installation 5: a start without a stop, outside product 42's figures.
  rs.push_back(makeRecord(kvaid(5), "RecordFeatureStart", 1, kT0 + 50, "Edit",
                          43));
  // A feature's stop may come before its start (a start resent from a
  // cache): in two batches, the late start pairs with the kept stop.
  StoredRecord lateStart =
      makeRecord(kvaid(6), "RecordFeatureStart", 1, kT0 + 1000, "Print");
  StoredRecord earlyStop =
      makeRecord(kvaid(6), "RecordFeatureEnd", 1, kT0 + 1100, "Print");
  std::string error;
  ASSERT_EQ(insertAll(store_.get(), rs, &error), 0) << error;
  // The stop goes in a batch before its start; the pair must still form when the start arrives
  // later.
  ASSERT_EQ(insertAll(store_.get(), {earlyStop}, &error), 0) << error;
  ASSERT_EQ(insertAll(store_.get(), {lateStart}, &error), 0) << error;

  // Day 0 has 7 starts (Edit 3, Print 2, Save 1, lateStart) and 7 stops (Edit 3, Print 2, the
  // unpaired Save, earlyStop); with 3 exceptions, 2 system infos and day 1's 4 records that makes
  // 23. Day 2 and product 43 fall outside.
  DashboardData d = figures(42, kDay0, kDay0 + 1);
  using DC = DashboardData::DayCount;
  std::vector<std::tuple<std::int64_t, std::string, std::int64_t>> perDay;
  for (const DC& c : d.recordsPerDay) perDay.emplace_back(c.day, c.type, c.count);
  EXPECT_EQ(perDay, (decltype(perDay){
                        {kDay0, "RecordException", 3},
                        {kDay0, "RecordFeatureEnd", 7},
                        {kDay0, "RecordFeatureStart", 7},
                        {kDay0, "RecordSystemInfo", 2},
                        {kDay0 + 1, "RecordLogIn", 1},
                        {kDay0 + 1, "RecordLogOut", 1},
                        {kDay0 + 1, "RecordSystemInfo", 2},
                    }));
  EXPECT_EQ(d.records, 23);
  std::vector<std::pair<std::int64_t, std::int64_t>> installations;
  for (const auto& v : d.installationsPerDay)
    installations.emplace_back(v.day, v.value);
  // Day 0 counts installations 1, 2 and 6; installation 5 belongs to product 43.
  EXPECT_EQ(installations, (decltype(installations){{kDay0, 3},
                                                     {kDay0 + 1, 1}}));
  std::vector<std::tuple<std::string, std::int64_t, std::optional<double>>>
      features;
  for (const auto& f : d.topFeatures)
    features.emplace_back(f.code, f.uses, f.medianSeconds);
  // Print: 6, 8 and the late pair's 100.
  EXPECT_EQ(features, (decltype(features){{"Edit", 3, 10.0},
                                          {"Print", 3, 8.0},
                                          {"Save", 1, std::nullopt}}));
  std::vector<std::pair<std::string, std::int64_t>> named;
  for (const auto& e : d.exceptions) named.emplace_back(e.name, e.count);
  EXPECT_EQ(named, (decltype(named){{"E1", 2}, {"E2", 1}}));
  named.clear();
  for (const auto& e : d.versions) named.emplace_back(e.name, e.count);
  // 2.0 from installations 1, 2 and 3, 2.1 from installation 3's upgrade.
  EXPECT_EQ(named, (decltype(named){{"2.0", 3}, {"2.1", 1}}));
  named.clear();
  for (const auto& e : d.operatingSystems) named.emplace_back(e.name, e.count);
  // Linux is 2, not 3: installation 3's two Linux reports count once.
  EXPECT_EQ(named, (decltype(named){{"Linux", 2}, {"Windows", 1}}));
  EXPECT_EQ(d.cachedRecords, 2);
  EXPECT_EQ(d.medianLateSeconds, 25.0);
  EXPECT_EQ(d.maxLateSeconds, 30.0);

  // The range's other end and the product filter.
  DashboardData day1 = figures(42, kDay0 + 1, kDay0 + 1);
  // Day 1 alone: the two system infos, the log-in and the log-out, and no feature use.
  EXPECT_EQ(day1.records, 4);
  EXPECT_TRUE(day1.topFeatures.empty());
  named.clear();
  for (const auto& e : day1.versions) named.emplace_back(e.name, e.count);
  EXPECT_EQ(named, (decltype(named){{"2.0", 1}, {"2.1", 1}}));
  DashboardData other = figures(43, kDay0, kDay0 + 5);
  EXPECT_EQ(other.records, 1);
  ASSERT_EQ(other.topFeatures.size(), 1u);
  EXPECT_EQ(other.topFeatures[0].medianSeconds, std::nullopt);
  DashboardData none = figures(42, kDay0 + 3, kDay0 + 9);
  EXPECT_EQ(none.records, 0);
  // An empty range has no late records, so both late figures are empty rather than zero.
  EXPECT_EQ(none.medianLateSeconds, std::nullopt);
  EXPECT_EQ(none.maxLateSeconds, std::nullopt);

  std::vector<ProductSummary> products;
  ASSERT_EQ(store_->products(&products, &error), 0) << error;
  ASSERT_EQ(products.size(), 2u);
  EXPECT_EQ(products[0].productId, 42u);
  EXPECT_EQ(products[0].customerId, 7u);
  // The product list ignores ranges: product 42's 23 records plus day 2's log-in is 24, from kDay0
  // to kDay0 + 2, listed before product 43.
  EXPECT_EQ(products[0].records, 24);
  EXPECT_EQ(products[0].firstDay, kDay0);
  EXPECT_EQ(products[0].lastDay, kDay0 + 2);
  EXPECT_EQ(products[1].productId, 43u);
  EXPECT_EQ(products[1].records, 1);
  EXPECT_TRUE(store_->healthy());
}

TEST_P(RecordStoreTest, AFailedInsertKeepsNothingAndTheNextStores) {
  std::string error;
  // Each failure kind gets fresh transaction numbers, so its batch cannot be taken for a duplicate
  // of an earlier kind's stored batch.
  int n = 0;
  for (const Database::Failure& failure : db_->failures()) {
    SCOPED_TRACE(failure.name);
    std::vector<StoredRecord> batch = {
        makeRecord(kvaid(1), "RecordLogIn", ++n, kT0),
        makeRecord(kvaid(2), "RecordFeatureStart", ++n, kT0, "F")};
    std::string before = count("records");
    failure.make();
    EXPECT_EQ(insertAll(store_.get(), batch, &error), -1);
    EXPECT_NE(error, "");
    // The failed insert stored neither record, though the records insert came before the failing
    // statement.
    EXPECT_EQ(count("records"), before);
    failure.mend();
    ASSERT_EQ(insertAll(store_.get(), batch, &error), 0) << error;
    // The same batch, retried after mending, stores both records.
    EXPECT_EQ(std::stoi(count("records")), std::stoi(before) + 2);
  }
  DashboardData d = figures(42, kDay0, kDay0);
  // The figures' record count matches the table, so the failed attempts added nothing to what the
  // query counts.
  EXPECT_EQ(std::to_string(d.records), count("records"));
}

// A store whose insert waits at a gate, for the committer's queue.
class GatedStore : public RecordStore {
 public:
  // Counts the entry, wakes waitEntered, then blocks until open() is called; every insert reports
  // success.
  int insert(std::span<const StoredRecord* const>, std::string*) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    return 0;
  }
  int query(const DashboardQuery&, DashboardData*, std::string*) override {
    return -1;
  }
  int products(std::vector<ProductSummary>*, std::string*) override {
    return -1;
  }
  bool healthy() override { return true; }
  // Returns once some insert is blocked at the gate, so the test knows the committer's writer has
  // taken a batch off the queue.
  void waitEntered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_ > 0; });
  }
  // Once opened, the gate stays open: the insert now waiting and all later ones pass straight
  // through.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

TEST(GroupCommitterTest, RefusesWhenFullOrStopped) {
  GatedStore store;
  // maxQueued is 3 and maxWaitUs 0, so the writer takes the first record at once.
  GroupCommitter committer(&store, {.maxBatch = 4, .maxQueued = 3,
                                    .maxWaitUs = 0});
  std::atomic<int> told{0};
  auto done = [&](int status) {
    EXPECT_EQ(status, 0);
    ++told;
  };
  ASSERT_TRUE(committer.submit(makeRecord(kvaid(1), "RecordLogIn", 0, kT0), done));
  // The held record no longer counts against the queue: three more fit, the fourth is refused and
  // its callback never runs.
  store.waitEntered();  // the writer holds the first record
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(
        committer.submit(makeRecord(kvaid(1), "RecordLogIn", i, kT0), done));
  EXPECT_FALSE(committer.submit(makeRecord(kvaid(1), "RecordLogIn", 4, kT0),
                                [](int) { ADD_FAILURE() << "told"; }));
  store.open();
  committer.stop();
  // stop commits what is queued and calls every callback before returning, so all four have told.
  EXPECT_EQ(told, 4);
  // After stop, submit refuses and never calls the callback; a second stop does nothing.
  EXPECT_FALSE(committer.submit(makeRecord(kvaid(1), "RecordLogIn", 5, kT0),
                                [](int) { ADD_FAILURE() << "told"; }));
  committer.stop();  // again: nothing
}

TEST_P(RecordStoreTest, CommitterTellsEveryRecordOnceInGroups) {
  constexpr int kThreads = 8, kEach = 400;
  std::mutex mutex;
  std::map<std::uint64_t, int> told;  // transaction number: times told
  std::size_t largest = 0;
  {
    GroupCommitter committer(
        store_.get(), {.maxBatch = 64, .maxQueued = 100000, .maxWaitUs = 1000},
        [&](std::size_t records, double, int status, const std::string&) {
          EXPECT_EQ(status, 0);
          std::lock_guard lock(mutex);
          largest = std::max(largest, records);
        });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Transaction numbers t * kEach + i are distinct across threads, so each key in told
          // belongs to one record.
          std::uint64_t tn = t * kEach + i;
          ASSERT_TRUE(committer.submit(
              makeRecord(kvaid(t), "RecordLogIn", tn, kT0 + i),
              [&, tn](int status) {
                EXPECT_EQ(status, 0);
                std::lock_guard lock(mutex);
                ++told[tn];
              }));
        }
      });
    for (std::thread& t : threads) t.join();
  }  // stop()
  ASSERT_EQ(told.size(), std::size_t{kThreads * kEach});
  for (const auto& [tn, times] : told) ASSERT_EQ(times, 1) << tn;
  // At least one batch held more than one record, which is what grouping means here.
  EXPECT_GT(largest, 1u);
  EXPECT_EQ(count("records"), std::to_string(kThreads * kEach));
}

TEST_P(RecordStoreTest, CommitterStopCommitsTheQueue) {
  std::vector<int> statuses;
  std::mutex mutex;
  {
    // A record would wait an hour for company: only the stop ends it.
    GroupCommitter committer(store_.get(),
                             {.maxBatch = 1000, .maxWaitUs = 3600000000});
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(committer.submit(
          makeRecord(kvaid(1), "RecordLogIn", i, kT0), [&](int status) {
            std::lock_guard lock(mutex);
            statuses.push_back(status);
          }));
    committer.stop();
    // Checked right after stop and before the destructor: stop alone must have called every
    // callback.
    EXPECT_EQ(statuses, std::vector<int>(10, 0));
  }
  EXPECT_EQ(count("records"), "10");
}

TEST_P(RecordStoreTest, CommitterTellsEveryRecordOfAFailedBatch) {
  Database::Failure failure = db_->failures().front();
  // Installs the in-transaction failure before any submit, so the one batch fails.
  failure.make();
  std::vector<int> statuses;
  std::vector<int> observed;
  {
    GroupCommitter committer(
        store_.get(), {.maxBatch = 1000, .maxWaitUs = 3600000000},
        [&](std::size_t, double, int status, const std::string& error) {
          observed.push_back(status);
          EXPECT_FALSE(error.empty()) << "a failed transaction without words";
        });
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(committer.submit(makeRecord(kvaid(1), "RecordLogIn", i, kT0),
                                   [&](int s) { statuses.push_back(s); }));
  }
  EXPECT_EQ(statuses, std::vector<int>(5, -1));
  // A single observer call with -1: the five records went in one batch, and each record's own
  // callback got -1.
  EXPECT_EQ(observed, std::vector<int>{-1});
  failure.mend();
  // Nothing of the failed batch remains once the failure is mended.
  EXPECT_EQ(count("records"), "0");
}

TEST(DurationHistogramTest, KeepsSecondsCloseAndFindsTheMedian) {
  struct Bucketed {
    std::int64_t seconds, bucket;
    double value;
  } buckets[] = {{-5, 0, 0}, {0, 0, 0},           {31, 31, 31},
                 {32, 32, 32.5}, {33, 32, 32.5},    {100, 100, 101.5},
                 {103, 100, 101.5}, {1000000, 983040, 983040 + 16383.5}};
  for (const Bucketed& b : buckets) {
    SCOPED_TRACE(b.seconds);
    EXPECT_EQ(store::bucketOf(b.seconds), b.bucket);
    EXPECT_EQ(store::bucketValue(store::bucketOf(b.seconds)), b.value);
  }
  // s grows by about a quarter each step; every bucket value stays within s/32 of the seconds it
  // holds.
  for (std::int64_t s = 32; s < 10000000; s = s * 5 / 4 + 1)
    ASSERT_LE(std::abs(store::bucketValue(store::bucketOf(s)) - s),
              s / 32.0)
        << s;
  struct Median {
    std::vector<std::pair<std::int64_t, std::int64_t>> buckets;
    std::optional<double> median;
  } medians[] = {{{}, std::nullopt},
                 {{{5, 1}}, 5.0},
                 {{{5, 1}, {7, 1}}, 6.0},
                 {{{5, 2}, {9, 1}}, 5.0},
                 {{{1, 1}, {5, 1}, {9, 2}}, 7.0},
                 {{{1, 1}, {100, 3}}, 101.5}};
  for (const Median& m : medians)
    EXPECT_EQ(store::medianOf(m.buckets), m.median);
}

TEST(RecordStoreOpenTest, RefusesWhatIsNotADatabaseFile) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("adir"));
  // An empty target reached through a symbolic link: open must refuse the link, not write through
  // it.
  test::writeFile(dir.file("target.db"), "");
  std::filesystem::create_symlink(dir.file("target.db"), dir.file("link.db"));
  struct Case {
    std::string url, says;
  } cases[] = {
      {"sqlite:" + dir.file("link.db"), "symbolic link"},
      {"sqlite:" + dir.file("adir"), "not a regular file"},
      {"sqlite:", "no file"},
      {"mysql://localhost/x", "neither"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::unique_ptr<RecordStore> store;
    std::string error;
    EXPECT_EQ(RecordStore::open(c.url, &store, &error), -1);
    EXPECT_EQ(store, nullptr);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  // The link's target is still empty, so the refused open wrote nothing through the link.
  EXPECT_EQ(test::readFile(dir.file("target.db")), "");
}

INSTANTIATE_TEST_SUITE_P(Databases, RecordStoreTest,
                         ::testing::Values(Kind::kSqlite, Kind::kPostgres),
                         [](const auto& param) {
                           // Names the instances, so test names end in /Sqlite or /Postgres.
                           return param.param == Kind::kSqlite ? "Sqlite"
                                                              : "Postgres";
                         });

}  // namespace
}  // namespace vorlan::service
