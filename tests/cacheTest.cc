// The offline cache: its file byte for byte, where records go in the ring,
// resends, damaged files, and the file shared with other processes and
// surviving closes and kills. The subsystem is opened on a cache file and
// with a maximum size of the test's choosing (kvaLibOpen), or through the
// library's interface where the build's maximum size does.
#include <apr_queue.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analytics/gethostloc.h"
#include "analytics/kvaCache.h"
#include "analyticsUtil.h"
#include "cacheUtil.h"
#include "include/vorlan.h"
#include "runtime/logging.h"
#include "serviceFixture.h"
#include "testUtil.h"

namespace vorlan {
namespace {

using test::childText;
using test::readFile;
using test::SizedRecord;
using test::sizedRecord;
using test::TempDir;
using test::TestService;
using test::waitUntil;
using test::writeFile;

constexpr const char* kWriter = VORLAN_CACHE_WRITER;

std::string u32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

std::uint32_t readU32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// A cache file's bytes: the header, then each data length-first.
std::string cacheImage(char flag, std::uint32_t offset,
                       const std::vector<std::string>& records) {
  std::string out = flag + u32(offset);
  for (const std::string& data : records)
    out += u32(static_cast<std::uint32_t>(data.size())) + data;
  return out;
}
std::string emptyCache() { return cacheImage('0', 5, {}); }

// The end of a file of these records.
std::uint32_t endOf(const std::vector<std::string>& records) {
  return static_cast<std::uint32_t>(cacheImage('0', 0, records).size());
}

// Data of `size` bytes that a reader takes for a live record.
std::string liveData(std::size_t size, char fill = 'x') {
  return "<" + std::string(size - 1, fill);
}

// A cache file read by the test itself.
struct CachedRecord {
  std::string data;
  bool live() const { return !data.empty() && data[0] == '<'; }
};
struct CacheContent {
  bool wellFormed = false;  // header and lengths hold together to the end
  std::uint32_t offset = 0;
  std::vector<CachedRecord> records;
};
CacheContent parseCache(const std::string& bytes) {
  CacheContent c;
  if (bytes.size() < 5) return c;
  c.offset = readU32(bytes, 1);
  std::size_t at = 5;
  bool offsetSeen = c.offset == at;
  while (at + 4 <= bytes.size()) {
    std::uint32_t length = readU32(bytes, at);
    if (length == 0 || at + 4 + length > bytes.size()) return c;
    c.records.push_back({bytes.substr(at + 4, length)});
    at += 4 + length;
    offsetSeen = offsetSeen || c.offset == at;
  }
  c.wellFormed = at == bytes.size() && offsetSeen;
  return c;
}

// The marks of the live records, in file order.
std::vector<std::string> liveMarks(const CacheContent& c) {
  std::vector<std::string> marks;
  for (const CachedRecord& r : c.records)
    if (r.live()) marks.push_back(childText(test::children(r.data), "mark"));
  return marks;
}

// The marks of the records the service received, and of those among them
// resent from the cache (a "cacheloc" last).
std::vector<std::string> receivedMarks(const TestService& service,
                                       bool resentOnly = false) {
  std::vector<std::string> marks;
  for (const test::Received& r : test::records(service)) {
    std::vector<test::RecordChild> c = test::children(r.record);
    if (resentOnly && (c.empty() || c.back().name != "cacheloc")) continue;
    marks.push_back(childText(c, "mark"));
  }
  return marks;
}

// The marks the service received, each once.
std::set<std::string> distinctMarks(const TestService& service) {
  std::vector<std::string> marks = receivedMarks(service);
  return {marks.begin(), marks.end()};
}

std::multiset<std::string> asSet(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

// Reports feature starts "F0", "F1" ... up to `count`; their feature codes,
// or none when a report failed.
std::multiset<std::string> reportFeatures(int count) {
  std::multiset<std::string> reported;
  for (int i = 0; i < count; ++i) {
    std::string feature = "F" + std::to_string(i);
    if (KVAFeatureStart("u", feature.c_str(), nullptr, nullptr) != KEST_OK)
      return {};
    reported.insert(feature);
  }
  return reported;
}

std::multiset<std::string> featureCodes(const std::vector<std::string>& xml) {
  std::multiset<std::string> codes;
  for (const std::string& r : xml)
    codes.insert(childText(test::children(r), "featurecode"));
  return codes;
}

// The feature codes of the live records of a cache file.
std::multiset<std::string> cachedFeatures(const std::string& path) {
  std::vector<std::string> live;
  for (const CachedRecord& r : parseCache(readFile(path)).records)
    if (r.live()) live.push_back(r.data);
  return featureCodes(live);
}

// How the subsystem is opened.
struct Options {
  std::uint32_t maxCache = 25000;
  bool offline = false;
  bool privacyOn = false;  // nothing is reported, nor asked for
  int cacheQueue = 25;
};

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_STATUS(openLog(&log_, 0, 5000, 4, logPath().c_str()), KEST_OK);
  }
  void TearDown() override {
    KestLibClose();
    if (kvaContext() != nullptr) kvaLibClose(log_);
    closeLog(log_);
  }

  std::string cachePath() const { return dir_.file("test.cache"); }
  std::string logPath() const { return dir_.file("test.log"); }
  static KvaContext* ctx() { return kvaContext(); }

  void startService() {
    service_ = std::make_unique<TestService>(dir_);
    ASSERT_TRUE(service_->ok());
  }
  // Opens the subsystem on cachePath(), against the test service when one
  // runs, else against a port that refuses connections.
  int open(const Options& o = {}) {
    KvaSettings s =
        test::cacheSettings(cachePath(), o.maxCache,
                            service_ != nullptr ? service_->port() : refusing_);
    s.offline = o.offline;
    s.identityFlags = o.privacyOn ? 2 : 0;
    s.cacheQueueLength = o.cacheQueue;
    return kvaLibOpen(s, log_);
  }
  int close() { return kvaLibClose(log_); }
  static bool locationKnown() {
    return ctx() != nullptr &&
           isLocationKnown(ctx()->hostLocation.get(), nullptr);
  }
  // The bytes the append wrote, or its status when it failed.
  long append(const SizedRecord& r) {
    std::uint64_t written = 0;
    int rc = appendCacheRecord(ctx(), r.text, &written, log_);
    return rc != 0 ? rc : static_cast<long>(written);
  }
  CacheContent cache() const { return parseCache(readFile(cachePath())); }
  // Hands the cache thread a record of `size` bytes marked `mark`, as a
  // worker hands it one that could not be sent; with `lackedLocation` one
  // made while the location was unknown.
  int queueRecord(const std::string& mark, std::size_t size,
                  bool lackedLocation = false) {
    KvaJobPtr job;
    if (int rc = createKvaJob(ctx(), nullptr, &job, log_); rc != 0) return rc;
    setKvaJobFlags(ctx(), job.get(), 0, log_);
    if (lackedLocation) job->flags &= ~kJobLocationKnown;
    job->type = kLogIn;
    job->context = ctx();
    job->request = std::move(sizedRecord(size, mark, true).doc);
    return queueForCache(ctx(), &job, log_);
  }

