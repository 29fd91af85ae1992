// libFuzzer target: an offline cache file of any content and a maximum size
// M under 6000 (from the input's first two bytes; the rest is the file),
// opened, added to and resent as the library does. Invariants:
// - the open gives 0: a file is read as it is, cut back or emptied;
// - after the open, an append and a resend the file holds together (checked
//   here without the library's reader): at most max(M, 5) bytes, a header
//   whose write offset starts a record or ends the file, lengths that chain
//   exactly to the end, each record live ("<") or consumed ("0");
// - an append leaves its record in the file, or refuses one that can never
//   fit and leaves the file as it was;
// - a resend gives 0 (the file is then its header alone) or stops at a
//   record that does not parse; every record it sent again carries the
//   location of the resend;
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

#include "analytics/gethostloc.h"
#include "analytics/kvaCache.h"
#include "analytics/kvaP.h"
#include "analytics/kvasoap.h"
#include "analytics/privacy.h"
#include "xml/SIAccess.h"
#include "xml/HLAccess.h"
#include "xml/xmlHelpers.h"

namespace {

void check(bool invariant) {
  if (!invariant) std::abort();
}

std::string cachePath;
// The records a resend handed on (the pool refuses them, so they land in
// the cache thread's queue, which no thread takes from).
std::vector<vorlan::KvaJob*> resent;

void keepResent(void* job) {
  resent.push_back(static_cast<vorlan::KvaJob*>(job));
}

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

// The parts of a context that opening, appending and resending use: the
// cache lock and queue, a SOAP pool that refuses every job (so a resent
// record goes to the queue), a privacy choice that allows reporting (no
// choice stored, a build that reports by default) and a known location.
// Made anew for each input, so that nothing outlives it.
std::unique_ptr<vorlan::KvaContext> makeContext(std::uint32_t maxCache) {
  auto ctx = std::make_unique<vorlan::KvaContext>();
  ctx->settings.cachePath = cachePath;
  ctx->settings.maxCacheSize = maxCache;
  vorlan::VorlanXML* store = nullptr;
  check(vorlan::createSysInfoStore(&store, nullptr) == 0);
  ctx->sysInfo.reset(store);
  ctx->privacy = std::make_unique<vorlan::PrivacyChoice>(
      store, cachePath + ".sinfo", 1, 0, nullptr);
  ctx->privacy->settle();
  check(ctx->privacy->recordsMayLeave());
  vorlan::KestThread* thread = nullptr;
  check(vorlan::createKestThread(&thread, 1 << 16, keepResent, nullptr) == 0);
  ctx->cacheThread.reset(thread);
  vorlan::KestPool* pool = nullptr;
  check(vorlan::createKestPool(&pool, 1, 1, "KestSoap", nullptr, nullptr) == 0);
  ctx->soapPool.reset(pool);
  check(vorlan::cancelKestPool(pool, nullptr) == 0);
  check(vorlan::createHostLocation(&ctx->hostLocation, nullptr) == 0);
  const char reply[] =
      "<vorlanserver><location><country>Utopia</country>"
      "<countryid>42</countryid></location></vorlanserver>";
  vorlan::XmlDocPtr doc;
  check(vorlan::textToXml(reply, sizeof reply - 1, &doc, nullptr) == 0);
  check(vorlan::storeLocationReply(ctx->hostLocation.get(), &doc, nullptr) ==
        0);
  return ctx;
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
  std::unique_ptr<vorlan::KvaContext> owner = makeContext(maxCache);
  vorlan::KvaContext* ctx = owner.get();

  check(vorlan::openKvaCache(ctx, nullptr) == 0);
  holdsTogether(maxCache);
  const std::string opened = readAll();

  const std::string text =
      "<vorlanserver type=\"RecordLogIn\"><mark>new</mark></vorlanserver>";
  vorlan::XmlDocPtr record;
  check(vorlan::textToXml(text.data(), text.size(), &record, nullptr) == 0);
  std::string stored;
  vorlan::xmlToText(&stored, record.get(), nullptr);
  long written = vorlan::appendCacheRecord(ctx, record.get(), nullptr);
  check(written > 0 || written == KEST_E_CACHE_TOO_SMALL);
  std::vector<std::string> records = holdsTogether(maxCache);
  if (written > 0)
    check(std::find(records.begin(), records.end(), stored) != records.end());
  else
    check(readAll() == opened);

  int rc = vorlan::resendCache(ctx, nullptr);
  check(rc == 0 || rc == KEST_E_XML_READ || rc == KEST_E_CACHE_XML);
  std::vector<std::string> left = holdsTogether(maxCache);
  if (rc == 0) check(left.empty());
  vorlan::drainKestThread(ctx->cacheThread.get(), nullptr);
  for (vorlan::KvaJob* job : resent) {
    xmlNode* root = xmlDocGetRootElement(job->request.get());
    check(root != nullptr && xmlGetLastChild(root) != nullptr);
    check(
        std::strcmp(reinterpret_cast<const char*>(xmlGetLastChild(root)->name),
                    "cacheloc") == 0);
    vorlan::freeKvaJob(job, nullptr);
  }
  resent.clear();
  vorlan::closeKvaCache(ctx);
  return 0;
}
