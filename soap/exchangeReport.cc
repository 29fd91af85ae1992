/*
 * Writes and reads back the one-line log message describing an exchange report. exchangeLine joins
 * the operation, the caller's outcome, the UTC start time from exchangeTime, the URL, byte counts,
 * duration and the HTTP status or transport error. parseExchangeLine splits that text on the same
 * fixed separators, so the writer and the parser must change together.
 */
#include "soap/exchangeReport.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "soap/clientSoap.h"

namespace vorlan {
namespace {

constexpr std::string_view kPrefix = "Exchange ";
constexpr std::string_view kTimeSuffix = " UTC";
// The 19 characters of the formatted time plus " UTC"; parseExchangeLine cuts the time off the
// head by this count.
constexpr std::size_t kTimeLength = 23;  // "YYYY-MM-DD hh:mm:ss UTC"

// "<word>: <digits>" at the end of a message, with the blank before it.
std::string_view withoutUnitAndLine(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(text[end - 1])))
    --end;
  // Example: "...HTTP 200 kestsoap: 42" drops "42", finds ": ", then cuts at the blank before
  // "kestsoap", leaving "...HTTP 200"; a bare "HTTP 200" has no ": " before its digits and stays
  // whole.
  if (end == text.size() || end < 2 || text.substr(end - 2, 2) != ": ")
    return text;
  std::size_t blank = text.rfind(' ', end - 3);
  if (blank == std::string_view::npos) return text;
  return text.substr(0, blank);
}

}  // namespace

std::string exchangeTime(const ExchangeReport& report) {
  // Integer division drops the sub-second part: 2,999,999 microseconds gives second 2.
  std::time_t seconds = static_cast<std::time_t>(report.startedAt / 1000000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(when) + std::string(kTimeSuffix);
}

std::string exchangeLine(const ExchangeReport& report,
                         std::string_view outcome) {
  std::string when = exchangeTime(report);
  std::string result;
  if (!report.transportError.empty()) {
    result = textForLog(report.transportError);
  } else {
    result = "HTTP " + std::to_string(report.httpStatus);
  }
  char counts[96];
  std::snprintf(counts, sizeof counts,
                ", %" PRIu64 " bytes sent, %" PRIu64 " received in %ld ms, ",
                report.bytesSent, report.bytesReceived, report.milliseconds);
  std::string line;
  line.reserve(160 + report.url.size() + result.size() + outcome.size());
  line.append(kPrefix)
      .append(report.operation)
      .append(" ")
      .append(outcome)
      .append(" at ")
      .append(when)
      .append(": ")
      .append(textForLog(report.url))
      .append(counts)
      .append(result);
  return line;
}

std::optional<ExchangeLine> parseExchangeLine(std::string_view text) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  // The first ": http" ends the head, which is why an outcome must not hold it; later occurrences
  // inside the URL are harmless.
  std::size_t colon = text.find(": http");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view head = text.substr(0, colon);
  std::string_view tail = withoutUnitAndLine(text.substr(colon + 2));
  std::size_t blank = head.find(' ');
  // The head must hold at least the operation, a blank, " at " and the 23-character time, with "
  // at " directly before that time.
  if (blank == std::string_view::npos ||
      head.size() < blank + 1 + 4 + kTimeLength ||
      head.substr(head.size() - kTimeLength - 4, 4) != " at " ||
      !head.ends_with(kTimeSuffix))
    return std::nullopt;
  ExchangeLine line;
  line.operation = head.substr(0, blank);
  line.outcome =
      head.substr(blank + 1, head.size() - kTimeLength - 4 - (blank + 1));
  line.time = head.substr(head.size() - kTimeLength);
  std::size_t sent = tail.find(" bytes sent, ");
  std::size_t ms = tail.find(" ms, ", sent);
  if (sent == std::string_view::npos || ms == std::string_view::npos)
    return std::nullopt;
  // Searching backward from " bytes sent" finds the ", " just before the sent count, so a URL
  // containing ", " stays whole.
  std::size_t urlEnd = tail.rfind(", ", sent);
  if (urlEnd == std::string_view::npos) return std::nullopt;
  line.url = tail.substr(0, urlEnd);
  // Skipping the 5 characters of " ms, " leaves "HTTP <status>" or the transport error text.
  line.result = tail.substr(ms + 5);
  line.delivered = line.outcome.starts_with("delivered") ||
                   line.outcome.starts_with("answered");
  return line;
}

}  // namespace vorlan