  // Has another process append `count` records marked "r-0" ... to the
  // cache file (of at most `maxCache` bytes), built as the reporting
  // functions build them.
  void appendElsewhere(std::uint32_t maxCache, int count) {
    test::LineProcess writer(kWriter, cachePath());
    ASSERT_EQ(writer.ask("open " + std::to_string(maxCache)), "0");
    ASSERT_TRUE(writer.send("append r " + std::to_string(count)));
    std::string line;
    while ((line = writer.nextLine()) != "done" && !line.empty()) {
    }
    ASSERT_EQ(line, "done");
  }
  // The writer's command that opens it online against the test service.
  std::string onlineCommand(std::uint32_t maxCache) const {
    return "online " + std::to_string(service_->port()) + " " +
           std::to_string(maxCache);
  }

  // The log's lines so far that hold `text`; `level` 0 for any level.
  std::vector<std::string> logLines(const std::string& text, int level = 0) {
    waitUntil([&] { return pendingLogRecords(log_) == 0; });
    std::vector<std::string> lines;
    std::istringstream in(readFile(logPath()));
    std::string tag = " loglevel=" + std::to_string(level) + " ";
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos &&
          (level == 0 || line.find(tag) != std::string::npos))
        lines.push_back(line);
    return lines;
  }
  // Errors of the cache: of its file, or of the cache thread.
  std::vector<std::string> cacheErrors() {
    std::vector<std::string> lines = logLines("cacheFile", 1);
    for (std::string& line : logLines("kvaCache", 1))
      lines.push_back(std::move(line));
    return lines;
  }

  TempDir dir_;
  LogContext* log_ = nullptr;
  std::unique_ptr<TestService> service_;
  int refusing_ = test::freePort();
};

// Header, then each record's length and text, nothing else.
TEST_F(CacheTest, RecordsFollowTheHeaderLengthFirst) {
  ASSERT_STATUS(open({.privacyOn = true}), KEST_OK);
  EXPECT_EQ(readFile(cachePath()), emptyCache()) << "a new file: its header";
  SizedRecord a = sizedRecord(300, "a"), b = sizedRecord(301, "b");
  ASSERT_EQ(b.text.size(), 301u);
  EXPECT_EQ(a.text.substr(0, 5), "<?xml");
  EXPECT_EQ(append(a), 304);
  EXPECT_EQ(append(b), 305);
  EXPECT_EQ(readFile(cachePath()),
            "0" + u32(614) + u32(300) + a.text + u32(301) + b.text);

  // What the reporting functions cache is the record as it would be sent.
  ASSERT_STATUS(close(), KEST_OK);
  ASSERT_STATUS(open({.offline = true}), KEST_OK);
  ASSERT_STATUS(KVALogin("u", nullptr, nullptr), KEST_OK);
  ASSERT_TRUE(waitUntil([] { return test::statistic("Cache writes") == "1"; }));
  CacheContent c = cache();
  ASSERT_TRUE(c.wellFormed);
  ASSERT_EQ(c.records.size(), 3u);
  std::string type;
  std::vector<test::RecordChild> children =
      test::children(c.records[2].data, &type);
  EXPECT_EQ(type, "RecordLogIn");
  EXPECT_EQ(childText(children, "username"), "u");
  EXPECT_EQ(c.offset, readFile(cachePath()).size());
}

// M = 25000 and texts of 1000 bytes: 24 appends, then the 25th wraps and
// replaces the first two records by a padding record and itself.
TEST_F(CacheTest, AFullCacheWrapsOverItsOldestRecords) {
  ASSERT_STATUS(open({.maxCache = 25000, .privacyOn = true}), KEST_OK);
  std::vector<SizedRecord> records;
  for (int i = 0; i < 26; ++i) {
    records.push_back(sizedRecord(1000, std::to_string(i)));
    ASSERT_EQ(records.back().text.size(), 1000u);
  }
  for (int i = 0; i < 24; ++i) ASSERT_EQ(append(records[i]), 1004) << i;
  const std::string before = readFile(cachePath());
  ASSERT_EQ(before.size(), 24101u);
  EXPECT_EQ(before.substr(0, 5), "0" + u32(24101));

  const std::string padding = u32(1000) + std::string(1000, '0');
  EXPECT_EQ(append(records[24]), 2008);
  std::string after = readFile(cachePath());
  ASSERT_EQ(after.size(), 24101u) << "a wrap does not grow the file";
  EXPECT_EQ(after.substr(0, 5), "1" + u32(2013));
  EXPECT_EQ(after.substr(5, 1004), padding);
  EXPECT_EQ(after.substr(1009, 1004), u32(1000) + records[24].text);
  EXPECT_EQ(after.substr(2013), before.substr(2013));

  // Wrapped, each record replaces the oldest ones at the write offset.
  EXPECT_EQ(append(records[25]), 2008);
  after = readFile(cachePath());
  EXPECT_EQ(after.substr(0, 5), "1" + u32(4021));
  EXPECT_EQ(after.substr(2013, 1004), padding);
  EXPECT_EQ(after.substr(3017, 1004), u32(1000) + records[25].text);
  EXPECT_EQ(after.substr(4021), before.substr(4021));
}

