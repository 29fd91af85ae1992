// The service's counters, written in Prometheus' text format at /metrics.
// Every count is an atomic: any thread adds, any thread reads.
#ifndef VORLAN_SERVICE_METRICS_H
#define VORLAN_SERVICE_METRICS_H

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorlan::service {

// What became of a protocol request.
enum class Outcome {
  kStored,     // its record committed (or already stored): returnvalue 0
  kNotStored,  // the database failed it: a failing returnvalue
  kBusy,       // too many waiting or too fast a client: a failing returnvalue
  kRefused,    // not a request the library sends: 400 and a Fault
  kAnswered,   // a location request answered
  kCount
};

// Why a request was refused, for the refused counter.
enum class Refusal {
  kInvalid,       // the protocol's checks
  kTooLarge,      // body past the bound
  kRate,          // the client's rate
  kUnauthorized,  // dashboard or API without the token
  kMethod,        // a method or path the service does not serve
  kCount
};

class Metrics {
 public:
  Metrics();
  // `operation` is one of soap/operations.h's, anything else counts as
  // "other".
  void countRequest(std::string_view operation, Outcome outcome);
  void countRefusal(Refusal reason);
  void countCommit(std::size_t records, double seconds, bool committed);
  std::uint64_t recordsStored() const { return stored_.load(); }
  std::string text() const;

 private:
  static constexpr int kOperations = 9;  // 8 operations and "other"
  static constexpr std::array<double, 9> kBuckets = {
      0.0005, 0.001, 0.002, 0.005, 0.01, 0.025, 0.05, 0.1, 0.5};
  std::array<std::array<std::atomic<std::uint64_t>,
                        static_cast<int>(Outcome::kCount)>,
             kOperations>
      requests_;
  std::array<std::atomic<std::uint64_t>, static_cast<int>(Refusal::kCount)>
      refusals_;
  std::atomic<std::uint64_t> stored_{0}, commits_{0}, failedCommits_{0};
  std::array<std::atomic<std::uint64_t>, kBuckets.size()> commitBuckets_;
  std::atomic<std::uint64_t> commitMicros_{0};
};

}  // namespace vorlan::service

#endif
