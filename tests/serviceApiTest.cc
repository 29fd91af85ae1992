// The dashboard's JSON API over a fake record store that answers known
// figures and keeps what it was asked, and the dashboard's files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "service/api.h"

namespace vorlan::service {
namespace {

using nlohmann::json;

// Day number passed as "today" to answerApi in most tests. It counts days since the epoch, like
// the std::chrono count at 180, and fixing it lets each case name the exact days the default range
// should cover.
constexpr std::int64_t kToday = 20801;  // 2026-12-14

// RecordStore whose answers come from its public fields and which records every request it gets,
// so a test can check both what answerApi returned and what it asked the store.
class FakeStore : public RecordStore {
 public:
  // none answers normally, status makes a call return -1 with an error text, and exception makes
  // it throw; healthy() is true only for none.
  enum class Fault { none, status, exception };

  int insert(std::span<const StoredRecord* const>, std::string*) override {
    return -1;
  }
  int query(const DashboardQuery& q, DashboardData* out,
            std::string* error) override {
    // The query is recorded before the fault check, so a failing call still appears in asked; the
    // bad-request and not-found tests rely on asked staying empty when answerApi refuses first.
    asked.push_back(q);
    if (int rc = failure(error); rc != 0) return rc;
    *out = data;
    return 0;
  }
  int products(std::vector<ProductSummary>* out, std::string* error) override {
    // Counted even when the call then fails; OtherPathsAreNotFound checks it stays 0.
    ++productsAsked;
    if (int rc = failure(error); rc != 0) return rc;
    *out = summaries;
    return 0;
  }
  bool healthy() override { return fault == Fault::none; }

  // Copied whole into the caller's DashboardData on each successful query.
  DashboardData data;
  std::vector<ProductSummary> summaries;
  Fault fault = Fault::none;
  std::vector<DashboardQuery> asked;
  int productsAsked = 0;