// Records the full ring overwrites are lost: each is counted, and the
// loss is logged at level 1 with how many, not once a record.
TEST_F(CacheTest, RecordsTheFullRingOverwritesAreCountedAndLogged) {
  ASSERT_STATUS(open({.maxCache = 25000, .offline = true, .cacheQueue = 100}),
                KEST_OK);
  constexpr int kRecords = 60;
  for (int i = 0; i < kRecords; ++i)
    ASSERT_STATUS(queueRecord(std::to_string(i), 1000), KEST_OK);
  ASSERT_TRUE(waitUntil([] {
    return test::statistic("Cache writes") == std::to_string(kRecords);
  }));
  CacheContent c = cache();
  ASSERT_TRUE(c.wellFormed);
  const long live = std::count_if(c.records.begin(), c.records.end(),
                                  [](const CachedRecord& r) { return r.live(); });
  ASSERT_LT(live, kRecords);
  EXPECT_EQ(test::statistic("Lost Records"), std::to_string(kRecords - live));
  std::vector<std::string> lines = logLines("records overwritten", 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(lines.size(), 5u) << "one line for a run of losses";
}

// Every live record an append replaces is counted, and only those: over
// many appends of uneven sizes, some of which find the room left before
// the bound too small and wrap over the records they passed, what was
// counted is what is gone.
TEST(CacheFileRing, WhatAnAppendCountsAsOverwrittenIsWhatIsGone) {
  TempDir dir;
  std::unique_ptr<CacheFile> file;
  ASSERT_STATUS(CacheFile::open(dir.file("ring.cache"), 2000, &file, nullptr),
                KEST_OK);
  constexpr int kAppends = 5000;
  std::uint64_t seed = 1;
  std::uint64_t counted = 0;
  for (int i = 0; i < kAppends; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const std::string data = "<" + std::string(20 + (seed >> 33) % 400, 'x');
    CacheFile::Hold hold(file.get(), nullptr);
    ASSERT_STATUS(hold.status(), KEST_OK);
    std::uint64_t written = 0;
    std::uint32_t overwritten = 0;
    ASSERT_STATUS(file->append(data, &written, nullptr, &overwritten), KEST_OK);
    counted += overwritten;
  }
  CacheFile::Hold hold(file.get(), nullptr);
  std::vector<CacheRecordSpan> records;
  ASSERT_STATUS(file->scan(&records, nullptr), KEST_OK);
  const auto live = std::count_if(records.begin(), records.end(),
                                  [](const CacheRecordSpan& r) { return r.live; });
  EXPECT_EQ(counted, static_cast<std::uint64_t>(kAppends - live));
}

// A record this process has lent to a resend is not lost when the ring
// replaces it (its resend delivers it, or writes it again); one not lent
// is.
TEST(CacheFileRing, ARecordOnItsWayIsNotCountedAsOverwritten) {
  for (bool lent : {true, false}) {
    SCOPED_TRACE(lent ? "lent" : "not lent");
    TempDir dir;
    std::unique_ptr<CacheFile> file;
    ASSERT_STATUS(
        CacheFile::open(dir.file("ring.cache"), 2000, &file, nullptr),
        KEST_OK);
    CacheFile::Hold hold(file.get(), nullptr);
    ASSERT_STATUS(hold.status(), KEST_OK);
    std::uint64_t written = 0;
    std::uint32_t overwritten = 0;
    // 5 + 1004 + 904 bytes: the third wraps and replaces the first alone.
    const std::string first = "<" + std::string(999, 'a');
    ASSERT_STATUS(file->append(first, &written, nullptr), KEST_OK);
    std::vector<CacheRecordSpan> records;
    ASSERT_STATUS(file->scan(&records, nullptr), KEST_OK);
    ASSERT_EQ(records.size(), 1u);
    if (lent) {
      ASSERT_TRUE(file->lend(cacheRecordRef(records[0], first)));
    }
    std::uint32_t counted = 0;
    for (std::size_t size : {900, 990}) {
      ASSERT_STATUS(file->append("<" + std::string(size - 1, 'b'), &written,
                                 nullptr, &overwritten),
                    KEST_OK);
      counted += overwritten;
    }
    ASSERT_STATUS(file->scan(&records, nullptr), KEST_OK);
    ASSERT_EQ(std::count_if(records.begin(), records.end(),
                            [](const CacheRecordSpan& r) { return r.live; }),
              2)
        << "the first record was replaced";
    EXPECT_EQ(counted, lent ? 0u : 1u);
  }
}

// A text of M - 14 bytes is the longest an empty cache takes (it leaves
// room for the shortest padding record); one byte more can never be
// stored, and the cache thread counts the failure.
TEST_F(CacheTest, ARecordLargerThanTheCacheCanHoldIsRefused) {
  constexpr std::uint32_t kMax = 3000;
  ASSERT_STATUS(open({.maxCache = kMax, .offline = true}), KEST_OK);
  SizedRecord over = sizedRecord(kMax - 13, "over");
  SizedRecord fits = sizedRecord(kMax - 14, "fits");
  EXPECT_EQ(append(over), KEST_E_CACHE_TOO_SMALL);
  EXPECT_EQ(readFile(cachePath()), emptyCache());
  EXPECT_EQ(append(fits), static_cast<long>(kMax - 10));
  const std::string full = cacheImage('0', kMax - 5, {fits.text});
  EXPECT_TRUE(readFile(cachePath()) == full);

  std::string large(kMax, 'a');
  ASSERT_STATUS(KVALogin("u", large.c_str(), nullptr), KEST_OK);
  ASSERT_TRUE(waitUntil([] { return test::statistic("Cache fails") == "1"; }));
  EXPECT_EQ(test::statistic("Cache writes"), "0");
  EXPECT_TRUE(readFile(cachePath()) == full);
}

// A maximum size that leaves no room for any record: nothing is written,
// nothing breaks, and the header alone is no damage.
TEST_F(CacheTest, ACacheWithoutRoomNeverWritesARecord) {
  for (std::uint32_t maxCache : {0u, 4u, 20u}) {
    SCOPED_TRACE("M = " + std::to_string(maxCache));
    std::remove(cachePath().c_str());
    ASSERT_STATUS(open({.maxCache = maxCache, .offline = true}), KEST_OK);
    for (int i = 0; i < 3; ++i)
      ASSERT_STATUS(KVALogin("u", nullptr, nullptr), KEST_OK);
    SizedRecord r = sizedRecord(200, "r");
    EXPECT_EQ(append(r), KEST_E_CACHE_TOO_SMALL);
    if (maxCache != 0) {  // records are kept, and fail
      EXPECT_TRUE(
          waitUntil([] { return test::statistic("Cache fails") == "3"; }));
    }
    EXPECT_EQ(test::statistic("Cache writes"), "0");
    ASSERT_STATUS(close(), KEST_OK);
    EXPECT_EQ(readFile(cachePath()), emptyCache());
    ASSERT_STATUS(open({.maxCache = maxCache, .offline = true}), KEST_OK);
    ASSERT_STATUS(close(), KEST_OK);
    EXPECT_EQ(readFile(cachePath()), emptyCache());
  }
  EXPECT_TRUE(logLines("emptied", 1).empty()) << "a header is no damage";
}

// Resent records keep the elements they were built with and gain the
// location of the resend; the file is empty afterwards.
TEST_F(CacheTest, ResentRecordsKeepTheirElements) {
  ASSERT_STATUS(open({.offline = true}), KEST_OK);
  ASSERT_EQ(reportFeatures(3).size(), 3u);
  ASSERT_TRUE(waitUntil([] { return test::statistic("Cache writes") == "3"; }));
  ASSERT_STATUS(close(), KEST_OK);
  std::map<std::string, std::vector<test::RecordChild>> cached;
  for (const CachedRecord& r : cache().records) {
    std::vector<test::RecordChild> c = test::children(r.data);
    cached[childText(c, "featurecode")] = c;
  }
  ASSERT_EQ(cached.size(), 3u);

  startService();
  ASSERT_STATUS(open(), KEST_OK);
  ASSERT_TRUE(waitUntil(locationKnown));
  ASSERT_STATUS(KVASendCache("u", nullptr), KEST_OK);
  ASSERT_TRUE(waitUntil([&] { return test::records(*service_).size() >= 3; }));
  for (const test::Received& r : test::records(*service_)) {
    std::vector<test::RecordChild> got = test::children(r.record);
    std::string feature = childText(got, "featurecode");
    SCOPED_TRACE(feature);
    ASSERT_EQ(cached.count(feature), 1u);
    const std::vector<test::RecordChild>& old = cached[feature];
    ASSERT_EQ(got.size(), old.size() + 1);
    for (std::size_t i = 0; i < old.size(); ++i) {
      EXPECT_EQ(got[i].name, old[i].name);
      EXPECT_EQ(got[i].text, old[i].text);
    }
    EXPECT_EQ(got.back().name, "cacheloc");
    EXPECT_NE(got.back().text.find("42"), std::string::npos);
    EXPECT_EQ(childText(got, "location").find("42"), std::string::npos)
        << "the location of the moment the record was made";
    cached.erase(feature);
  }
  EXPECT_TRUE(waitUntil([&] { return readFile(cachePath()) == emptyCache(); }));
}

// A pass sends the live records in file order; a record without a type is
// dropped, and one that cannot be read back is dropped too, logged with
// its transaction: neither holds up the records behind it. A record is
// checked like input: one planted in the shared file with a type that is
// not a record operation the library caches (a line break that would
// reach the request's headers, markup, a request that is never cached),
// another root, another build's identity, or more than the library writes
// is dropped, never sent.
TEST_F(CacheTest, AResendGoesPastAnUnreadableRecord) {
  const std::string decl = "<?xml version=\"1.0\"?>\n";
  const std::string ids =
      "<transactionid>1_1</transactionid><productid>00345</productid>"
      "<customerid>12</customerid>";
  auto record = [&](const std::string& mark, const std::string& type =
                                                 "type=\"RecordLogIn\"") {
    return decl + "<vorlanserver " + type + ">" + ids + "<mark>" + mark +
           "</mark></vorlanserver>";
  };
  const std::string sent = record("a");
  const std::string untyped = decl + "<vorlanserver>" + ids +
                              "<mark>b</mark></vorlanserver>";
  const std::string broken =
      decl +
      "<vorlanserver type=\"RecordLogIn\"><transactionid>77_123</transactionid>"
      "<mark>c</mark>";
  const std::string later = record("d");
  const std::string consumed = std::string(500, '0');
  std::vector<std::string> records = {consumed, sent, untyped, broken};
  for (const std::string& planted :
       {record("e", "type=\"RecordLogIn&#13;&#10;X-Injected: 1\""),
        record("f", "type=\"Record&lt;x/&gt;\""),
        record("g", "type=\"HelloWorld\""),
        decl + "<other type=\"RecordLogIn\">" + ids +
            "<mark>h</mark></other>",
        record("i", "type=\"RecordLogIn\" extra=\"1\""),
        decl + "<vorlanserver type=\"RecordLogIn\"><transactionid>1_1"
               "</transactionid><productid>99999</productid><customerid>12"
               "</customerid><mark>j</mark></vorlanserver>",
        decl + "<vorlanserver type=\"RecordLogIn\">" + ids + ids +
            "<mark>k</mark></vorlanserver>",
        decl + "<vorlanserver type=\"RecordLogIn\">" + ids +
            "<!-- x --><mark>l</mark></vorlanserver>",
        decl + "<vorlanserver type=\"RecordLogIn\"><mark>m</mark>"
               "</vorlanserver>"})
    records.push_back(planted);
  records.push_back(later);
  writeFile(cachePath(), cacheImage('0', endOf(records), records));

  startService();
  ASSERT_STATUS(open(), KEST_OK);
  ASSERT_TRUE(waitUntil(locationKnown));
  // The location reply sent the cache; a pass finds nothing more.
  ASSERT_TRUE(
      waitUntil([&] { return receivedMarks(*service_, true).size() == 2; }));
  EXPECT_STATUS(resendCache(ctx(), ResendPace::kEndWhenFull, log_), KEST_OK);
  EXPECT_TRUE(
      waitUntil([&] { return readFile(cachePath()) == emptyCache(); }));
  EXPECT_EQ(asSet(receivedMarks(*service_, true)),
            (std::multiset<std::string>{"a", "d"}));
  std::vector<std::string> dropped = logLines("77_123", 1);
  EXPECT_EQ(dropped.size(), 1u) << "the unreadable record, by its transaction";
  // Every record dropped is lost, and counted: the untyped one, the broken
  // one and the nine planted ones.
  EXPECT_EQ(test::statistic("Lost Records"), "11");
}

// Offline, an order to resend is taken from the queue and freed: nothing is
// written for it, nothing is tried.
TEST_F(CacheTest, OfflineAResendOrderIsFreed) {
  ASSERT_STATUS(open({.offline = true}), KEST_OK);
  ASSERT_STATUS(KVALogin("first", nullptr, nullptr), KEST_OK);
  ASSERT_TRUE(waitUntil([] { return test::statistic("Cache writes") == "1"; }));
  ASSERT_STATUS(KVASendCache("u", nullptr), KEST_OK);
  // The order is ahead of this record in the cache thread's queue.
  ASSERT_STATUS(KVALogin("second", nullptr, nullptr), KEST_OK);
  ASSERT_TRUE(waitUntil([] { return test::statistic("Cache writes") == "2"; }));
  CacheContent c = cache();
  ASSERT_EQ(c.records.size(), 2u);
  for (const CachedRecord& r : c.records) {
    std::string type;
    test::children(r.data, &type);
    EXPECT_EQ(type, "RecordLogIn");
  }
  EXPECT_FALSE(ctx()->locationRequest.resendOwed());
  EXPECT_TRUE(logLines("CACHETHREADSENDQ").empty());
  EXPECT_EQ(test::statistic("Cache fails"), "0");
}

// Without a location a resend is refused; the refused order is repeated by
// the worker that receives the next location reply.
TEST_F(CacheTest, WithoutALocationTheResendFollowsTheNextReply) {
  startService();
  ASSERT_TRUE(service_->control(R"({"mode": "fault"})"));
  ASSERT_STATUS(open(), KEST_OK);
  for (const char* user : {"x", "y"})
    ASSERT_STATUS(KVALogin(user, nullptr, nullptr), KEST_OK);
  ASSERT_TRUE(waitUntil([] { return test::statistic("Cache writes") == "2"; }));
  EXPECT_STATUS(resendCache(ctx(), ResendPace::kEndWhenFull, log_), KEST_E_CACHE_LOCATION);
  ASSERT_STATUS(KVASendCache("u", nullptr), KEST_OK);
  ASSERT_TRUE(waitUntil([] { return ctx()->locationRequest.resendOwed(); }));
  EXPECT_EQ(liveMarks(cache()).size(), 2u) << "nothing was resent";
  EXPECT_TRUE(receivedMarks(*service_).empty());

  ASSERT_TRUE(service_->control(R"({"mode": "normal"})"));
  // A request may still be running out its attempts; ask until one gets
  // through.
  ASSERT_TRUE(waitUntil([] {
    kvaRequestLocation(ctx());
    return locationKnown();
  }));
  ASSERT_TRUE(
      waitUntil([&] { return receivedMarks(*service_, true).size() >= 2; }));
  std::multiset<std::string> users;
  for (const test::Received& r : test::records(*service_))
    users.insert(childText(test::children(r.record), "username"));
  EXPECT_EQ(users, (std::multiset<std::string>{"x", "y"}));
  EXPECT_FALSE(ctx()->locationRequest.resendOwed());
  EXPECT_TRUE(waitUntil([&] { return readFile(cachePath()) == emptyCache(); }));
}

// Past 80 % of M the cache thread orders one resend, and no other until
// that one has run.
TEST_F(CacheTest, TheFillMarkOrdersOneResendAtATime) {
  startService();
  ASSERT_STATUS(open({.maxCache = 25000, .cacheQueue = 100}), KEST_OK);
  ASSERT_TRUE(waitUntil(locationKnown));
  KestThread* thread = ctx()->cacheThread.get();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // 24 records of 1004 bytes; the mark (20000) is passed by the 20th,
    // and the four after it are written while the order waits behind them.
    std::unique_lock<Mutex> held(ctx()->cacheFile->mutex());
    for (int i = 0; i < 24; ++i) {
      ASSERT_STATUS(
          queueRecord(std::to_string(round) + "-" + std::to_string(i), 1000),
          KEST_OK);
    }
    ASSERT_TRUE(waitUntil([&] { return apr_queue_size(thread->queue) == 23; }));
    held.unlock();
    ASSERT_TRUE(waitUntil(
        [&] { return receivedMarks(*service_, true).size() >= 24u * round; }));
    EXPECT_EQ(logLines("CACHETHREADSENDQ<").size(),
              static_cast<std::size_t>(round));
    // Emptied once every record it sent was delivered.
    ASSERT_TRUE(
        waitUntil([&] { return readFile(cachePath()) == emptyCache(); }));
  }
  std::vector<std::string> marks = receivedMarks(*service_, true);
  EXPECT_EQ(marks.size(), 48u);
  EXPECT_EQ(asSet(marks).size(), 48u);
}

