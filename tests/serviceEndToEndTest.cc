// vorlan-service as a program, with the library reporting to it: every
// record the service acknowledges is in its database once, as sent; what it
// cannot store stays in the library's cache and arrives later; hostile
// requests are refused while others are served.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analyticsUtil.h"
#include "postgresFixture.h"
#include "include/vorlan.h"
#include "soap/clientSoap.h"
#include "soap/kestsoap.h"
#include "serviceFixture.h"
#include "testUtil.h"

namespace vorlan {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::Child;
using test::TempDir;
using test::waitUntil;

constexpr char kToken[] = "test-token-4711";

// One row of the records table, as the tests compare it.
struct Row {
  std::string type, user, code, kvaid, transactionId, record;
  long long customerId = 0, productId = 0, clientTime = 0;
  bool cached = false;
};

// The rows of a SQLite database, read with SQLite itself.
std::vector<Row> sqliteRows(const std::string& path) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT type, user_name, code, kvaid, transaction_id, "
                         "record, customer_id, product_id, client_time, cached "
                         "FROM records",
                         -1, &st, nullptr) == SQLITE_OK) {
    auto text = [&](int i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      return t != nullptr ? std::string(reinterpret_cast<const char*>(t))
                          : std::string();
    };
    while (sqlite3_step(st) == SQLITE_ROW) {
      Row r;
      r.type = text(0);
      r.user = text(1);
      r.code = text(2);
      r.kvaid = text(3);
      r.transactionId = text(4);
      r.record = text(5);
      r.customerId = sqlite3_column_int64(st, 6);
      r.productId = sqlite3_column_int64(st, 7);
      r.clientTime = sqlite3_column_int64(st, 8);
      r.cached = sqlite3_column_int64(st, 9) != 0;
      rows.push_back(std::move(r));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// The number of rows of `type` in a SQLite database.
std::size_t sqliteCount(const std::string& path, const std::string& type) {
  std::size_t n = 0;
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
          SQLITE_OK &&
      sqlite3_busy_timeout(db, 5000) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM records WHERE type = ?", -1,
                         &st, nullptr) == SQLITE_OK &&
      sqlite3_bind_text(st, 1, type.c_str(), -1, SQLITE_TRANSIENT) ==
          SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    n = static_cast<std::size_t>(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// The same of a PostgreSQL database, read with libpq.
std::vector<Row> postgresRows(const std::string& url) {
  std::vector<Row> rows;
  std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(url.c_str()),
                                                 &PQfinish);
  std::unique_ptr<PGresult, decltype(&PQclear)> r(
      PQexec(c.get(),
             "SELECT type, user_name, code, kvaid, transaction_id, record, "
             "customer_id, product_id, client_time, cached FROM records"),
      &PQclear);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return rows;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    auto text = [&](int f) { return std::string(PQgetvalue(r.get(), i, f)); };
    Row row;
    row.type = text(0);
    row.user = text(1);
    row.code = text(2);
    row.kvaid = text(3);
    row.transactionId = text(4);
    row.record = text(5);
    row.customerId = std::atoll(text(6).c_str());
    row.productId = std::atoll(text(7).c_str());
    row.clientTime = std::atoll(text(8).c_str());
    row.cached = text(9) == "t";
    rows.push_back(std::move(row));
  }
  return rows;
}

std::size_t postgresCount(const std::string& url, const std::string& type) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(url.c_str()),
                                                 &PQfinish);
  const char* values[] = {type.c_str()};
  std::unique_ptr<PGresult, decltype(&PQclear)> r(
      PQexecParams(c.get(), "SELECT count(*) FROM records WHERE type = $1", 1,
                   nullptr, values, nullptr, nullptr, 0),
      &PQclear);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1)
    return 0;
  return static_cast<std::size_t>(std::atoll(PQgetvalue(r.get(), 0, 0)));
}

