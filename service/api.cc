/*
 * Builds the dashboard's HTTP answers without sending them. answerApi routes an /api/ path to the
 * products list or to the usage query; the usage query checks its query arguments into a
 * DashboardQuery, runs it on the RecordStore and turns the result into compact JSON through
 * jsonAnswer. A store failure or any std::exception becomes a 503 whose details go only to
 * standard error. Dashboard::load reads Chart.js once into an immutable string, and
 * Dashboard::file pairs a fixed set of paths with the built-in page files or that string.
 * formatDay and parseDay convert between day numbers and the API's date text.
 */
#include "service/api.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>

#include "service/dashboardFiles.h"

namespace vorlan::service {
namespace {

using nlohmann::json;

// Content-Type of every API answer, error answers included.
constexpr char kJson[] = "application/json; charset=utf-8";

// Scripts, styles and requests only from the service itself: no inline
// script, nothing from elsewhere.
constexpr char kPagePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; "
    "img-src 'self' data:; connect-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// Texts from the database are the records' texts, which the protocol reads
// as UTF-8; a byte that is not is replaced rather than failing the answer.
std::string writeJson(const json& value) {
  // Compact output with no indent, and non-ASCII characters kept as UTF-8 rather than escaped; the
  // replace handler writes U+FFFD for a byte that is not valid UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

HttpAnswer jsonAnswer(int status, const json& value) {
  // Every API answer passes through here, errors included, so none of them is ever kept by a
  // browser or proxy cache.
  return {status, kJson, writeJson(value), {{"Cache-Control", "no-store"}}};
}

HttpAnswer errorAnswer(int status, std::string_view message) {
  return jsonAnswer(status, json{{"error", message}});
}

// The store's text may name tables, hosts or users: it goes to the
// service's log, the browser gets a sentence.
HttpAnswer storeFailure(std::string_view what, const std::string& error) {
  // %.*s prints the view by its length, since a string_view need not end in a NUL.
  std::fprintf(stderr, "vorlan-service: %.*s failed: %s\n",
               static_cast<int>(what.size()), what.data(), error.c_str());
  return errorAnswer(503, "The database did not answer; try again shortly.");
}

// A missing median becomes JSON null, so the key is present in every answer.
json optionalNumber(const std::optional<double>& value) {
  return value ? json(*value) : json(nullptr);
}

// One {name, count} object per entry, in the order the store gave them.
json namedCounts(const std::vector<DashboardData::Named>& named) {
  json out = json::array();
  for (const auto& n : named)
    out.push_back({{"name", n.name}, {"count", n.count}});
  return out;
}

HttpAnswer answerProducts(RecordStore& store) {
  std::vector<ProductSummary> products;
  std::string error;
  // Any nonzero status is a failure; the store's text is logged and the client gets the fixed
  // sentence.
  if (store.products(&products, &error) != 0)
    return storeFailure("the products' query", error);
  json out = json::array();
  for (const auto& p : products)
    out.push_back({{"productId", p.productId},
                   {"customerId", p.customerId},
                   {"records", p.records},
                   {"firstDay", formatDay(p.firstDay)},
                   {"lastDay", formatDay(p.lastDay)}});
  return jsonAnswer(200, out);
}

// A product ID as the library stamps it: 1 to 5 decimal digits.
std::optional<std::uint32_t> parseProduct(std::string_view text) {
  // At most five digits caps the value at 99999, so the sum below cannot overflow a uint32; an
  // empty text, a sign or a space is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Example: "042" goes 0, then 4, then 42, so leading zeros are accepted.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

HttpAnswer answerUsage(RecordStore& store, const QueryArgument& argument,
                       std::int64_t today) {
  // Only the product is required; a missing product and a malformed one give different 400
  // messages.
  std::optional<std::string> productText = argument("product");
  if (!productText) return errorAnswer(400, "The product is missing.");
  std::optional<std::uint32_t> product = parseProduct(*productText);
  if (!product)
    return errorAnswer(400, "The product must be a number up to 99999.");

  DashboardQuery q;
  q.productId = *product;
  // 'to' replaces today before the default start is computed, so a lone 'to' moves the whole
  // default window with it.
  q.toDay = today;
  if (std::optional<std::string> to = argument("to")) {
    std::optional<std::int64_t> day = parseDay(*to);
    if (!day) return errorAnswer(400, "'to' must be a date, YYYY-MM-DD.");
    q.toDay = *day;
  }
  // Both ends count: with toDay 100 and kDefaultRangeDays 30, fromDay is 71, and days 71 to 100
  // are 30 days.
  q.fromDay = q.toDay - (kDefaultRangeDays - 1);
  if (std::optional<std::string> from = argument("from")) {
    std::optional<std::int64_t> day = parseDay(*from);
    if (!day) return errorAnswer(400, "'from' must be a date, YYYY-MM-DD.");
    q.fromDay = *day;
  }
  if (q.fromDay > q.toDay) return errorAnswer(400, "'from' comes after 'to'.");
  // The length includes both ends, so a range of exactly kMaxRangeDays days passes and one day
  // more is refused; the store is never asked for a reversed or overlong range.
  if (q.toDay - q.fromDay + 1 > kMaxRangeDays)
    return errorAnswer(400, "The range is longer than " +
                                std::to_string(kMaxRangeDays) + " days.");

  DashboardData data;
  std::string error;
  // Only a range that passed every check reaches the store.
  if (store.query(q, &data, &error) != 0)
    return storeFailure("the dashboard's query", error);

  json recordsPerDay = json::array();
  for (const auto& r : data.recordsPerDay)
    recordsPerDay.push_back(
        {{"day", formatDay(r.day)}, {"type", r.type}, {"count", r.count}});
  json installationsPerDay = json::array();
  for (const auto& i : data.installationsPerDay)
    installationsPerDay.push_back(
        {{"day", formatDay(i.day)}, {"value", i.value}});
  json topFeatures = json::array();
  for (const auto& f : data.topFeatures)
    topFeatures.push_back({{"code", f.code},
                           {"uses", f.uses},
                           {"medianSeconds", optionalNumber(f.medianSeconds)}});
  // The answer echoes the resolved range, so a client that sent neither date learns which days it
  // got.
  return jsonAnswer(
      200, json{{"productId", q.productId},
                {"from", formatDay(q.fromDay)},
                {"to", formatDay(q.toDay)},
                {"recordsPerDay", std::move(recordsPerDay)},
                {"installationsPerDay", std::move(installationsPerDay)},
                {"topFeatures", std::move(topFeatures)},
                {"exceptions", namedCounts(data.exceptions)},
                {"versions", namedCounts(data.versions)},
                {"operatingSystems", namedCounts(data.operatingSystems)},
                {"records", data.records},
                {"cachedRecords", data.cachedRecords},
                {"medianLateSeconds", optionalNumber(data.medianLateSeconds)},
                {"maxLateSeconds", optionalNumber(data.maxLateSeconds)}});
}

std::int64_t currentDay() {
  using namespace std::chrono;
  // floor rounds down to the current UTC day, and the count is days since the epoch, the numbering
  // formatDay and parseDay use.
  return floor<days>(system_clock::now()).time_since_epoch().count();
}

}  // namespace

std::string formatDay(std::int64_t day) {
  using namespace std::chrono;
  // sys_days turns the day number into a civil date; day 0 gives the epoch's date and negative
  // numbers give earlier dates.
  const year_month_day date{sys_days{days{day}}};
  char text[32];
  // %04d pads the year to four digits, which is the shape parseDay reads back.
  std::snprintf(
      text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

std::optional<std::int64_t> parseDay(std::string_view text) {
  using namespace std::chrono;
  // Only the exact shape passes here: ten characters with dashes at offsets 4 and 7; the digits
  // are checked next.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-')
    return std::nullopt;
  // Reads `length` decimal digits from offset `at`; any other character makes the whole text
  // invalid.
  auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  std::optional<int> y = number(0, 4), m = number(5, 2), d = number(8, 2);
  if (!y || !m || !d) return std::nullopt;
  // year_month_day takes out-of-range parts without complaint; ok() below rejects a month of 13 or
  // a day past the month's end, such as the 29th of February outside a leap year.
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*m)},
                            day{static_cast<unsigned>(*d)}};
  if (!date.ok()) return std::nullopt;
  // For years 0 to 9999 this inverts formatDay: parseDay(formatDay(d)) gives d back.
  return sys_days{date}.time_since_epoch().count();
}

HttpAnswer answerApi(RecordStore& store, std::string_view path,
                     const QueryArgument& queryArgument) {
  // Today comes from the wall clock as a UTC day.
  return answerApi(store, path, queryArgument, currentDay());
}

HttpAnswer answerApi(RecordStore& store, std::string_view path,
                     const QueryArgument& queryArgument, std::int64_t today) {
  // A store that throws (out of memory, a driver's exception) is a store
  // that failed: the server gets an answer, not an exception.
  try {
    // Paths match exactly; a trailing slash or a deeper path falls through to the 404.
    if (path == "/api/products") return answerProducts(store);
    if (path == "/api/usage") return answerUsage(store, queryArgument, today);
  } catch (const std::exception& e) {
    // The JSON library's exceptions derive from std::exception too, so they are logged and
    // answered as a 503 like the store's.
    return storeFailure("an API request", e.what());
  }
  return errorAnswer(404, "No such API.");
}

int Dashboard::load(const std::string& chartJsPath,
                    std::unique_ptr<Dashboard>* out, std::string* error) {
  // *out is emptied first, so a failed load never leaves an earlier dashboard there.
  out->reset();
  // stdio rather than a stream: a directory or a read error is a status
  // here, where libstdc++'s stream would throw.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(
      std::fopen(chartJsPath.c_str(), "rb"), &std::fclose);
  std::string chartJs;
  if (in) {
    char buffer[65536];
    // Reads 64 KiB at a time until fread returns 0, which is either the end or an error; ferror
    // below tells the two apart.
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, in.get()))
      chartJs.append(buffer, n);
  }
  // A failed open and a failed read both land here with errno's text; a path that opens but cannot
  // be read, such as a directory, is caught through ferror.
  if (!in || std::ferror(in.get())) {
    *error = "cannot read Chart.js from " + chartJsPath + ": " +
             std::strerror(errno);
    return -1;
  }
  // A readable but empty file is refused too, since the page would get a script with nothing in
  // it.
  if (chartJs.empty()) {
    *error = "no Chart.js at " + chartJsPath +
             " (Debian's libjs-chart.js installs "
             "/usr/share/javascript/chart.js/chart.min.js)";
    return -1;
  }
  // The constructor is private and load is the only way to get a Dashboard, so chartJs_ is never
  // empty.
  out->reset(new Dashboard(std::move(chartJs)));
  return 0;
}