// Client data is refused at the call when its record, one level deeper,
// could not be read back from the cache; at the limit it is accepted, and
// goes through the cache. (Written indented, such a record takes some
// 130 KB.)
TEST_F(CacheTest, ClientDataNestedAsDeepAsTheCacheCarries) {
  startService();
  ASSERT_TRUE(service_->control(R"({"mode": "delay", "seconds": 1})"));
  ASSERT_STATUS(open({.maxCache = 1000000}), KEST_OK);
  // The record: "vorlanserver", "kvaclientdata", then the client data.
  const std::string past = test::nestedElements(kMaxXmlDepth - 1);
  const std::string atLimit = test::nestedElements(kMaxXmlDepth - 2);
  EXPECT_STATUS(KVALogin("deep", past.c_str(), nullptr),
                KEST_E_REGISTRATION_XML);
  ASSERT_STATUS(KVALogin("deep", atLimit.c_str(), nullptr), KEST_OK);
  ASSERT_TRUE(waitUntil([] { return test::statistic("Cache writes") == "1"; }));
  ASSERT_TRUE(service_->control(R"({"mode": "normal"})"));
  ASSERT_TRUE(waitUntil([&] { return test::records(*service_).size() == 1; }));
  std::vector<test::Received> got = test::records(*service_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].record.find("<cacheloc>"), std::string::npos);
  EXPECT_TRUE(waitUntil([&] { return liveMarks(cache()).empty(); }));
}

