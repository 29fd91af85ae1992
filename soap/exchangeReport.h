// What one exchange with the analytics service did, and the log line that
// tells it: written by the analytics layer at the information level, one
// per exchange, and read back by the vorlan tool. The line's one
// definition is here, for both.
#ifndef VORLAN_SOAP_EXCHANGEREPORT_H
#define VORLAN_SOAP_EXCHANGEREPORT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlan {

// Filled by postSoapRequest() for each transfer it starts.
struct ExchangeReport {
  std::string operation;       // "RecordLogIn", "GetLocation", ...
  std::string url;             // where the request went
  std::int64_t startedAt = 0;  // microseconds since the epoch
  long httpStatus = 0;         // 0: no HTTP reply
  std::string transportError;  // libcurl's own text; empty when none
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesReceived = 0;
  long milliseconds = 0;
};

// The message text of the line, without the unit and line that end every
// message:
//   Exchange <operation> <outcome> at <YYYY-MM-DD hh:mm:ss> UTC: <url>,
//   <sent> bytes sent, <received> received in <ms> ms, <result>
// on one line; <result> is "HTTP <status>" or the transport error text.
// `outcome` is the caller's ("delivered", "kept in the cache (why)", ...)
// and must not hold ": http". Texts from the network are made fit for a
// log line (textForLog).
std::string exchangeLine(const ExchangeReport& report,
                         std::string_view outcome);

// When the exchange started, "YYYY-MM-DD hh:mm:ss UTC".
std::string exchangeTime(const ExchangeReport& report);

// An exchange line read back: the fields above, as text. `delivered` when
// the outcome starts with "delivered" or "answered" (a location request).
struct ExchangeLine {
  std::string operation;
  std::string outcome;
  std::string time;  // "YYYY-MM-DD hh:mm:ss UTC"
  std::string url;
  std::string result;
  bool delivered = false;
};

// Reads a log message's text (the unit and line at its end may be there);
// nullopt when it is not an exchange line.
std::optional<ExchangeLine> parseExchangeLine(std::string_view text);

}  // namespace vorlan

#endif
