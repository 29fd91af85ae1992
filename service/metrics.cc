/*
 * Keeps the service's counters as relaxed atomics and writes them out in Prometheus' text format.
 * The count methods add from any thread, and text() loads each counter on its own, so a scrape
 * taken during a commit can show one counter updated before another.
 */
#include "service/metrics.h"

#include <cstdio>

#include "soap/operations.h"

namespace vorlan::service {

namespace {

// Index i is the row countRequest uses for that name. The last entry, other, catches any name not
// listed, and the array's length must equal kOperations.
constexpr const char* kOperationNames[] = {
    kFeatureStart, kFeatureEnd, kException,   kLogIn, kLogOut,
    kSystemInfo,   kHelloWorld, kGetLocation, "other"};
// These two lists follow the order of the Outcome and Refusal enums, whose values index them.
constexpr const char* kOutcomeNames[] = {"stored", "not_stored", "busy",
                                         "refused", "answered"};
constexpr const char* kRefusalNames[] = {"invalid", "too_large", "rate",
                                         "unauthorized", "method"};

// Formats one line into a 256-byte buffer and appends it. Output longer than 255 bytes is cut
// there, and a formatting error appends nothing.
void appendLine(std::string* out, const char* format, auto... values) {
  char line[256];
  int n = std::snprintf(line, sizeof line, format, values...);
  if (n > 0) out->append(line, std::min<std::size_t>(n, sizeof line - 1));
}

}  // namespace

// The arrayed counters get no initial value in the class, so each is set to zero here.
Metrics::Metrics() {
  for (auto& row : requests_)
    for (auto& c : row) c.store(0);
  for (auto& c : refusals_) c.store(0);
  for (auto& c : commitBuckets_) c.store(0);
}

void Metrics::countRequest(std::string_view operation, Outcome outcome) {
  int op = kOperations - 1;
  for (int i = 0; i < kOperations - 1; ++i)
    if (operation == kOperationNames[i]) op = i;
  requests_[op][static_cast<int>(outcome)].fetch_add(1,
                                                     std::memory_order_relaxed);
}

void Metrics::countRefusal(Refusal reason) {
  refusals_[static_cast<int>(reason)].fetch_add(1, std::memory_order_relaxed);
}

// A failed transaction only counts as failed: its time and records enter neither the sum nor the
// histogram.
void Metrics::countCommit(std::size_t records, double seconds, bool committed) {
  if (!committed) {
    failedCommits_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  stored_.fetch_add(records, std::memory_order_relaxed);
  commits_.fetch_add(1, std::memory_order_relaxed);
  // Time is summed as whole microseconds: 0.0123456 s adds 12345.
  commitMicros_.fetch_add(static_cast<std::uint64_t>(seconds * 1e6),
                          std::memory_order_relaxed);
  // Buckets are cumulative. Every bucket whose bound is at least the time gains one, so a 0.003 s
  // commit adds to the six buckets from 0.005 up to 0.5.
  for (std::size_t i = 0; i < kBuckets.size(); ++i)
    if (seconds <= kBuckets[i])
      commitBuckets_[i].fetch_add(1, std::memory_order_relaxed);
}

std::string Metrics::text() const {
  std::string out;
  out +=
      "# HELP vorlan_requests_total Protocol requests by operation and "
      "outcome.\n# TYPE vorlan_requests_total counter\n";
  for (int op = 0; op < kOperations; ++op)
    for (int o = 0; o < static_cast<int>(Outcome::kCount); ++o)
      appendLine(&out,
                 "vorlan_requests_total{operation=\"%s\",outcome=\"%s\"} "
                 "%llu\n",
                 kOperationNames[op], kOutcomeNames[o],
                 static_cast<unsigned long long>(requests_[op][o].load()));
  out +=
      "# HELP vorlan_refused_requests_total Requests refused, by reason.\n"
      "# TYPE vorlan_refused_requests_total counter\n";
  for (int r = 0; r < static_cast<int>(Refusal::kCount); ++r)
    appendLine(&out, "vorlan_refused_requests_total{reason=\"%s\"} %llu\n",
               kRefusalNames[r],
               static_cast<unsigned long long>(refusals_[r].load()));
  appendLine(&out,
             "# HELP vorlan_records_stored_total Records committed (records "
             "sent again count again).\n# TYPE vorlan_records_stored_total "
             "counter\nvorlan_records_stored_total %llu\n",
             static_cast<unsigned long long>(stored_.load()));
  appendLine(&out,
             "# HELP vorlan_failed_commits_total Transactions the database "
             "failed.\n# TYPE vorlan_failed_commits_total counter\n"
             "vorlan_failed_commits_total %llu\n",
             static_cast<unsigned long long>(failedCommits_.load()));
  out +=
      "# HELP vorlan_commit_seconds Time of each committed transaction.\n"
      "# TYPE vorlan_commit_seconds histogram\n";
  for (std::size_t i = 0; i < kBuckets.size(); ++i)
    appendLine(&out, "vorlan_commit_seconds_bucket{le=\"%g\"} %llu\n",
               kBuckets[i],
               static_cast<unsigned long long>(commitBuckets_[i].load()));
  const auto commits = static_cast<unsigned long long>(commits_.load());
  // The +Inf bucket and the count are both the number of committed transactions, since every
  // commit counts there, even one past the last bound.
  appendLine(&out, "vorlan_commit_seconds_bucket{le=\"+Inf\"} %llu\n", commits);
  appendLine(&out, "vorlan_commit_seconds_sum %.6f\n",
             static_cast<double>(commitMicros_.load()) / 1e6);
  appendLine(&out, "vorlan_commit_seconds_count %llu\n", commits);
  return out;
}

}  // namespace vorlan::service