// A record that waited for the location and reaches the cache thread only
// after the reply made it known has missed that reply's resend: it is sent
// all the same.
TEST_F(CacheTest, ARecordCachedAfterTheLocationReplyIsSent) {
  startService();
  ASSERT_STATUS(open(), KEST_OK);
  ASSERT_TRUE(waitUntil(locationKnown));
  ASSERT_STATUS(queueRecord("late", 500, /*lackedLocation=*/true), KEST_OK);
  EXPECT_TRUE(waitUntil([&] {
    return receivedMarks(*service_, true) == std::vector<std::string>{"late"};
  }));
  EXPECT_TRUE(waitUntil([&] { return liveMarks(cache()).empty(); }));
}

// Records still waiting for the cache thread when the library closes are
// written all the same.
TEST_F(CacheTest, RecordsQueuedForTheCacheThreadAtCloseAreWritten) {
  ASSERT_STATUS(open({.privacyOn = true}), KEST_OK);
  KestThread* thread = ctx()->cacheThread.get();
  std::unique_lock<Mutex> held(ctx()->cacheFile->mutex());
  for (int i = 0; i < 5; ++i)
    ASSERT_STATUS(queueRecord(std::to_string(i), 500), KEST_OK);
  // The thread holds the first and waits for the cache lock.
  ASSERT_TRUE(waitUntil([&] { return apr_queue_size(thread->queue) == 4; }));
  int closed = KEST_E_KVA_NOT_OPEN;
  std::thread closer([&] { closed = close(); });
  bool stopping = waitUntil([&] { return kestThreadStopping(thread); });
  held.unlock();
  closer.join();
  ASSERT_TRUE(stopping);
  ASSERT_STATUS(closed, KEST_OK);
  std::vector<std::string> marks = liveMarks(cache());
  EXPECT_EQ(marks, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

// Two processes append to the file, one also resends, at the same time:
// every record arrives once, and the file is never found damaged.
TEST_F(CacheTest, TwoProcessesShareTheFile) {
  constexpr int kEach = 120;
  constexpr std::uint32_t kMax = 2000000;
  startService();
  ASSERT_STATUS(open({.maxCache = kMax}), KEST_OK);
  ASSERT_TRUE(waitUntil(locationKnown));
  test::LineProcess writer(kWriter, cachePath());
  ASSERT_EQ(writer.ask("open " + std::to_string(kMax)), "0");
  ASSERT_TRUE(writer.send("append w " + std::to_string(kEach)));
  for (int i = 0; i < kEach; ++i) {
    XmlDocPtr record;
    ASSERT_STATUS(test::markedRecord("p-" + std::to_string(i), &record),
                  KEST_OK);
    std::string text;
    xmlToText(&text, record.get(), nullptr);
    std::uint64_t written = 0;
    ASSERT_STATUS(appendCacheRecord(ctx(), text, &written, log_), KEST_OK);
    ASSERT_GT(written, 0u);
    if (i % 10 == 9) {
      ASSERT_STATUS(resendCache(ctx(), ResendPace::kEndWhenFull, log_), KEST_OK);
    }
  }
  std::string line;
  int appended = 0;
  while ((line = writer.nextLine()) != "done" && !line.empty())
    if (line.find(" -") == std::string::npos) ++appended;
  EXPECT_EQ(appended, kEach);
  ASSERT_STATUS(resendCache(ctx(), ResendPace::kEndWhenFull, log_), KEST_OK);
  EXPECT_TRUE(
      waitUntil([&] { return readFile(cachePath()) == emptyCache(); }));

  std::multiset<std::string> expected;
  for (int i = 0; i < kEach; ++i) {
    expected.insert("p-" + std::to_string(i));
    expected.insert("w-" + std::to_string(i));
  }
  ASSERT_TRUE(waitUntil(
      [&] { return receivedMarks(*service_).size() >= expected.size(); }));
  EXPECT_EQ(asSet(receivedMarks(*service_)), expected);
  EXPECT_TRUE(cacheErrors().empty());
}

// A writer killed in the middle of a burst of appends: the next open reads
// the file and every append that had returned is resent.
TEST_F(CacheTest, AKilledWriterLosesNoCompletedRecord) {
  constexpr std::uint32_t kMax = 20000000;
  std::set<std::string> completed;
  {
    test::LineProcess writer(kWriter, cachePath());
    ASSERT_EQ(writer.ask("open " + std::to_string(kMax)), "0");
    ASSERT_TRUE(writer.send("append k 5000"));
    std::string line;
    auto take = [&](const std::string& answer) {
      std::size_t space = answer.find(' ');
      if (space != std::string::npos && std::stol(answer.substr(space)) > 0)
        completed.insert(answer.substr(0, space));
    };
    while (completed.size() < 100 && !(line = writer.nextLine()).empty())
      take(line);
    ASSERT_EQ(kill(writer.pid(), SIGKILL), 0);
    while (!(line = writer.nextLine()).empty() && line != "done") take(line);
    ASSERT_NE(line, "done") << "killed before the burst ended";
  }
  startService();
  ASSERT_STATUS(open({.maxCache = kMax}), KEST_OK);
  std::vector<std::string> kept = liveMarks(cache());
  for (const std::string& mark : completed)
    EXPECT_EQ(std::count(kept.begin(), kept.end(), mark), 1) << mark;
  ASSERT_TRUE(waitUntil(locationKnown));
  ASSERT_STATUS(resendCache(ctx(), ResendPace::kEndWhenFull, log_), KEST_OK);
  ASSERT_TRUE(waitUntil(
      [&] { return receivedMarks(*service_).size() >= kept.size(); }));
  EXPECT_EQ(asSet(receivedMarks(*service_)), asSet(kept));
  EXPECT_TRUE(
      waitUntil([&] { return readFile(cachePath()) == emptyCache(); }));
}

// A process killed in the middle of a resend pass: a record leaves the file
// only once delivered, so the next run sends every record the killed one
// had not (some perhaps twice), and none is lost.
TEST_F(CacheTest, AResendKilledMidwayLosesNoRecord) {
  constexpr std::uint32_t kMax = 20000000;
  constexpr int kRecords = 3000;
  ASSERT_NO_FATAL_FAILURE(appendElsewhere(kMax, kRecords));
  startService();
  // Slow answers: the pass has handed every record on long before the
  // service has taken them all.
  ASSERT_TRUE(service_->control(R"({"mode": "delay", "seconds": 0.05})"));
  {
    test::LineProcess sender(kWriter, cachePath());
    ASSERT_EQ(sender.ask(onlineCommand(kMax)), "0");
    ASSERT_TRUE(
        waitUntil([&] { return receivedMarks(*service_).size() >= 200; }));
    ASSERT_EQ(kill(sender.pid(), SIGKILL), 0);
  }
  std::size_t before = receivedMarks(*service_).size();
  ASSERT_LT(before, static_cast<std::size_t>(kRecords))
      << "killed before the pass ended";
  ASSERT_TRUE(service_->control(R"({"mode": "normal"})"));
  ASSERT_STATUS(open({.maxCache = kMax}), KEST_OK);  // its location resends
  std::set<std::string> expected;
  for (int i = 0; i < kRecords; ++i) expected.insert("r-" + std::to_string(i));
  auto delivered = [&] { return distinctMarks(*service_); };
  waitUntil([&] { return delivered().size() >= expected.size(); },
            std::chrono::seconds(60));
  EXPECT_EQ(delivered(), expected);
}

// Another process keeps a shared lock on the cache file (anyone who may
// read it can): the library does not wait for it. The open returns at
// once and records are delivered; records the service turns away wait in
// memory and are written once the lock is given back; a close while it is
// kept does not wait for the file, and counts what it could not write.
TEST_F(CacheTest, AnotherProcessKeepingTheFileLockedHoldsNothingUp) {
  using Clock = std::chrono::steady_clock;
  writeFile(cachePath(), emptyCache());
  // Both kinds of advisory lock, shared, for as long as it runs.
  const char* script =
      "import fcntl, sys, time\n"
      "f = open(sys.argv[1], 'rb')\n"
      "fcntl.flock(f, fcntl.LOCK_SH)\n"
      "fcntl.lockf(f, fcntl.LOCK_SH)\n"
      "print('locked', flush=True)\n"
      "time.sleep(20)\n";
  auto holdFile = [&] {
    auto holder = std::make_unique<test::Child>(
        std::vector<std::string>{"python3", "-c", script, cachePath()});
    EXPECT_EQ(holder->nextLine(), "locked\n");
    return holder;
  };
  startService();
  for (bool releasedBeforeClose : {true, false}) {
    SCOPED_TRACE(releasedBeforeClose ? "released" : "kept at close");
    std::unique_ptr<test::Child> holder = holdFile();
    ASSERT_TRUE(service_->control(R"({"mode": "normal"})"));
    Clock::time_point start = Clock::now();
    ASSERT_STATUS(open(), KEST_OK);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    ASSERT_TRUE(waitUntil(locationKnown));
    const std::size_t before = test::records(*service_).size();
    for (int i = 0; i < 10; ++i)
      ASSERT_STATUS(KVALogin("held", nullptr, nullptr), KEST_OK);
    EXPECT_TRUE(waitUntil(
        [&] { return test::records(*service_).size() == before + 10; }));
    ASSERT_TRUE(service_->control(R"({"mode": "fault"})"));
    for (int i = 0; i < 5; ++i)
      ASSERT_STATUS(KVALogin("turned away", nullptr, nullptr), KEST_OK);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(test::statistic("Cache writes"), "0") << "the file is kept";
    if (releasedBeforeClose) {
      holder.reset();  // the lock goes with its process
      EXPECT_TRUE(
          waitUntil([] { return test::statistic("Cache writes") == "5"; }));
      EXPECT_EQ(liveMarks(cache()).size(), 5u);
      EXPECT_EQ(test::statistic("Lost Records"), "0");
    }
    start = Clock::now();
    ASSERT_STATUS(close(), KEST_OK);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    if (!releasedBeforeClose) {
      std::vector<std::string> lost =
          logLines("Cache file kept by another process", 1);
      EXPECT_FALSE(lost.empty()) << "the five turned away";
      EXPECT_LE(lost.size(), 2u) << "a line, then how often it repeated";
      EXPECT_EQ(liveMarks(cache()).size(), 5u) << "the first run's five";
    }
  }
}

// A record another process's resend has on its way is not sent again by
// this process's resend meanwhile: the lender's lock on its bytes tells.
TEST_F(CacheTest, ARecordOnItsWayIsNotSentAgainByAnotherProcess) {
  constexpr std::uint32_t kMax = 20000000;
  constexpr int kRecords = 300;
  ASSERT_NO_FATAL_FAILURE(appendElsewhere(kMax, kRecords));
  startService();
  ASSERT_TRUE(service_->control(R"({"mode": "delay", "seconds": 0.1})"));
  test::LineProcess sender(kWriter, cachePath());
  ASSERT_EQ(sender.ask(onlineCommand(kMax)), "0");
  ASSERT_TRUE(waitUntil([&] { return receivedMarks(*service_).size() >= 10; }));
  ASSERT_STATUS(open({.maxCache = kMax}), KEST_OK);  // its location resends
  ASSERT_TRUE(waitUntil(locationKnown));
  auto distinct = [&] { return distinctMarks(*service_).size(); };
  ASSERT_TRUE(waitUntil([&] { return distinct() == kRecords; },
                        std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(receivedMarks(*service_).size() - distinct(), 20u)
      << "records sent twice";
}

// Runs the cacheWriter on `cachePath` with `input`, killed by SIGKILL as it
// enters its `nth` write (strace delivers the signal). True when it was
// killed, false when it ran to its end.
bool runWriterKilledAt(const std::string& cachePath, int nth,
                       const std::string& input) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  const std::string inject =
      "inject=write:signal=KILL:when=" + std::to_string(nth);
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(in[0], 0);
    dup2(null, 1);
    dup2(null, 2);
    execlp("strace", "strace", "-qq", "-o", "/dev/null", "-e", "trace=write",
           "-e", inject.c_str(), kWriter, cachePath.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  bool fed = write(in[1], input.data(), input.size()) ==
             static_cast<ssize_t>(input.size());
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(fed);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 127)
      << "strace could not be run";
  return (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
         (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL);
}

// A writer killed as it enters any one of its writes: the next open reads
// the file, which then holds together and keeps every record that the
// interrupted append was not replacing.
TEST_F(CacheTest, AWriterKilledAtAnyWriteKeepsWhatItWasNotReplacing) {
  struct Case {
    const char* name;
    std::uint32_t maxCache;
    std::vector<std::pair<std::string, std::size_t>> before;
    std::vector<std::string> kept;
  } cases[] = {
      {"appending at the end", 25000, {{"a", 500}, {"b", 1500}}, {"a", "b"}},
      // The new record replaces "a" and "b", and ends where "b" ended.
      {"wrapping over the oldest",
       3000,
       {{"a", 500}, {"b", 1500}, {"c", 900}},
       {"c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> texts;
    std::set<std::string> known = {"d-0"};
    for (const auto& [mark, size] : c.before) {
      texts.push_back(sizedRecord(size, mark).text);
      known.insert(mark);
    }
    const std::string prepared = cacheImage('0', endOf(texts), texts);
    const std::string input =
        "open " + std::to_string(c.maxCache) + "\nappend d 1 1000\n";
    bool killed = true;
    for (int nth = 1; killed && nth < 100; ++nth) {
      SCOPED_TRACE("killed at write " + std::to_string(nth));
      writeFile(cachePath(), prepared);
      killed = runWriterKilledAt(cachePath(), nth, input);
      ASSERT_STATUS(open({.maxCache = c.maxCache, .privacyOn = true}), KEST_OK);
      CacheContent after = cache();
      EXPECT_TRUE(after.wellFormed);
      std::vector<std::string> marks = liveMarks(after);
      for (const std::string& mark : c.kept)
        EXPECT_EQ(std::count(marks.begin(), marks.end(), mark), 1) << mark;
      for (const std::string& mark : marks)
        EXPECT_EQ(known.count(mark), 1u) << "[" << mark << "]";
      if (!killed) {
        EXPECT_EQ(std::count(marks.begin(), marks.end(), "d-0"), 1);
      }
      ASSERT_STATUS(close(), KEST_OK);
    }
    EXPECT_FALSE(killed) << "the writer never got to its end";
  }
}

// The cache file's name is never followed elsewhere, nor opened when it is
// not a regular file; the open fails and touches nothing.
TEST_F(CacheTest, TheFileIsNeverALinkNorSpecial) {
  const std::string outside = dir_.file("outside");
  const std::string missing = dir_.file("missing");
  struct Case {
    const char* name;
    std::function<int()> plant;
  } cases[] = {
      {"a link to a file",
       [&] { return symlink(outside.c_str(), cachePath().c_str()); }},
      {"a dangling link",
       [&] { return symlink(missing.c_str(), cachePath().c_str()); }},
      {"a FIFO", [&] { return mkfifo(cachePath().c_str(), 0600); }},
      {"a directory", [&] { return mkdir(cachePath().c_str(), 0700); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(outside, "untouched");
    ASSERT_EQ(c.plant(), 0);
    EXPECT_STATUS(open({.privacyOn = true}), KEST_E_CACHE_OPEN);
    EXPECT_EQ(kvaContext(), nullptr);
    EXPECT_EQ(readFile(outside), "untouched");
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
    std::remove(cachePath().c_str());
  }
}

// The library's own parameter document, with the test service or a port
// that refuses connections.
std::string libraryDocument(const std::string& workDir, int port,
                            const std::string& extra = "") {
  return "<p><KVAEnabled>1</KVAEnabled><WorkDir>" + workDir +
         "</WorkDir><DaemonIP>127.0.0.1</DaemonIP><DaemonPort>" +
         std::to_string(port) + "</DaemonPort>" + extra + "</p>";
}

std::string libraryCachePath() {
  char* path = nullptr;
  if (KestGetFilepath(".cache", &path) != KEST_OK) return "";
  std::string out = path;
  std::free(path);
  return out;
}

// Events reported to a service that is down and closed at once are all in
// the cache, and the next resend delivers them.
TEST_F(CacheTest, RecordsReportedJustBeforeCloseAreKept) {
  ASSERT_STATUS(KestLibOpen(libraryDocument(dir_.path(), refusing_).c_str()),
                KEST_OK);
  const std::string path = libraryCachePath();
  ASSERT_FALSE(path.empty());
  const std::multiset<std::string> reported = reportFeatures(20);
  ASSERT_EQ(reported.size(), 20u);
  ASSERT_STATUS(KestLibClose(), KEST_OK);
  EXPECT_EQ(cachedFeatures(path), reported);

  startService();
  ASSERT_STATUS(
      KestLibOpen(libraryDocument(dir_.path(), service_->port()).c_str()),
      KEST_OK);
  ASSERT_TRUE(waitUntil([] { return test::statistic("LocationInfo") == "1"; }));
  ASSERT_STATUS(KVASendCache("u", nullptr), KEST_OK);
  ASSERT_TRUE(waitUntil([&] { return test::records(*service_).size() >= 20; }));
  std::vector<std::string> delivered;
  for (const test::Received& r : test::records(*service_))
    delivered.push_back(r.record);
  EXPECT_EQ(featureCodes(delivered), reported);
}

// A short cache queue and a service that refuses connections: the workers
// wait for room rather than lose records.
TEST_F(CacheTest, AShortQueueLosesNoRecord) {
  ASSERT_STATUS(open({.maxCache = 1000000, .cacheQueue = 5}), KEST_OK);
  const std::multiset<std::string> reported = reportFeatures(200);
  ASSERT_EQ(reported.size(), 200u);
  ASSERT_TRUE(waitUntil([] { return test::statistic("Cache writes") == "200"; },
                        std::chrono::seconds(10)));
  EXPECT_EQ(test::statistic("Cache fails"), "0");
  ASSERT_STATUS(close(), KEST_OK);
  EXPECT_EQ(cachedFeatures(cachePath()), reported);
}

// The open reads the file it finds: a file that holds together is kept as
// it is (also a wrapped one of exactly M bytes); a record cut short at the
// write offset (a writer ended while writing it) is cut off; anything else
// is emptied, with an error in the log. Never a crash, nor an allocation
// the size of a damaged length.
TEST_F(CacheTest, OpenKeepsOnlyAFileThatHoldsTogether) {
  constexpr std::uint32_t kMax = 3000;
  const std::string a = liveData(1000, 'a'), b = liveData(1000, 'b');
  const std::string zeros(1000, '0');
  const std::string cutA =
      cacheImage('0', 1009, {a}) + u32(1000) + b.substr(0, 500);
  const std::string onlyA = cacheImage('0', 1009, {a});
  // What the log says of it: nothing, an error, or either.
  enum Report { kQuiet, kError, kEither };
  struct Case {
    const char* name;
    std::string bytes;
    std::string after;  // the file after the open
    Report report;
  } cases[] = {
      {"wrapped, exactly M bytes",
       cacheImage('1', 1009, {zeros, a, liveData(983)}),
       cacheImage('1', 1009, {zeros, a, liveData(983)}), kQuiet},
      {"header only", emptyCache(), emptyCache(), kQuiet},
      // The header was not written after the last record.
      {"records after the header's write offset", cacheImage('0', 1009, {a, b}),
       cacheImage('0', 2013, {a, b}), kQuiet},
      {"a record cut short at the write offset",
       onlyA + u32(1000) + b.substr(0, 500), onlyA, kEither},
      {"a length field cut short at the write offset",
       onlyA + u32(1000).substr(0, 2), onlyA, kEither},
      {"one byte more than M", cacheImage('1', 1009, {zeros, a, liveData(984)}),
       emptyCache(), kError},
      {"shorter than a header", "0" + u32(5).substr(0, 3), emptyCache(),
       kError},
      {"write offset in the header", cacheImage('0', 3, {a}), emptyCache(),
       kError},
      {"write offset of 0", cacheImage('0', 0, {a}), emptyCache(), kError},
      {"write offset past the end", cacheImage('0', 2500, {a, b}), emptyCache(),
       kError},
      {"write offset past M", cacheImage('1', 0x7FFFFFF0, {a, b}), emptyCache(),
       kError},
      {"write offset inside a record", cacheImage('0', 500, {a, b}),
       emptyCache(), kError},
      {"a length past the end", cacheImage('0', 2013, {a}) + u32(2000) + b,
       emptyCache(), kError},
      {"a length above M", cacheImage('0', 2013, {a}) + u32(0xFFFFFFF0) + b,
       emptyCache(), kError},
      {"a length of 0", cacheImage('0', 2013, {a}) + u32(0) + b, emptyCache(),
       kError},
      {"a record neither live nor consumed",
       cacheImage('0', 2013, {a, "x" + b.substr(1)}), emptyCache(), kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(cachePath(), c.bytes);
    std::size_t errorsBefore = cacheErrors().size();
    ASSERT_STATUS(open({.maxCache = kMax, .privacyOn = true}), KEST_OK);
    EXPECT_TRUE(readFile(cachePath()) == c.after);
    std::size_t errors = cacheErrors().size() - errorsBefore;
    EXPECT_TRUE(c.report == kEither || (errors > 0) == (c.report == kError))
        << errors << " errors";
    // What the open kept takes the next record where it belongs.
    SizedRecord next = sizedRecord(200, "next");
    EXPECT_GT(append(next), 0);
    CacheContent after = cache();
    EXPECT_TRUE(after.wellFormed);
    std::vector<std::string> marks = liveMarks(after);
    EXPECT_EQ(std::count(marks.begin(), marks.end(), "next"), 1);
    ASSERT_STATUS(close(), KEST_OK);
  }
}

// A service that takes records and never answers: closing cuts the
// exchanges short at once and keeps their records, and those of the jobs
// still waiting for a worker.
TEST_F(CacheTest, CloseDoesNotWaitForTheService) {
  startService();
  ASSERT_STATUS(KestLibOpen(libraryDocument(dir_.path(), service_->port(),
                                            "<KVATRANSTO>30000</KVATRANSTO>")
                                .c_str()),
                KEST_OK);
  const std::string path = libraryCachePath();
  ASSERT_TRUE(waitUntil([] { return test::statistic("LocationInfo") == "1"; }));
  ASSERT_TRUE(service_->control(R"({"mode": "delay", "seconds": 120})"));
  // Ten exchanges under way (one per worker), five records waiting.
  const std::multiset<std::string> reported = reportFeatures(15);
  ASSERT_EQ(reported.size(), 15u);
  ASSERT_TRUE(waitUntil([&] {
    return test::records(*service_).size() == 10 &&
           std::stoi("0" + test::statistic("Queued Jobs")) >= 5;
  }));
  auto start = std::chrono::steady_clock::now();
  ASSERT_STATUS(KestLibClose(), KEST_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(cachedFeatures(path), reported);
}

// Whether a record is sent at once or waits in the cache for the location
// follows the location the record carries. Here the location becomes known
// while the call is between the job's flags and what its record holds (the
// call waits on the third machine identifier's lock): the record carries
// the known location and is sent at once, with no second location request.
// Each case opens afresh, with the location unknown.
TEST_F(CacheTest, ARecordCarryingAKnownLocationIsSentAtOnce) {
  struct Case {
    const char* name;
    std::function<int()> report;
  } cases[] = {
      {"feature start",
       [] { return KVAFeatureStart("u", "F", nullptr, nullptr); }},
      {"system information",
       [] {
         return KVASysInfo("u", "en", "1", "e", "b", "s", nullptr, nullptr);
       }},
  };
  startService();
  std::size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service_->control(R"({"mode": "delay", "seconds": 1})"));
    ASSERT_STATUS(open(), KEST_OK);
    int reported = KEST_E_KVA_NOT_OPEN;
    std::unique_lock<Mutex> held(ctx()->computerId3Lock);
    std::thread reporter([&] { reported = c.report(); });
    bool known = waitUntil(locationKnown);
    // The record's own exchange is answered at once: one still held by
    // the service at the close would be cut short and kept, and the next
    // open's location reply would send it again.
    bool answering = service_->control(R"({"mode": "normal"})");
    held.unlock();
    reporter.join();
    ASSERT_TRUE(known);
    ASSERT_TRUE(answering);
    ASSERT_STATUS(reported, KEST_OK);
    ASSERT_TRUE(waitUntil([&] {
      return test::records(*service_).size() == before + 1 ||
             test::statistic("Cache writes") != "0";
    }));
    EXPECT_EQ(test::statistic("Cache writes"), "0");
    std::vector<test::Received> got = test::records(*service_);
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_NE(got.back().record.find("<countryid>42</countryid>"),
              std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(test::received(*service_).size(), 2 * (before + 1))
        << "each open's location request and the record, nothing else";
    ASSERT_STATUS(close(), KEST_OK);
    before = got.size();
  }
}

}  // namespace
}  // namespace vorlan
