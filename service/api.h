// The dashboard: its JSON API over the record store and the page's files.
// The HTTP server checks the token, then hands every GET under /api/ to
// answerApi and every other GET to Dashboard::file. Both only build an
// answer; the server sends it.
#ifndef VORLAN_SERVICE_API_H
#define VORLAN_SERVICE_API_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/recordStore.h"

namespace vorlan::service {

// An answer to send as it is: the status, the Content-Type, the body, and
// the headers to send besides (Cache-Control, X-Content-Type-Options, ...).
struct HttpAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The value of a query argument, already decoded, or none when absent.
using QueryArgument =
    std::function<std::optional<std::string>(std::string_view)>;

// Days are days since 1970-01-01 (UTC), written "YYYY-MM-DD".
// A range covers at most this many days, both ends included.
inline constexpr std::int64_t kMaxRangeDays = 3660;
// The range shown when none is asked for: this many days up to today.
inline constexpr std::int64_t kDefaultRangeDays = 30;

// Answers a GET of `path` (without its query) under /api/. Every answer is
// JSON, sent with "Cache-Control: no-store".
//
// GET /api/products: an array of {productId, customerId, records,
//   firstDay, lastDay}.
// GET /api/usage?product=N&from=YYYY-MM-DD&to=YYYY-MM-DD: the store's
//   DashboardData for product N, its days written as dates and its medians
//   as numbers or null, with the range it covers ({productId, from, to,
//   ...}). A missing "to" is today; a missing "from" is the 30th day up to
//   "to". 400 with {"error": "..."} for a missing or bad product, a bad
//   date, "from" after "to", or a range over kMaxRangeDays.
// Either: 503 with {"error": "..."} when the store fails; the store's own
//   text goes to standard error (the service's log), not to the browser.
// Any other path: 404 with {"error": "..."}.
//
// The store is used from the calling thread; any thread.
HttpAnswer answerApi(RecordStore& store, std::string_view path,
                     const QueryArgument& queryArgument);
// The same with "today" given, for tests.
HttpAnswer answerApi(RecordStore& store, std::string_view path,
                     const QueryArgument& queryArgument, std::int64_t today);

// "YYYY-MM-DD" of a day, and the day of such a text (none unless the text
// is exactly that shape and a real date).
std::string formatDay(std::int64_t day);
std::optional<std::int64_t> parseDay(std::string_view text);

// The dashboard's files: "/" (the page), "/static/dashboard.js",
// "/static/dashboard.css" (built into the program) and "/static/chart.js"
// (Chart.js, read once by load). Immutable once loaded; any thread.
class Dashboard {
 public:
  // Reads Chart.js from `chartJsPath` (Debian's libjs-chart.js installs it
  // as /usr/share/javascript/chart.js/chart.min.js). 0 with the dashboard
  // in *out; -1 with a sentence in *error when the file cannot be read or
  // is empty.
  static int load(const std::string& chartJsPath,
                  std::unique_ptr<Dashboard>* out, std::string* error);

  // The file at `path` (without its query) with its Content-Type; none for
  // any other path.
  std::optional<HttpAnswer> file(std::string_view path) const;

 private:
  explicit Dashboard(std::string chartJs) : chartJs_(std::move(chartJs)) {}
  const std::string chartJs_;
};

}  // namespace vorlan::service

#endif
