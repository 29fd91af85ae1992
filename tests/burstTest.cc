// Bursts of reports from many threads, with the library's default bounds on
// the memory waiting jobs hold. This program is stamped with a large
// offline cache: what does not fit in memory goes to the cache file, and
// the stamped default would overwrite most of a burst's records there.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analytics/cacheFile.h"
#include "analyticsUtil.h"
#include "include/vorlan.h"
#include "serviceFixture.h"
#include "testUtil.h"

namespace vorlan {
namespace {

using std::chrono::milliseconds;
using test::childText;
using test::waitUntil;

class BurstTest : public test::AnalyticsFixture {
 protected:
  static constexpr int kThreads = 8;

  // Events per thread; the sanitizer builds may ask for fewer
  // (VORLAN_TEST_EVENTS), the shape of the run stays the same.
  static int eventsPerThread() {
    const char* n = std::getenv("VORLAN_TEST_EVENTS");
    return n != nullptr ? std::atoi(n) : 10000;
  }

  struct Burst {
    int accepted = 0;
    int refused = 0;   // KEST_E_QUEUE_FULL
    int other = 0;     // any other status: never expected
    int numbered = 0;  // refused calls that gave out a transaction number
    std::vector<std::string> acceptedFeatures;
  };

  // kThreads threads report `events` feature starts each, as fast as they
  // can; feature codes "thread-index".
  static Burst burst(int events) {
    std::vector<std::vector<std::string>> accepted(kThreads);
    std::atomic<int> refused{0}, other{0}, numbered{0};
    std::vector<std::thread> reporters;
    for (int t = 0; t < kThreads; ++t)
      reporters.emplace_back([&, t] {
        for (int i = 0; i < events; ++i) {
          std::string feature = std::to_string(t) + "-" + std::to_string(i);
          unsigned int transaction = 0;
          int rc = KVAFeatureStart("u", feature.c_str(), nullptr, &transaction);
          if (rc == KEST_OK) {
            accepted[t].push_back(feature);
          } else if (rc == KEST_E_QUEUE_FULL) {
            ++refused;
            if (transaction != 0) ++numbered;
          } else {
            ++other;
          }
        }
      });
    for (auto& r : reporters) r.join();
    Burst b;
    b.refused = refused.load();
    b.other = other.load();
    b.numbered = numbered.load();
    for (auto& a : accepted)
      b.acceptedFeatures.insert(b.acceptedFeatures.end(), a.begin(), a.end());
    b.accepted = static_cast<int>(b.acceptedFeatures.size());
    std::sort(b.acceptedFeatures.begin(), b.acceptedFeatures.end());
    return b;
  }

  // The feature codes of the live records in the cache file, sorted.
  static std::vector<std::string> cachedFeatures(const std::string& path) {
    std::vector<std::string> features;
    std::unique_ptr<CacheFile> cache;
    if (CacheFile::open(path, 512u << 20, &cache, nullptr) != 0) return {};
    CacheFile::Hold hold(cache.get(), nullptr);
    std::vector<CacheRecordSpan> records;
    if (hold.status() != 0 || cache->scan(&records, nullptr) != 0) return {};
    std::string data;
    for (const CacheRecordSpan& r : records)
      if (r.live && cache->read(r, &data) == 0)
        features.push_back(childText(test::children(data), "featurecode"));
    std::sort(features.begin(), features.end());
    return features;
  }
};

// Eight application threads report a burst at once, far more than the
// waiting jobs' memory holds: every call is taken, what does not fit waits
// in the cache file and follows as the workers make room, and the service
// receives every record once and nothing else.
TEST_F(BurstTest, EveryRecordOfABurstIsDeliveredOnce) {
  const int events = eventsPerThread();
  startService();
  open();
  ASSERT_TRUE(waitUntil(locationKnown));
  Burst b = burst(events);
  EXPECT_EQ(b.refused, 0);
  EXPECT_EQ(b.other, 0);
  EXPECT_EQ(test::statistic("Refused Reports"), "0");
  const std::size_t total = static_cast<std::size_t>(kThreads) * events;
  // Every record and the one location request.
  ASSERT_TRUE(waitUntil(
      [&] {
        std::this_thread::sleep_for(milliseconds(50));
        return test::recordedCount(*service_) >= total + 1;
      },
      std::chrono::seconds(600)))
      << test::recordedCount(*service_) << " of " << total + 1;
  std::this_thread::sleep_for(milliseconds(200));
  std::vector<test::Received> got = test::records(*service_);
  EXPECT_EQ(got.size(), total);
  std::vector<std::string> features;
  for (const auto& r : got)
    features.push_back(childText(test::children(r.record), "featurecode"));
  std::sort(features.begin(), features.end());
  EXPECT_EQ(std::adjacent_find(features.begin(), features.end()),
            features.end())
      << "a record arrived twice";
  EXPECT_TRUE(features == b.acceptedFeatures)
      << features.size() << " records received, " << b.accepted << " accepted";
  // The full-size burst outruns the service (some 600 records a second)
  // by far: records went through the cache, and came back out of it.
  if (events >= 10000) {
    EXPECT_NE(test::statistic("Cache writes"), "0");
  }
}

// Against a service that is down the records fail at once and go to the
// cache; a call is refused only when the memory of both queues is taken
// (small here, so that the burst reaches it), and each refusal is counted
// and gives out no transaction number.
// Every record a call accepted is in the cache after the close, once. The
// log tells of the refusals in a few lines, not one a refusal.
TEST_F(BurstTest, ABurstAgainstAServiceThatIsDownIsKeptOrRefusedAndCounted) {
  const int events = eventsPerThread();
  startService();
  open("<QueueMemory>65536</QueueMemory><LogLevel>1</LogLevel>");
  ASSERT_TRUE(waitUntil(locationKnown));
  char* path = nullptr;
  ASSERT_STATUS(KestGetFilepath(".cache", &path), KEST_OK);
  const std::string cachePath = path;
  std::free(path);
  ASSERT_STATUS(KestGetFilepath(".log", &path), KEST_OK);
  const std::string logPath = path;
  std::free(path);
  service_.reset();  // down: connections are refused from now on
  Burst b = burst(events);
  EXPECT_EQ(b.other, 0);
  EXPECT_GT(b.refused, 0) << "the bound was never reached";
  EXPECT_EQ(b.numbered, 0) << "a refused call handed out a number";
  EXPECT_GT(b.accepted, 0);
  EXPECT_EQ(b.accepted + b.refused, kThreads * events);
  EXPECT_EQ(test::statistic("Refused Reports"), std::to_string(b.refused));
  ASSERT_STATUS(KestLibClose(), KEST_OK);
  // The first refusal of a run as it is, the rest counted: "repeated N
  // times", at most once a second. All of them, in the end.
  std::istringstream log(test::readFile(logPath));
  int refusalLines = 0, told = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("Report refused") == std::string::npos) continue;
    ++refusalLines;
    std::size_t at = line.find("repeated ");
    told += at == std::string::npos ? 1 : std::atoi(line.c_str() + at + 9);
  }
  EXPECT_LT(refusalLines, 20) << "one line a refusal";
  EXPECT_EQ(told, b.refused);
  std::vector<std::string> cached = cachedFeatures(cachePath);
  EXPECT_EQ(std::adjacent_find(cached.begin(), cached.end()), cached.end())
      << "a record kept twice";
  EXPECT_TRUE(cached == b.acceptedFeatures)
      << cached.size() << " records cached, " << b.accepted << " accepted";
}

}  // namespace
}  // namespace vorlan
