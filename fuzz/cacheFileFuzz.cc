// libFuzzer target: an offline cache file of any content and a bound M
// under 6000 (from the input's first two bytes; the rest is the file),
// opened, added to and passed through as a resend does, by the cache file
// alone. Invariants:
// - the open gives 0: a file is read as it is, cut back or emptied;
// - after the open, an append and a pass the file holds together (checked
//   here without the library's reader): at most max(M, 5) bytes, a header
//   whose write offset starts a record or ends the file, lengths that chain
//   exactly to the end, each record live ("<") or consumed ("0");
// - an append leaves its record in the file, or refuses one that can never
//   fit and leaves the file as it was;
// - a pass reads back every live record the scan found, as the file holds
//   it, marks each consumed, and empties the file;
// - nothing allocates by a length read from the file (libFuzzer's limit).
#include <apr_general.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "analytics/cacheFile.h"

namespace {

void check(bool invariant) {
  if (!invariant) std::abort();
}

std::string cachePath;
std::string readAll() {
  std::string bytes;
  if (std::FILE* f = std::fopen(cachePath.c_str(), "rb")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
      bytes.append(buffer, n);
    std::fclose(f);
  }
  return bytes;
}

void writeAll(const std::string& bytes) {
  std::FILE* f = std::fopen(cachePath.c_str(), "wb");
  check(f != nullptr);
  check(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  check(std::fclose(f) == 0);
}

std::uint32_t u32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1]))
             << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2]))
             << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]))
             << 24;
}

// The data of every record; aborts unless the file holds together.
std::vector<std::string> holdsTogether(std::uint32_t maxCache) {
  const std::string b = readAll();
  check(b.size() >= 5 && b.size() <= std::max<std::uint64_t>(maxCache, 5));
  const std::uint32_t offset = u32(b, 1);
  bool offsetSeen = offset == 5 || offset == b.size();
  std::vector<std::string> records;
  std::size_t at = 5;
  while (at < b.size()) {
    check(at + 4 <= b.size());
    std::uint32_t length = u32(b, at);
    check(length > 0 && at + 4 + length <= b.size());
    records.push_back(b.substr(at + 4, length));
    check(records.back()[0] == '<' || records.back()[0] == '0');
    at += 4 + length;
    offsetSeen = offsetSeen || offset == at;
  }
  check(offsetSeen);
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  check(apr_initialize() == APR_SUCCESS);
  char dir[] = "/tmp/vorlan-cache-fuzz-XXXXXX";
  check(mkdtemp(dir) != nullptr);
  cachePath = std::string(dir) + "/fuzz.cache";
  static std::string directory = dir;
  std::atexit([] {
    unlink(cachePath.c_str());
    rmdir(directory.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return 0;
  // Small sizes are the interesting ones; the file itself is at most a few
  // kilobytes.
  const std::uint32_t maxCache = (data[0] | data[1] << 8) % 6000;
  writeAll(std::string(reinterpret_cast<const char*>(data) + 2, size - 2));
  std::unique_ptr<vorlan::CacheFile> cache;
  check(vorlan::CacheFile::open(cachePath, maxCache, &cache, nullptr) == 0);
  holdsTogether(maxCache);
  const std::string opened = readAll();

  vorlan::CacheFile::Hold hold(cache.get(), nullptr);
  check(hold.status() == 0);
  const std::string stored =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<vorlanserver type=\"RecordLogIn\"><mark>new</mark></vorlanserver>\n";
  std::uint64_t written = 0;
  int rc = cache->append(stored, &written, nullptr);
  check(rc == 0 || rc == KEST_E_CACHE_TOO_SMALL);
  std::vector<std::string> records = holdsTogether(maxCache);
  if (rc == 0)
    check(written > stored.size() &&
          std::find(records.begin(), records.end(), stored) != records.end());
  else
    check(readAll() == opened);

  // A resend's pass: every live record read back as it lies, then consumed.
  std::vector<vorlan::CacheRecordSpan> spans;
  check(cache->scan(&spans, nullptr) == 0);
  std::vector<std::string> before = holdsTogether(maxCache);
  check(spans.size() == before.size());
  std::string read;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (!spans[i].live) continue;
    check(cache->read(spans[i], &read) == 0 && read == before[i]);
    check(cache->markConsumed(spans[i]) == 0);
  }
  for (const std::string& left : holdsTogether(maxCache)) check(left[0] == '0');
  check(cache->empty() == 0);
  check(holdsTogether(maxCache).empty());
  return 0;
}
