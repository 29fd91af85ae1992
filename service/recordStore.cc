/*
 * Routes a database URL to the SQLite or PostgreSQL opener and holds helpers that both stores
 * share. Rollups gathers a batch's per-day counts in memory, keyed by product and by the day of
 * the client time, so a store can write each figure once per batch. bucketOf and bucketValue
 * squeeze seconds into coarse buckets, and medianOf reads those buckets back as an approximate
 * median.
 */
#include "service/recordStore.h"

#include <bit>

#include "service/storeInternal.h"

namespace vorlan::service {

int RecordStore::open(std::string_view url, std::unique_ptr<RecordStore>* out,
                      std::string* error) {
  out->reset();
  // Strips the seven characters of the scheme, so "sqlite:data/r.db" opens data/r.db; an empty
  // remainder is refused by openSqliteStore.
  if (url.starts_with("sqlite:"))
    return store::openSqliteStore(url.substr(7), store::sqliteSchema(), out,
                                  error);
  if (url.starts_with("postgresql://") || url.starts_with("postgres://"))
    return store::openPostgresStore(url, store::postgresSchema(), out, error);
  *error = "the database URL is neither sqlite:PATH nor postgresql://...";
  return -1;
}

namespace store {

std::string newerSchemaSentence(std::int64_t found, std::size_t known) {
  return "the database's schema is at version " + std::to_string(found) +
         ", newer than version " + std::to_string(known) +
         " that this vorlan-service knows; run a newer vorlan-service";
}

std::int64_t dayOf(std::int64_t seconds) {
  std::int64_t day = seconds / 86400;
  // Division truncates toward zero, so a negative time that is not on a day boundary steps down by
  // one: -1 gives 0 with remainder -1, hence day -1.
  return seconds % 86400 < 0 ? day - 1 : day;
}

std::int64_t bucketOf(std::int64_t seconds) {
  if (seconds < 32) return seconds < 0 ? 0 : seconds;
  // Keeps the five highest bits: 103 has bit width 7, so two bits drop and the values 100 to 103
  // share bucket 100. Values under 32 stay exact, and negative values fold into 0.
  int dropped = std::bit_width(static_cast<std::uint64_t>(seconds)) - 5;
  return seconds >> dropped << dropped;
}

double bucketValue(std::int64_t bucket) {
  if (bucket < 32) return static_cast<double>(bucket);
  std::int64_t width =
      std::int64_t{1} << (std::bit_width(static_cast<std::uint64_t>(bucket)) - 5);
  // Returns the middle of the bucket's range: bucket 100 spans 4 values, giving 100 + 3/2 = 101.5.
  return static_cast<double>(bucket) + static_cast<double>(width - 1) / 2;
}

std::optional<double> medianOf(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& buckets) {
  std::int64_t total = 0;
  for (const auto& [bucket, count] : buckets) total += count;
  if (total == 0) return std::nullopt;
  // The values of rank total/2 and (total+1)/2, counted from 1; one value
  // when total is odd.
  auto valueAt = [&](std::int64_t rank) {
    std::int64_t seen = 0;
    for (const auto& [bucket, count] : buckets) {
      seen += count;
      if (seen >= rank) return bucketValue(bucket);
    }
    return bucketValue(buckets.back().first);
  };
  // The buckets must come in rising order. With 4 values this averages ranks 2 and 3; with 5
  // values both calls ask for rank 3.
  return (valueAt((total + 1) / 2) + valueAt(total / 2 + 1)) / 2;
}

std::string_view pairedType(std::string_view type) {
  if (type == kFeatureStart) return kFeatureEnd;
  if (type == kFeatureEnd) return kFeatureStart;
  return {};
}

void Rollups::add(const StoredRecord& record) {
  const RecordFields& f = record.fields;
  std::int64_t day = dayOf(f.clientTime);
  auto& counts = dayTypes[{f.productId, day, f.type}];
  ++counts.first;
  if (f.cached) {
    ++counts.second;
    std::int64_t lateUs = record.receivedUs - f.clientTime * 1000000;
    ++lateness[{f.productId, day, bucketOf(lateUs / 1000000)}];
    auto [it, fresh] = maxLateUs.try_emplace({f.productId, day}, lateUs);
    if (!fresh && it->second < lateUs) it->second = lateUs;
  }
  if (f.type == kFeatureStart) ++featureUses[{f.productId, day, f.code}];
  if (f.type == kException) ++exceptions[{f.productId, day, f.code}];
  if (f.type == kSystemInfo) {
    systems.insert({f.productId, "version", f.appVersion, f.kvaid, day});
    systems.insert({f.productId, "os", f.operatingSystem, f.kvaid, day});
  }
  installations.insert({f.productId, day, f.kvaid});
  products.try_emplace(f.productId, f.customerId);
}

void Rollups::addPair(std::uint32_t productId, const std::string& code,
                      std::int64_t startTime, std::int64_t stopTime) {
  ++durations[{productId, dayOf(startTime), code,
               bucketOf(stopTime - startTime)}];
}

}  // namespace store
}  // namespace vorlan::service