// vorlan-service run as a program in a directory of its own, on a free
// loopback port; stopped with SIGTERM.
class ServiceProgram {
 public:
  ServiceProgram(const TempDir& dir, const std::string& database,
                 std::vector<std::string> extra = {}, int port = 0) {
    std::vector<std::string> argv = {
        VORLAN_SERVICE_BIN, "--listen", "127.0.0.1:" + std::to_string(port),
        "--db",             database,   "--token",
        kToken,             "--token-file", dir.file("token")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(argv);
    std::istringstream line(child_->nextLine());
    std::string word, host;
    line >> word >> host >> port_;
    if (word != "listening") port_ = 0;
  }
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  Child& child() { return *child_; }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// A GET or POST with libcurl; the status, and the body in *body.
long fetch(const std::string& url, std::string* body,
           const std::vector<std::string>& headers = {},
           const std::string* post = nullptr) {
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  body->clear();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  if (post != nullptr) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(post->size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION,
      +[](char* d, std::size_t s, std::size_t n, void* out) {
        static_cast<std::string*>(out)->append(d, s * n);
        return s * n;
      });
  long code = 0;
  if (curl_easy_perform(c) == CURLE_OK)
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return code;
}

// A record as the library writes it, of `type`, with a transaction of its
// own.
std::string recordText(const std::string& type, unsigned transaction,
                       const std::string& extra = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<vorlanserver type=\"" + type + "\">\n"
         "  <transactionid>" + std::to_string(transaction) +
         "_1765670000000000</transactionid>\n"
         "  <computerid3>KESTNA</computerid3>\n"
         "  <kvaid>0123456789abcdef0123456789abcdef</kvaid>\n"
         "  <clientdate>1765670000</clientdate>\n"
         "  <virtualMachine>KESTNA</virtualMachine>\n"
         "  <username>u</username>\n"
         "  <ClientHostname>KESTNA</ClientHostname>\n"
         "  <password>KESTNA</password>\n"
         "  <productid>00345</productid>\n"
         "  <customerid>12</customerid>\n"
         "  <computerid1>one</computerid1>\n"
         "  <computerid2>two</computerid2>\n"
         "  <computerid>three</computerid>\n"
         "  <licensecode>KESTNA</licensecode>\n"
         "  <kestversion>4.0.0.29</kestversion>\n"
         "  <location>\n    <country>KESTNA</country>\n"
         "    <countryid>KESTNA</countryid>\n    <region>KESTNA</region>\n"
         "    <city>KESTNA</city>\n    <zipcode>KESTNA</zipcode>\n"
         "  </location>\n" + extra + "</vorlanserver>\n";
}

// A client of the library's own SOAP layer, for exchanges the tests make
// one by one.
class Exchanger {
 public:
  explicit Exchanger(int port) {
    SoapEndpoint e;
    e.host = "127.0.0.1";
    e.suffix = ":" + std::to_string(port);
    e.customerId = 12;
    e.productId = 345;
    e.connectTimeoutMs = 5000;
    e.transferTimeoutMs = 20000;
    createSoapClient(e, &client_, nullptr);
  }
  ~Exchanger() { freeSoapClient(client_); }
  int send(const std::string& operation, const std::string& record) {
    return soapExchange(*client_, operation.c_str(),
                        record.empty() ? nullptr : record.c_str(), nullptr,
                        nullptr);
  }

 private:
  SoapClient* client_ = nullptr;
};

// The request the library posts for `operation`: its headers and envelope.
struct WireRequest {
  std::vector<std::string> headers;
  std::string body;
};
WireRequest wireRequest(const std::string& operation, const char* record) {
  WireRequest w;
  w.headers = {"User-Agent: KestavornKVA/4.0.0.29", "Connection: close",
               std::string("Content-Type: application/soap+xml; "
                           "charset=utf-8; action=\"") +
                   kServiceNamespace + "/" + operation + "\"",
               "Expect:"};
  std::string id;
  makeLibraryId(12, 345, &id);
  buildSoapEnvelope(1, &w.body, "KestavornKVA/4.0.0.29", id.c_str(), 0,
                    operation.c_str(), record, nullptr);
  return w;
}

// The value of an unlabelled or labelled counter line of /metrics.
long long metric(const std::string& text, const std::string& name) {
  std::size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::atoll(text.c_str() + at + name.size() + 2);
}

enum class Database { kSqlite, kPostgres };

class ServiceEndToEnd : public ::testing::Test {
 protected:
  void TearDown() override { KestLibClose(); }

  // One PostgreSQL server for every test of the program, each test a
  // database of its own on it.
  static test::PostgresServer* postgresServer() {
    static test::PostgresServer* server = new test::PostgresServer();
    return server;
  }
  static void TearDownTestSuite() {
    // Stopped once the tests are done; the object is left to the exit.
    if (postgresServer()->ok()) postgresServer()->stop();
  }
  // Chooses the database of the test; SQLite unless told.
  void useDatabase(Database kind) {
    kind_ = kind;
    if (kind == Database::kPostgres) {
      if (test::PostgresServer::binDir().empty())
        GTEST_SKIP() << "PostgreSQL is not installed";
      ASSERT_TRUE(postgresServer()->ok());
      postgresUrl_ = postgresServer()->createDatabase();
    }
  }

  std::string database() const {
    return kind_ == Database::kSqlite ? "sqlite:" + dir_.file("records.db")
                                      : postgresUrl_;
  }
  std::vector<Row> rows() const {
    return kind_ == Database::kSqlite ? sqliteRows(dir_.file("records.db"))
                                      : postgresRows(postgresUrl_);
  }
  std::size_t count(const std::string& type) const {
    return kind_ == Database::kSqlite
               ? sqliteCount(dir_.file("records.db"), type)
               : postgresCount(postgresUrl_, type);
  }

  void startService(std::vector<std::string> extra = {}, int port = 0) {
    service_ = std::make_unique<ServiceProgram>(dir_, database(), extra, port);
    ASSERT_TRUE(service_->ok());
  }
  void openLibrary(const std::string& extra = "") {
    const std::string doc = "<p><KVAEnabled>1</KVAEnabled><WorkDir>" +
                            dir_.file("work") +
                            "</WorkDir><DaemonIP>127.0.0.1</DaemonIP>"
                            "<DaemonPort>" +
                            std::to_string(service_->port()) + "</DaemonPort>" +
                            extra + "</p>";
    ASSERT_STATUS(KestLibOpen(doc.c_str()), KEST_OK);
  }
  // Waits until the database holds `n` rows of `type`.
  bool waitForRows(std::size_t n, const std::string& type,
                   seconds limit = seconds(120)) {
    return waitUntil(
        [&] {
          std::this_thread::sleep_for(milliseconds(50));
          return count(type) >= n;
        },
        limit);
  }

  static std::string libraryStatistics() {
    char* stats = nullptr;
    if (KVAGetStats(&stats) != KEST_OK) return "no statistics";
    std::string text = stats;
    KVAFree(stats);
    return text;
  }

  // `threads` threads report `events` feature starts each; the feature
  // codes of the calls the library took, sorted.
  static std::vector<std::string> burst(int threads, int events) {
    std::vector<std::vector<std::string>> taken(threads);
    std::vector<std::thread> reporters;
    for (int t = 0; t < threads; ++t)
      reporters.emplace_back([&, t] {
        for (int i = 0; i < events; ++i) {
          std::string feature = std::to_string(t) + "-" + std::to_string(i);
          unsigned int transaction = 0;
          if (KVAFeatureStart("u", feature.c_str(), nullptr, &transaction) ==
              KEST_OK)
            taken[t].push_back(feature);
        }
      });
    for (auto& r : reporters) r.join();
    std::vector<std::string> all;
    for (auto& t : taken) all.insert(all.end(), t.begin(), t.end());
    std::sort(all.begin(), all.end());
    return all;
  }

  // The database holds each of `accepted`'s feature starts once, as sent.
  void expectStoredOnce(const std::vector<std::string>& accepted) {
    std::vector<std::string> stored;
    for (const Row& r : rows()) {
      if (r.type != "RecordFeatureStart") continue;
      stored.push_back(r.code);
      std::vector<test::RecordChild> c = test::children(r.record);
      EXPECT_EQ(test::childText(c, "featurecode"), r.code);
      EXPECT_EQ(r.user, "u");
      EXPECT_EQ(r.cached, r.record.find("<cacheloc>") != std::string::npos);
    }
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(std::adjacent_find(stored.begin(), stored.end()), stored.end())
        << "a record was stored twice";
    EXPECT_TRUE(stored == accepted)
        << stored.size() << " stored, " << accepted.size() << " accepted";
  }

  TempDir dir_;
  std::unique_ptr<ServiceProgram> service_;
  Database kind_ = Database::kSqlite;
  std::string postgresUrl_;
};

// The tests that hold for either database.
class ServiceOnEachDatabase : public ServiceEndToEnd,
                              public ::testing::WithParamInterface<Database> {
 protected:
  void SetUp() override { useDatabase(GetParam()); }
};

// The example program reports its eight events to the service: each is
// stored once, with the fields the library sent.
TEST_P(ServiceOnEachDatabase, TheExamplesEventsAreStoredAsSent) {
  startService();
  Child example({VORLAN_EXAMPLE_BIN, dir_.file("work"), "127.0.0.1",
                 std::to_string(service_->port())});
  while (!example.nextLine().empty()) {
  }
  const int status = example.end(0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<Row> got = rows();
  std::multiset<std::string> types;
  for (const Row& r : got) types.insert(r.type);
  EXPECT_EQ(types, (std::multiset<std::string>{
                       "RecordFeatureStart", "RecordFeatureStart",
                       "RecordFeatureEnd", "RecordFeatureEnd", "RecordLogIn",
                       "RecordLogOut", "RecordException", "RecordSystemInfo"}));
  std::set<std::string> kvaids;
  for (const Row& r : got) {
    kvaids.insert(r.kvaid);
    EXPECT_EQ(r.customerId, 12);
    EXPECT_EQ(r.productId, 345);
    EXPECT_EQ(r.cached, r.record.find("<cacheloc>") != std::string::npos);
    std::vector<test::RecordChild> c = test::children(r.record);
    EXPECT_EQ(test::childText(c, "transactionid"), r.transactionId);
    EXPECT_EQ(test::childText(c, "username"), r.user);
    EXPECT_EQ(std::to_string(r.clientTime), test::childText(c, "clientdate"));
    if (r.type == "RecordException") {
      EXPECT_EQ(r.code, "E1001");
    } else if (r.type == "RecordFeatureStart" ||
               r.type == "RecordFeatureEnd") {
      EXPECT_TRUE(r.code == "APPLICATION" || r.code == "Export") << r.code;
    }
  }
  EXPECT_EQ(kvaids.size(), 1u);
}

// Eight application threads report at once, far more than the library's
// waiting jobs hold: every record the library took is stored once.
TEST_P(ServiceOnEachDatabase, EveryRecordOfAnEightThreadBurstIsStoredOnce) {
  // 16 000 records: several times what the library's waiting jobs hold,
  // so that most go through its cache; fewer where the sanitizer builds ask.
  const char* n = std::getenv("VORLAN_TEST_EVENTS");
  const int events = std::min(n != nullptr ? std::atoi(n) : 2000, 2000);
  startService();
  openLibrary();
  std::vector<std::string> accepted = burst(8, events);
  ASSERT_TRUE(waitForRows(accepted.size(), "RecordFeatureStart",
                          seconds(600)));
  expectStoredOnce(accepted);
}

// The service killed in the middle of a burst, and started again on its
// port: a record it had acknowledged is not lost (it was committed first),
// one it had not is still in the library's cache and comes with the
// resend, and a record committed whose answer was lost is kept once.
TEST_F(ServiceEndToEnd, AServiceKilledMidBurstLosesNothingItAcknowledged) {
  startService();
  const int port = service_->port();
  openLibrary();
  std::vector<std::string> accepted;
  std::thread reporters([&] { accepted = burst(4, 1500); });
  ASSERT_TRUE(waitForRows(500, "RecordFeatureStart"));
  service_->child().end(SIGKILL);
  reporters.join();
  startService({}, port);
  // Whatever the library could not deliver waits in its cache; ask for it
  // until everything is there.
  ASSERT_TRUE(waitUntil(
      [&] {
        unsigned int t = 0;
        KVASendCache(nullptr, &t);
        std::this_thread::sleep_for(milliseconds(300));
        return count("RecordFeatureStart") >= accepted.size();
      },
      seconds(300)))
      << count("RecordFeatureStart") << " of "
      << accepted.size() << " stored; the library: " << libraryStatistics();
  expectStoredOnce(accepted);
}

// The database stops taking records while the library reports: PostgreSQL
// made read-only, SQLite's file locked by another process. The service
// answers a failing returnvalue, the library keeps the records in its
// cache, and once the database takes records again the resend stores each
// of them once.
TEST_P(ServiceOnEachDatabase, RecordsTheDatabaseRefusedComeWithTheResend) {
  startService();
  openLibrary();
  auto report = [](const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) {
      unsigned int t = 0;
      ASSERT_STATUS(
          KVAFeatureStart("u", (prefix + std::to_string(i)).c_str(), nullptr,
                          &t),
          KEST_OK);
    }
  };
  report("before-", 20);
  ASSERT_TRUE(waitForRows(20, "RecordFeatureStart"));

  std::unique_ptr<Child> locker;
  // postgresql:///NAME?host=...
  const std::string name =
      postgresUrl_.empty()
          ? ""
          : postgresUrl_.substr(14, postgresUrl_.find('?') - 14);
  if (GetParam() == Database::kSqlite) {
    locker = std::make_unique<Child>(std::vector<std::string>{
        "python3", "-c",
        "import sqlite3, sys, time\n"
        "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "db.execute('BEGIN EXCLUSIVE')\n"
        "print('locked', flush=True)\n"
        "time.sleep(3600)\n",
        dir_.file("records.db")});
    ASSERT_EQ(locker->nextLine(), "locked\n");
  } else {
    ASSERT_EQ(test::PostgresServer::exec(
                  postgresServer()->url(),
                  "ALTER DATABASE " + name +
                      " SET default_transaction_read_only = on; SELECT "
                      "pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                      "datname = '" + name + "'"),
              "");
  }
  report("during-", 30);
  // Each of them was answered "not stored" and went to the cache.
  std::string metrics;
  ASSERT_TRUE(waitUntil(
      [&] {
        fetch(service_->url("/metrics"), &metrics);
        return metric(metrics, "vorlan_requests_total{operation="
                               "\"RecordFeatureStart\",outcome="
                               "\"not_stored\"}") >= 30;
      },
      seconds(120)))
      << metrics;
  EXPECT_EQ(count("RecordFeatureStart"), 20u);

  if (locker) {
    locker->stop();
  } else {
    ASSERT_EQ(test::PostgresServer::exec(
                  postgresServer()->url(),
                  "ALTER DATABASE " + name +
                      " SET default_transaction_read_only = off; SELECT "
                      "pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                      "datname = '" + name + "'"),
              "");
  }
  report("after-", 10);
  ASSERT_TRUE(waitUntil(
      [&] {
        unsigned int t = 0;
        KVASendCache(nullptr, &t);
        std::this_thread::sleep_for(milliseconds(300));
        return count("RecordFeatureStart") >= 60;
      },
      seconds(120)))
      << count("RecordFeatureStart") << " of 60 stored";
  std::vector<std::string> expected;
  for (const char* prefix : {"before-", "during-", "after-"})
    for (int i = 0; i < (prefix[0] == 'd' ? 30 : prefix[0] == 'b' ? 20 : 10);
         ++i)
      expected.push_back(prefix + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  expectStoredOnce(expected);
}

// Two service instances behind nginx share one PostgreSQL database; eight
// library processes report through nginx: every record is stored once, and
// both instances took records.
TEST_F(ServiceEndToEnd, TwoInstancesBehindNginxShareOnePostgres) {
  useDatabase(Database::kPostgres);
  ServiceProgram first(dir_, postgresUrl_);
  TempDir otherDir;
  ServiceProgram second(otherDir, postgresUrl_);
  ASSERT_TRUE(first.ok() && second.ok());
  const int port = test::freePort();
  const std::string temp = dir_.path() + "/nginx-";
  test::writeFile(
      dir_.file("nginx.conf"),
      "daemon off;\nmaster_process off;\npid " + temp + "pid;\nerror_log " +
          temp + "error.log;\nevents { worker_connections 1024; }\nhttp {\n"
          "  access_log off;\n  client_body_temp_path " + temp +
          "body;\n  proxy_temp_path " + temp + "proxy;\n  fastcgi_temp_path " +
          temp + "fastcgi;\n  uwsgi_temp_path " + temp +
          "uwsgi;\n  scgi_temp_path " + temp +
          "scgi;\n  upstream services {\n    server 127.0.0.1:" +
          std::to_string(first.port()) + ";\n    server 127.0.0.1:" +
          std::to_string(second.port()) +
          ";\n  }\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
          ";\n    client_max_body_size 9m;\n    location / {\n"
          "      proxy_pass http://services;\n      proxy_http_version 1.1;\n"
          "      proxy_set_header Connection \"\";\n"
          "      proxy_set_header X-Forwarded-For "
          "$proxy_add_x_forwarded_for;\n    }\n  }\n}\n");
  Child nginx({"/usr/sbin/nginx", "-e", temp + "error.log", "-p", dir_.path(),
               "-c", dir_.file("nginx.conf")});
  ASSERT_TRUE(test::waitAccepting(port));

  constexpr int kProcesses = 8, kEvents = 500;
  std::vector<std::unique_ptr<Child>> reporters;
  for (int p = 0; p < kProcesses; ++p)
    reporters.push_back(std::make_unique<Child>(std::vector<std::string>{
        VORLAN_SERVICE_REPORTER, dir_.file("work-" + std::to_string(p)),
        "127.0.0.1", std::to_string(port), std::to_string(kEvents),
        "p" + std::to_string(p)}));
  std::vector<std::string> accepted;
  for (auto& r : reporters) {
    for (std::string line = r->nextLine(); !line.empty();
         line = r->nextLine()) {
      line.pop_back();
      if (line.rfind("done ", 0) == 0) break;
      accepted.push_back(line);
    }
    const int status = r->end(0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(accepted.size(), std::size_t{kProcesses * kEvents});
  std::sort(accepted.begin(), accepted.end());
  ASSERT_TRUE(waitForRows(accepted.size(), "RecordFeatureStart"))
      << count("RecordFeatureStart") << " of " << accepted.size();
  expectStoredOnce(accepted);
  for (ServiceProgram* instance : {&first, &second}) {
    std::string metrics;
    ASSERT_EQ(fetch(instance->url("/metrics"), &metrics), 200);
    EXPECT_GT(metric(metrics, "vorlan_records_stored_total"), 0)
        << "an instance took no record";
    EXPECT_EQ(metric(metrics,
                     "vorlan_refused_requests_total{reason=\"invalid\"}"),
              0);
  }
}

// Over HTTPS with the service's certificate trusted by the library.
TEST_F(ServiceEndToEnd, RecordsArriveOverHttps) {
  test::Certificate cert(dir_);
  ASSERT_TRUE(cert.ok());
  startService({"--cert", cert.cert(), "--key", cert.key()});
  openLibrary("<HTTPSEnabled>1</HTTPSEnabled><HTTPSCAFile>" + cert.cert() +
              "</HTTPSCAFile>");
  std::vector<std::string> accepted = burst(2, 20);
  ASSERT_TRUE(waitForRows(accepted.size(), "RecordFeatureStart"));
  expectStoredOnce(accepted);
  // Plain HTTP finds no service there.
  std::string body;
  EXPECT_NE(fetch(service_->url("/healthz"), &body), 200);
}

// With a GeoIP database the location reply names the client's country, and
// the records carry it.
TEST_F(ServiceEndToEnd, TheCountryComesFromTheGeoIPDatabase) {
  // A database in MaxMind's format that places 127.0.0.0/8 in the
  // Netherlands, written with Debian's MaxMind::DB::Writer.
  const std::string database = dir_.file("country.mmdb");
  const int written = std::system(
      ("perl -MMaxMind::DB::Writer::Tree -e '"
       "my $t = MaxMind::DB::Writer::Tree->new(ip_version => 6,"
       " record_size => 24, database_type => q(Test-Country),"
       " languages => [q(en)], description => {en => q(test)},"
       " remove_reserved_networks => 0, alias_ipv6_to_ipv4 => 1,"
       " map_key_type_callback => sub { {country => q(map), iso_code =>"
       " q(utf8_string), names => q(map), en => q(utf8_string)}->{$_[0]} });"
       " $t->insert_network(q(127.0.0.0/8), {country => {iso_code => q(NL),"
       " names => {en => q(Netherlands)}}});"
       " open my $f, q(>:raw), $ARGV[0] or die; $t->write_tree($f);' " +
       database + " 2>/dev/null")
          .c_str());
  if (written != 0) GTEST_SKIP() << "MaxMind::DB::Writer is not installed";
  startService({"--geoip", database});
  openLibrary();
  // A record carries the location known when it is made.
  ASSERT_TRUE(waitUntil([] { return test::statistic("LocationInfo") == "1"; }));
  unsigned int t = 0;
  ASSERT_STATUS(KVALogin("u", nullptr, &t), KEST_OK);
  ASSERT_TRUE(waitForRows(1, "RecordLogIn"));
  const std::vector<Row> got = rows();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].record.find("<country>Netherlands</country>"),
            std::string::npos)
      << got[0].record;
  EXPECT_NE(got[0].record.find("<countryid>NL</countryid>"), std::string::npos)
      << got[0].record;
}

// Requests no library sends are refused with a Fault, one by one, and the
// service goes on serving: past the size bound, nested past the depth
// bound, with entities, with a payload that does not decipher, not XML at
// all; and slow senders holding connections open meanwhile.
TEST_F(ServiceEndToEnd, HostileRequestsAreRefusedAndOthersServed) {
  startService({"--idle-seconds", "3"});
  const std::string record = recordText("RecordLogIn", 1);
  const WireRequest good = wireRequest("RecordLogIn", record.c_str());
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string body = good.body;
    const std::size_t at = body.find(from);
    return at == std::string::npos ? std::string()
                                   : body.replace(at, from.size(), to);
  };
  const std::string xmlData = good.body.substr(
      good.body.find("<![CDATA[") + 9,
      good.body.find("]]>") - good.body.find("<![CDATA[") - 9);
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  const struct {
    const char* what;
    std::string body;
    long status;
  } cases[] = {
      {"larger than the bound", std::string(9u << 20, ' '), 413},
      {"nested deeper than the bound",
       replaced("<SOAP-ENV:Body>", "<SOAP-ENV:Body>" + deep), 400},
      {"with a document type and entities",
       replaced("?>", "?><!DOCTYPE a [<!ENTITY b \"bbbbbbbbbb\"><!ENTITY c "
                      "\"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"),
       400},
      {"whose payload does not decipher", replaced(xmlData, "zz"), 400},
      {"whose payload is cut short",
       replaced(xmlData, xmlData.substr(0, xmlData.size() - 2)), 400},
      {"not XML", "\x01\x02 this is not XML", 400},
      {"empty", "", 400},
  };
  // Slow senders: each starts a request and sends no more of it.
  std::vector<int> slow;
  for (int i = 0; i < 20; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(service_->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const char start[] = "POST / HTTP/1.1\r\nHost: x\r\nContent-Le";
    ASSERT_GT(send(s, start, sizeof start - 1, MSG_NOSIGNAL), 0);
    slow.push_back(s);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.body.empty() && std::string(c.what) != "empty");
    std::string reply;
    EXPECT_EQ(fetch(service_->url("/"), &reply, good.headers, &c.body),
              c.status);
    EXPECT_NE(reply.find(":Fault"), std::string::npos) << reply.substr(0, 300);
  }
  Exchanger exchanger(service_->port());
  EXPECT_EQ(exchanger.send("RecordLogIn", record), 0);
  // A quiet connection is closed once it has been idle long enough.
  char byte = 0;
  EXPECT_EQ(recv(slow.front(), &byte, 1, 0), 0);
  for (int s : slow) close(s);
  std::string metrics;
  ASSERT_EQ(fetch(service_->url("/metrics"), &metrics), 200);
  EXPECT_EQ(metric(metrics, "vorlan_refused_requests_total{reason=\"invalid\"}"),
            6);
  EXPECT_EQ(
      metric(metrics, "vorlan_refused_requests_total{reason=\"too_large\"}"),
      1);
  EXPECT_EQ(metric(metrics, "vorlan_records_stored_total"), 1);
  EXPECT_EQ(rows().size(), 1u);
}

// SIGTERM while records arrive: the service stops taking connections,
// answers and commits what it took, and exits 0; every record it
// acknowledged is in the database.
TEST_F(ServiceEndToEnd, SigtermAnswersWhatWasTakenAndCommitsIt) {
  startService();
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::vector<unsigned>> acknowledged(4);
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      Exchanger exchanger(service_->port());
      for (unsigned i = 0; !stop; ++i) {
        const unsigned transaction = t * 1000000 + i;
        const int rc = exchanger.send(
            "RecordLogIn", recordText("RecordLogIn", transaction));
        if (rc == 0) acknowledged[t].push_back(transaction);
        ++sent;
        if (rc == KEST_E_NET_CONNECT) break;
      }
    });
  ASSERT_TRUE(waitUntil([&] { return sent >= 200; }));
  const int status = service_->child().end(SIGTERM);
  stop = true;
  for (auto& s : senders) s.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::set<std::string> stored;
  for (const Row& r : rows()) stored.insert(r.transactionId);
  std::size_t total = 0;
  for (const auto& a : acknowledged)
    for (unsigned transaction : a) {
      ++total;
      EXPECT_TRUE(stored.count(std::to_string(transaction) +
                               "_1765670000000000"))
          << transaction << " was acknowledged but is not stored";
    }
  EXPECT_GE(total, 150u);
}

// The dashboard's data needs the token; health and counters do not.
TEST_F(ServiceEndToEnd, TheApiNeedsTheToken) {
  startService();
  std::string body;
  const struct {
    std::vector<std::string> headers;
    std::string query;
    long status;
  } cases[] = {
      {{}, "", 401},
      {{"Authorization: Bearer wrong"}, "", 401},
      {{}, "?token=wrong", 401},
      {{"Authorization: Bearer test-token-471"}, "", 401},
      {{"Authorization: Basic dGVzdC10b2tlbi00NzEx"}, "", 401},
      {{"Authorization: Bearer test-token-4711"}, "", 200},
      {{}, "?token=test-token-4711", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + (c.headers.empty() ? "" : c.headers[0]));
    EXPECT_EQ(fetch(service_->url("/api/products" + c.query), &body,
                    c.headers),
              c.status)
        << body;
  }
  EXPECT_EQ(fetch(service_->url("/healthz"), &body), 200);
  EXPECT_EQ(body, "ok\n");
  EXPECT_EQ(fetch(service_->url("/metrics"), &body), 200);
  EXPECT_EQ(metric(body, "vorlan_refused_requests_total{reason=\"unauthorized\"}"),
            5);
}

INSTANTIATE_TEST_SUITE_P(Databases, ServiceOnEachDatabase,
                         ::testing::Values(Database::kSqlite,
                                           Database::kPostgres),
                         [](const auto& test) {
                           return test.param == Database::kSqlite
                                      ? "Sqlite"
                                      : "Postgres";
                         });

}  // namespace
}  // namespace vorlan