 private:
  // Returns 0 only for Fault::none; the texts thrown or written here are the ones
  // AFailingStoreIsUnavailableWithoutItsText checks never reach the answer body.
  int failure(std::string* error) {
    if (fault == Fault::exception)
      throw std::runtime_error("connection to secret.db.internal lost");
    if (fault == Fault::status) {
      *error = "FATAL: password authentication failed for user \"vorlan\"";
      return -1;
    }
    return 0;
  }
};

// The map is captured by value, so the callable outlives the temporary map given to arguments().
// An absent name yields nullopt while a present empty value yields "", and the bad-request cases
// keep these two apart.
QueryArgument arguments(std::map<std::string, std::string> given) {
  return [given](std::string_view name) -> std::optional<std::string> {
    auto it = given.find(std::string(name));
    if (it == given.end()) return std::nullopt;
    return it->second;
  };
}

// Compares names exactly, case included, and returns the first match; a missing header gives "",
// so an equality check fails instead of throwing.
std::string header(const HttpAnswer& answer, std::string_view name) {
  for (const auto& [n, value] : answer.headers)
    if (n == name) return value;
  return "";
}

// Every API answer is JSON that no cache keeps.
json jsonOf(const HttpAnswer& answer) {
  EXPECT_EQ(answer.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(header(answer, "Cache-Control"), "no-store");
  // json::parse throws on a malformed body, which fails the calling test.
  return json::parse(answer.body);
}

TEST(ServiceApi, ProductsAreListedWithTheirDays) {
  FakeStore store;
  // Fields in the order productId, customerId, records, firstDay, lastDay, as the expected JSON
  // shows; the second entry puts days 0 and 2932896 at the ends to check their formatting.
  store.summaries = {{17, 4711, 8, 19723, 19782}, {99999, 1, 1, 0, 2932896}};
  HttpAnswer answer = answerApi(store, "/api/products", arguments({}), kToday);
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(jsonOf(answer), json::parse(R"([
    {"productId": 17, "customerId": 4711, "records": 8,
     "firstDay": "2024-01-01", "lastDay": "2024-02-29"},
    {"productId": 99999, "customerId": 1, "records": 1,
     "firstDay": "1970-01-01", "lastDay": "9999-12-31"}])"));

  // With no products the answer must be an empty JSON array, not null or an object.
  store.summaries.clear();
  answer = answerApi(store, "/api/products", arguments({}), kToday);
  EXPECT_EQ(jsonOf(answer), json::array());
}

TEST(ServiceApi, UsageCarriesEveryFigureOfTheStore) {
  FakeStore store;
  store.data.recordsPerDay = {{19723, "RecordAppStart", 3},
                              {19723, "RecordFeatureStart", 2},
                              {19724, "RecordAppStart", 1}};
  store.data.installationsPerDay = {{19723, 2}, {19724, 1}};
  // The second feature has no median, which must come out as JSON null, and its code holds quotes
  // that must be escaped.
  store.data.topFeatures = {{"Export", 2, 1.5}, {"Print \"x\"", 1, {}}};
  store.data.exceptions = {{"E1001", 4}};
  store.data.versions = {{"2.1", 2}};
  store.data.operatingSystems = {{"Linux", 2}, {"Debian GNU/Linux 12", 1}};
  store.data.records = 6;
  store.data.cachedRecords = 2;
  // maxLateSeconds is left unset and is expected as null, so every unset optional figure is
  // written rather than dropped.
  store.data.medianLateSeconds = 12.5;

  HttpAnswer answer = answerApi(
      store, "/api/usage",
      arguments(
          {{"product", "17"}, {"from", "2024-01-01"}, {"to", "2024-01-31"}}),
      kToday);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(jsonOf(answer), json::parse(R"({
    "productId": 17, "from": "2024-01-01", "to": "2024-01-31",
    "recordsPerDay": [
      {"day": "2024-01-01", "type": "RecordAppStart", "count": 3},
      {"day": "2024-01-01", "type": "RecordFeatureStart", "count": 2},
      {"day": "2024-01-02", "type": "RecordAppStart", "count": 1}],
    "installationsPerDay": [{"day": "2024-01-01", "value": 2},
                            {"day": "2024-01-02", "value": 1}],
    "topFeatures": [{"code": "Export", "uses": 2, "medianSeconds": 1.5},
                    {"code": "Print \"x\"", "uses": 1, "medianSeconds": null}],
    "exceptions": [{"name": "E1001", "count": 4}],
    "versions": [{"name": "2.1", "count": 2}],
    "operatingSystems": [{"name": "Linux", "count": 2},
                         {"name": "Debian GNU/Linux 12", "count": 1}],
    "records": 6, "cachedRecords": 2,
    "medianLateSeconds": 12.5, "maxLateSeconds": null})"));
  ASSERT_EQ(store.asked.size(), 1u);
  EXPECT_EQ(store.asked[0].productId, 17u);
  EXPECT_EQ(store.asked[0].fromDay, 19723);
  // 19723 to 19753 spans 31 days with both ends included, matching the month asked for.
  EXPECT_EQ(store.asked[0].toDay, 19753);
}

TEST(ServiceApi, TheRangeAskedOfTheStore) {
  // Without "to" the range ends today; without "from" it starts 29 days before "to", giving 30
  // days. Leading zeros in the product are accepted, and days before the epoch map to negative
  // numbers, such as -1.
  struct Case {
    std::map<std::string, std::string> arguments;
    std::int64_t fromDay, toDay;
  } cases[] = {
      // The last 30 days up to today.
      {{{"product", "1"}}, kToday - 29, kToday},
      {{{"product", "1"}, {"to", "2024-02-29"}}, 19782 - 29, 19782},
      {{{"product", "1"}, {"from", "2026-12-01"}}, 20788, kToday},
      {{{"product", "1"}, {"from", "2024-01-01"}, {"to", "2024-01-01"}},
       19723,
       19723},
      // The longest range there is, both ends included.
      {{{"product", "00042"}, {"from", "2024-01-01"}, {"to", "2034-01-07"}},
       19723,
       19723 + kMaxRangeDays - 1},
      {{{"product", "99999"}, {"from", "1969-12-31"}, {"to", "1970-01-01"}},
       -1,
       0},
  };
  for (const Case& c : cases) {
    // A new store per case, so asked holds only this case's query.
    FakeStore store;
    HttpAnswer answer =
        answerApi(store, "/api/usage", arguments(c.arguments), kToday);
    ASSERT_EQ(answer.status, 200) << answer.body;
    ASSERT_EQ(store.asked.size(), 1u);
    EXPECT_EQ(store.asked[0].fromDay, c.fromDay) << answer.body;
    EXPECT_EQ(store.asked[0].toDay, c.toDay) << answer.body;
    json body = jsonOf(answer);
    // The answer echoes the range it used as formatDay text, defaults included.
    EXPECT_EQ(body["from"], formatDay(c.fromDay));
    EXPECT_EQ(body["to"], formatDay(c.toDay));
  }
}

TEST(ServiceApi, TodayIsTheClocksDayInUtc) {
  using namespace std::chrono;
  auto day = [] {
    // Whole days since the epoch on the system clock, which is the UTC day.
    return floor<days>(system_clock::now()).time_since_epoch().count();
  };
  FakeStore store;
  // Reading the clock before and after lets the call cross midnight; toDay only has to lie between
  // the two readings.
  std::int64_t before = day();
  HttpAnswer answer =
      answerApi(store, "/api/usage", arguments({{"product", "1"}}));
  std::int64_t after = day();
  ASSERT_EQ(answer.status, 200);
  ASSERT_EQ(store.asked.size(), 1u);
  EXPECT_GE(store.asked[0].toDay, before);
  EXPECT_LE(store.asked[0].toDay, after);
  // Only the width of the default range is checked, since the exact day depends on the clock.
  EXPECT_EQ(store.asked[0].toDay - store.asked[0].fromDay,
            kDefaultRangeDays - 1);
}

TEST(ServiceApi, BadRequestsAreRefusedBeforeTheStore) {
  // A product must be plain digits with no sign, space or fraction, and at most 99999 (100000 is
  // refused). Dates must have a four-digit year and two-digit month and day, must be real days
  // (2023-02-29 is not), and "from" must not come after "to".
  const std::map<std::string, std::string> cases[] = {
      {},
      {{"product", ""}},
      {{"product", "abc"}},
      {{"product", "-1"}},
      {{"product", "+1"}},
      {{"product", " 1"}},
      {{"product", "1.5"}},
      {{"product", "100000"}},
      {{"product", "1"}, {"from", ""}},
      {{"product", "1"}, {"from", "2024-1-01"}},
      {{"product", "1"}, {"from", "20240101"}},
      {{"product", "1"}, {"from", "2024-01-01x"}},
      {{"product", "1"}, {"from", "2023-02-29"}},
      {{"product", "1"}, {"to", "2024-13-01"}},
      {{"product", "1"}, {"to", "2024-00-10"}},
      {{"product", "1"}, {"to", "2024/01/01"}},
      {{"product", "1"}, {"to", "+024-01-01"}},
      {{"product", "1"}, {"from", "2024-01-02"}, {"to", "2024-01-01"}},
      // Later than today without a "to".
      {{"product", "1"}, {"from", "2026-12-15"}},
      // One day more than the longest range.
      {{"product", "1"}, {"from", "2024-01-01"}, {"to", "2034-01-08"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Builds a readable form of the case for failure messages.
    for (const auto& [name, value] : c) shown += name + "='" + value + "' ";
    FakeStore store;
    HttpAnswer answer = answerApi(store, "/api/usage", arguments(c), kToday);
    EXPECT_EQ(answer.status, 400) << shown;
    json body = jsonOf(answer);
    ASSERT_TRUE(body.contains("error")) << shown;
    EXPECT_TRUE(body["error"].is_string()) << shown;
    EXPECT_FALSE(body["error"].get<std::string>().empty()) << shown;
    // Every refusal happens before the store is queried.
    EXPECT_TRUE(store.asked.empty()) << shown;
  }
}

TEST(ServiceApi, AFailingStoreIsUnavailableWithoutItsText) {
  for (auto fault : {FakeStore::Fault::status, FakeStore::Fault::exception}) {
    // Both paths, because products and usage reach the store through different methods; product=1
    // is valid, so only the store's fault can cause the 503.
    for (std::string_view path : {"/api/products", "/api/usage"}) {
      FakeStore store;
      store.fault = fault;
      HttpAnswer answer =
          answerApi(store, path, arguments({{"product", "1"}}), kToday);
      EXPECT_EQ(answer.status, 503) << path;
      json body = jsonOf(answer);
      ASSERT_TRUE(body["error"].is_string()) << path;
      // None of the words from the fake's error text or exception message may leak into the body.
      for (const char* secret : {"password", "vorlan", "secret", "FATAL"})
        EXPECT_EQ(answer.body.find(secret), std::string::npos) << answer.body;
    }
  }
}

TEST(ServiceApi, OtherPathsAreNotFound) {
  // Paths match exactly: a trailing slash, another case, an extra suffix or a query string left in
  // the path all give 404, and neither store method is called.
  for (std::string_view path :
       {"/api/", "/api", "/api/usage/", "/api/products/", "/api/Products",
        "/api/usagex", "/api/healthz", "/api/products?x=1"}) {
    FakeStore store;
    HttpAnswer answer =
        answerApi(store, path, arguments({{"product", "1"}}), kToday);
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_TRUE(jsonOf(answer)["error"].is_string()) << path;
    EXPECT_TRUE(store.asked.empty());
    EXPECT_EQ(store.productsAsked, 0);
  }
}

// formatDay and parseDay must round-trip, including a negative day, a leap day and both extremes.
TEST(ServiceApi, DaysAreWrittenAndReadAsDates) {
  struct Case {
    std::int64_t day;
    const char* text;
  } cases[] = {{0, "1970-01-01"},      {-1, "1969-12-31"},
               {11017, "2000-03-01"},  {19782, "2024-02-29"},
               {kToday, "2026-12-14"}, {2932896, "9999-12-31"}};
  for (const Case& c : cases) {
    EXPECT_EQ(formatDay(c.day), c.text);
    EXPECT_EQ(parseDay(c.text), c.day) << c.text;
  }
}

// A scratch directory, removed with what it holds.
class ServiceDashboard : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the name must be a writable array.
    char name[] = "/tmp/serviceApiTest.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    // The single quotes keep the directory path as one shell word for rm.
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed and flushed at the end of this statement, before the path is
    // returned and read. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

std::string readSource(const std::string& name) {
  // Reads the dashboard file from the source tree in binary mode, byte for byte; if it cannot be
  // opened, the EXPECT fails and an empty string is returned.
  std::ifstream in(
      std::string(VORLAN_SOURCE_DIR) + "/service/dashboard/" + name,
      std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(ServiceDashboard, EachFileWithItsType) {
  // The chart script is served from the file passed to load, while the other three are compared
  // against the source files.
  const std::string chartJs = "/*! Chart.js */ var Chart = {};\n";
  std::unique_ptr<Dashboard> dashboard;
  std::string error;
  ASSERT_EQ(Dashboard::load(write("chart.min.js", chartJs), &dashboard, &error),
            0)
      << error;
  ASSERT_NE(dashboard, nullptr);

  struct Case {
    const char* path;
    std::string body;
    const char* contentType;
  } cases[] = {
      {"/", readSource("index.html"), "text/html; charset=utf-8"},
      {"/static/dashboard.js", readSource("dashboard.js"),
       "text/javascript; charset=utf-8"},
      {"/static/dashboard.css", readSource("dashboard.css"),
       "text/css; charset=utf-8"},
      {"/static/chart.js", chartJs, "text/javascript; charset=utf-8"},
  };
  for (const Case& c : cases) {
    std::optional<HttpAnswer> answer = dashboard->file(c.path);
    ASSERT_TRUE(answer) << c.path;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->contentType, c.contentType) << c.path;
    // Guards against an unreadable source and an empty answer matching trivially.
    EXPECT_FALSE(c.body.empty()) << c.path;
    // Built in as the source holds it, byte for byte.
    EXPECT_EQ(answer->body, c.body) << c.path;
    EXPECT_EQ(header(*answer, "X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(ServiceDashboard, ThePageRunsNoInlineScript) {
  std::unique_ptr<Dashboard> dashboard;
  std::string error;
  // Any non-empty chart file is enough to load.
  ASSERT_EQ(Dashboard::load(write("chart.js", "x"), &dashboard, &error), 0);
  std::optional<HttpAnswer> page = dashboard->file("/");
  ASSERT_TRUE(page);
  const std::string& html = page->body;
  // The policy must be in the page's meta tag and also in the response header.
  EXPECT_NE(html.find("http-equiv=\"Content-Security-Policy\""),
            std::string::npos);
  EXPECT_NE(html.find("script-src 'self'"), std::string::npos);
  EXPECT_NE(header(*page, "Content-Security-Policy").find("script-src 'self'"),
            std::string::npos);
  // Every script element loads its file; no handler attribute.
  for (std::size_t at = html.find("<script"); at != std::string::npos;
       at = html.find("<script", at + 1))
    EXPECT_EQ(html.compare(at, 20, "<script src=\"/static"), 0)
        << html.substr(at, 40);
  EXPECT_EQ(html.find(" onclick="), std::string::npos);
  EXPECT_EQ(html.find(" onload="), std::string::npos);
}

TEST_F(ServiceDashboard, OtherPathsAreNotServed) {
  std::unique_ptr<Dashboard> dashboard;
  std::string error;
  ASSERT_EQ(Dashboard::load(write("chart.js", "x"), &dashboard, &error), 0);
  // Only the four exact paths are served: no index.html alias, no ".." resolution, no name of the
  // file on disk, and no trailing slash.
  for (std::string_view path :
       {"", "/index.html", "/static/", "/static", "/static/dashboard.html",
        "/static/chart.min.js", "/dashboard.js", "/static/../dashboard.js",
        "/api/products", "//", "/static/dashboard.js/"})
    EXPECT_FALSE(dashboard->file(path)) << path;
}

TEST_F(ServiceDashboard, LoadRefusesAMissingOrEmptyChartJs) {
  // A missing file, a zero-byte file and a directory must all be refused.
  for (std::string path : {dir_ + "/missing.js", write("empty.js", ""), dir_}) {
    // Starts null so the check below shows that a failed load leaves nothing behind.
    std::unique_ptr<Dashboard> dashboard(nullptr);
    std::string error;
    EXPECT_EQ(Dashboard::load(path, &dashboard, &error), -1) << path;
    EXPECT_EQ(dashboard, nullptr);
    // The error text must name the path that failed.
    EXPECT_NE(error.find(path), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace vorlan::service