std::optional<HttpAnswer> Dashboard::file(std::string_view path) const {
  struct Served {
    std::string_view path, name, contentType;
  };
  // An empty name marks the entry served from chartJs_ instead of from the built-in files.
  static constexpr Served kServed[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/static/dashboard.js", "dashboard.js",
       "text/javascript; charset=utf-8"},
      {"/static/dashboard.css", "dashboard.css", "text/css; charset=utf-8"},
      {"/static/chart.js", "", "text/javascript; charset=utf-8"},
  };
  for (const Served& s : kServed) {
    if (s.path != path) continue;
    // A view into the member or into the built-in files' static storage; both outlive the copy
    // made into the answer below.
    std::string_view body = chartJs_;
    if (!s.name.empty()) {
      std::optional<std::string_view> embedded = dashboardFile(s.name);
      // A page file missing from the build answers as an unknown path does.
      if (!embedded) return std::nullopt;
      body = *embedded;
    }
    // The page's files change with the program: the browser asks again.
    HttpAnswer answer{
        200,
        std::string(s.contentType),
        std::string(body),
        {{"Cache-Control", "no-cache"}, {"X-Content-Type-Options", "nosniff"}}};
    // The page's meta element says the same; only a header can refuse
    // framing.
    if (path == "/")
      answer.headers.emplace_back("Content-Security-Policy", kPagePolicy);
    return answer;
  }
  // Any path outside the table, including every /api/ path, gives none.
  return std::nullopt;
}

}  // namespace vorlan::service
