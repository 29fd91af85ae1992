// What the two stores share below RecordStore: the schema's steps, the
// daily rollups a transaction's new rows add, and the histogram that keeps
// durations and lateness small enough to read in milliseconds.
#ifndef VORLAN_SERVICE_STOREINTERNAL_H
#define VORLAN_SERVICE_STOREINTERNAL_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "service/recordStore.h"

namespace vorlan::service::store {

// The schema as steps: steps[i] holds the statements that take a database
// from version i to version i + 1 (version 0: empty). A new version is one
// more entry at the end; entries are never changed once released.
using SchemaSteps = std::vector<std::vector<std::string>>;
const SchemaSteps& sqliteSchema();
const SchemaSteps& postgresSchema();

// Opens a store whose schema is `steps` (tests add a step of their own to
// see a migration). Same results as RecordStore::open.
int openSqliteStore(std::string_view path, const SchemaSteps& steps,
                    std::unique_ptr<RecordStore>* out, std::string* error);
int openPostgresStore(std::string_view url, const SchemaSteps& steps,
                      std::unique_ptr<RecordStore>* out, std::string* error);

// The sentence for a database at a version this program does not know.
std::string newerSchemaSentence(std::int64_t found, std::size_t known);

inline constexpr std::string_view kFeatureStart = "RecordFeatureStart";
inline constexpr std::string_view kFeatureEnd = "RecordFeatureEnd";
inline constexpr std::string_view kException = "RecordException";
inline constexpr std::string_view kSystemInfo = "RecordSystemInfo";

// Days since the epoch (UTC) of a time in seconds, rounded down.
std::int64_t dayOf(std::int64_t seconds);

// Seconds kept as a bucket: exact below 32, above it the five leading bits
// (the bucket's middle within 1/32 of the value); negative as 0. The bucket
// is its smallest value. Coarse enough that a day's durations of a feature
// fit in a few dozen rows, which the figures' speed over months needs.
std::int64_t bucketOf(std::int64_t seconds);
// The middle of a bucket's values, what the figures report for it.
double bucketValue(std::int64_t bucket);
// The median of (bucket, count) pairs sorted by bucket; none when empty.
std::optional<double> medianOf(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& buckets);

// The rows a transaction inserted (never the duplicates it skipped), added
// up per rollup row; ordered, so that instances sharing a database take
// the rows' locks in one order.
struct Rollups {
  using DayKey = std::pair<std::uint32_t, std::int64_t>;  // product, day
  using DayName = std::tuple<std::uint32_t, std::int64_t, std::string>;
  std::map<DayName, std::pair<std::int64_t, std::int64_t>>
      dayTypes;  // (product, day, type): records, cached
  std::map<DayName, std::int64_t> featureUses;  // (product, day, code)
  std::map<DayName, std::int64_t> exceptions;   // (product, day, code)
  // (product, day of the start, code, bucket): pairs
  std::map<std::tuple<std::uint32_t, std::int64_t, std::string, std::int64_t>,
           std::int64_t>
      durations;
  // (product, day, bucket): cached records
  std::map<std::tuple<std::uint32_t, std::int64_t, std::int64_t>, std::int64_t>
      lateness;
  std::map<DayKey, std::int64_t> maxLateUs;
  std::set<DayName> installations;  // (product, day, kvaid)
  // (product, kind "version" or "os", value, kvaid, day)
  std::set<std::tuple<std::uint32_t, std::string, std::string, std::string,
                      std::int64_t>>
      systems;
  std::map<std::uint32_t, std::uint32_t> products;  // product: customer

  // A row the transaction inserted.
  void add(const StoredRecord& record);
  // A start and its stop, one of them inserted by the transaction.
  void addPair(std::uint32_t productId, const std::string& code,
               std::int64_t startTime, std::int64_t stopTime);
};

// The type a feature record pairs with ("" for other types).
std::string_view pairedType(std::string_view type);

}  // namespace vorlan::service::store

#endif
