#include "analytics/kvaP.h"

#include <sys/stat.h>

#include <new>

#include "analytics/gethostloc.h"
#include "analytics/kvaCache.h"
#include "analytics/kvasoap.h"
#include "runtime/logging.h"
#include "runtime/perProcess.h"
#include "sysinfo/gethostinfoP.h"

namespace vorlan {
namespace {

constexpr const char* kUnit = "kvaP";
// How often the stored privacy choice is looked at for another process's
// change: well within a second.
constexpr apr_interval_time_t kPrivacyWatchPeriod = APR_USEC_PER_SEC / 2;

// The process's context; a child made by fork() starts without one.
struct ContextSlot {
  KvaContext* context = nullptr;
};
PerProcess<ContextSlot> contextSlot;

std::int64_t modificationTime(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
         st.st_mtim.tv_nsec;
}

// A pool task, every kPrivacyWatchPeriod: when the ".sinfo" file changed,
// its privacy choice (another process may have made it) becomes this
// process's.
void watchStoredPrivacy(void* data) {
  auto* ctx = static_cast<KvaContext*>(data);
  std::int64_t changed = modificationTime(ctx->settings.sinfoPath);
  if (changed != ctx->sinfoChanged.load()) {
    ctx->sinfoChanged.store(changed);
    if (reloadStoredChoice(ctx->encoding, ctx->sysInfo.get(), ctx->log) == 0)
      readStoredPrivacy(ctx);
  }
  scheduleKestPool(ctx->soapPool.get(), watchStoredPrivacy, ctx,
                   kPrivacyWatchPeriod, nullptr);
}

// Takes the context down: exchanges under way are cut short, every record
// not delivered goes to the cache file, the threads are joined.
void destroyKvaContext(KvaContext* ctx) {
  if (ctx == nullptr) return;
  if (ctx->soapPool != nullptr) {
    // Nothing more is sent: running exchanges end at once and their
    // workers hand the records to the cache thread; waiting jobs are
    // written to the cache by the pool's release function.
    if (ctx->soap != nullptr) abortSoapExchanges(*ctx->soap);
    cancelKestPool(ctx->soapPool.get(), nullptr);
  }
  if (ctx->cacheThread != nullptr) {
    // The thread ends; what is still queued is written by the release
    // function, while the cache file is still open. Until it has ended it
    // may dispatch (a resend): the cancelled pool refuses, but must exist.
    stopKestThread(ctx->cacheThread.get(), nullptr);
    drainKestThread(ctx->cacheThread.get(), nullptr);
  }
  ctx->soapPool.reset();
  closeKvaCache(ctx);
  ctx->cacheThread.reset();
  delete ctx;
}

int createKvaContext(const KvaSettings& settings, LogContext* log,
                     KvaContext** out) {
  *out = nullptr;
  std::unique_ptr<KvaContext> ctx(new (std::nothrow) KvaContext);
  if (ctx == nullptr) return KEST_E_MEMORY;
  ctx->settings = settings;
  ctx->log = log;
  ctx->privacy.store((settings.identityFlags & 2) != 0 ? kPrivacyOn
                                                       : kPrivacyOff);
  SoapClient* soap = nullptr;
  if (int rc = createSoapClient(settings.endpoint, &soap, log); rc != 0)
    return rc;
  ctx->soap.reset(soap);
  KestPool* pool = nullptr;
  if (int rc = createKestPool(&pool, settings.soapThreadsMin,
                              settings.soapThreadsMax, "KestSoap",
                              releaseUnsentJob, log);
      rc != 0)
    return rc;
  ctx->soapPool.reset(pool);
  pool->maxWaiting = static_cast<apr_size_t>(settings.soapQueueLength);
  KestThread* cache = nullptr;
  if (int rc = createKestThread(&cache, settings.cacheQueueLength,
                                cacheUnsentJob, log);
      rc != 0)
    return rc;
  ctx->cacheThread.reset(cache);
  VorlanXML* store = nullptr;
  if (int rc = createSysInfoStore(&store, log); rc != 0) return rc;
  ctx->sysInfo.reset(store);
  store->filePath = settings.sinfoPath;
  if (int rc = createHostLocation(&ctx->hostLocation, log); rc != 0) return rc;
  *out = ctx.release();
  return 0;
}

// The steps of the open after the context exists; a failure leaves the
// context for the caller to destroy.
int startKvaContext(KvaContext* ctx, LogContext* log) {
  const KvaSettings& s = ctx->settings;
  if (int rc = loadSysInfo(ctx->encoding, ctx->sysInfo.get(), &ctx->kvaid, log);
      rc != 0) {
    writeLog(kLogExit | kLogError, log, "%s: %d:%d", kUnit, __LINE__, rc);
    return rc;
  }
  ctx->sinfoChanged.store(modificationTime(s.sinfoPath));
  if (int rc = computeMachineIdentity(s.machineRoot, s.endpoint.customerId,
                                      s.endpoint.productId, ctx->kvaid,
                                      &ctx->machine, log);
      rc != 0)
    return rc;
  if (int rc = openKvaCache(ctx, log); rc != 0) {
    writeLog(kLogError, log, "Cache file unavailable %s: %d", kUnit, __LINE__);
    return rc;
  }
  if (int rc = resetHostLocation(ctx->hostLocation.get(), log); rc != 0)
    writeLog(kLogExit | kLogError, log, "%s: %d:%d", kUnit, __LINE__, rc);
  int stored = readStoredPrivacy(ctx);
  if (stored != kPrivacyOff && stored != kPrivacyOn) {
    writeLog(kLogInfo, log, "Privacy not chosen, the build's default %s: %d",
             kUnit, __LINE__);
    ctx->privacy.store((s.identityFlags & 2) != 0 ? kPrivacyOn : kPrivacyOff);
  }
  if (int rc =
          startKestThread(ctx->cacheThread.get(), kvaCacheThread, ctx, log);
      rc != 0) {
    writeLog(kLogError, log, "Initialization failed %s: %d", kUnit, __LINE__);
    return rc;
  }
  scheduleKestPool(ctx->soapPool.get(), watchStoredPrivacy, ctx,
                   kPrivacyWatchPeriod, nullptr);
  if (isLocationKnown(ctx->hostLocation.get(), log) != 0 &&
      ctx->privacy.load() == kPrivacyOff)
    queueLocationRequest(ctx, log);
  return 0;
}

}  // namespace

KvaContext* kvaContext() { return contextSlot.get().context; }

int kvaLibOpen(const KvaSettings& settings, LogContext* frameLog) {
  logEntry(frameLog, kUnit, __LINE__);
  ContextSlot& slot = contextSlot.get();
  if (slot.context != nullptr)
    return logExit(frameLog, KEST_E_ALREADY_OPEN, kUnit, __LINE__);
  LogContext* log = nullptr;
  if (shareLog(frameLog, "KVA_analytics", &log) != 0)
    return logExit(frameLog, KEST_E_MEMORY, kUnit, __LINE__);
  KvaContext* ctx = nullptr;
  if (int rc = createKvaContext(settings, log, &ctx); rc != 0) {
    closeLog(log);
    return logExit(frameLog, rc, kUnit, __LINE__);
  }
  if (int rc = startKvaContext(ctx, log); rc != 0) {
    destroyKvaContext(ctx);
    closeLog(log);
    return logExit(frameLog, rc, kUnit, __LINE__);
  }
  slot.context = ctx;
  writeLog(kLogExit, log, "KVA Initialization complete %s: %d", kUnit,
           __LINE__);
  return 0;
}

int kvaLibClose(LogContext* frameLog) {
  writeLog(kLogEntry, frameLog, "kvaLibClose called %s: %d", kUnit, __LINE__);
  ContextSlot& slot = contextSlot.get();
  if (slot.context == nullptr) {
    writeLog(kLogExit | kLogWarning, frameLog, "kvaLibClose %s: %d", kUnit,
             __LINE__);
    return KEST_E_KVA_NOT_OPEN;
  }
  KvaContext* ctx = slot.context;
  slot.context = nullptr;
  LogContext* log = ctx->log;
  destroyKvaContext(ctx);
  closeLog(log);
  writeLog(kLogExit, frameLog, "kvaLibclose complete %s: %d", kUnit, __LINE__);
  return 0;
}

int kvaRequestLocation(KvaContext* ctx) {
  if (ctx == nullptr) return KEST_E_KVA_NOT_OPEN;
  if (ctx->privacy.load() != kPrivacyOff) return KEST_E_PRIVACY;
  return queueLocationRequest(ctx, ctx->log);
}

int setComputerId3(const char* id) {
  KvaContext* ctx = kvaContext();
  if (ctx == nullptr) return KEST_E_KVA_NOT_OPEN;
  if (id == nullptr) return KEST_E_INVALID_PARAMETER;
  try {
    MutexLock lock(ctx->computerId3Lock);
    ctx->computerId3 = id;
  } catch (const std::bad_alloc&) {
    return KEST_E_MEMORY;
  }
  return 0;
}

int readStoredPrivacy(KvaContext* ctx) {
  std::uint16_t stored = 0;
  if (int rc = getSysInfoField(1, &stored, ctx->sysInfo.get(), kSiSystemPrivacy,
                               ctx->log);
      rc != 0) {
    writeLog(kLogExit | kLogError, ctx->log, "%s: %d:%d", kUnit, __LINE__, rc);
    return rc;
  }
  int settled = stored == kPrivacyOff || stored == kPrivacyOn
                    ? static_cast<int>(stored)
                    : static_cast<int>(kPrivacyUnset);
  if (settled == kPrivacyUnset)
    writeLog(kLogExit | kLogWarning, ctx->log,
             "Invalid privacy setting %d - %s: %d", stored, kUnit, __LINE__);
  ctx->privacy.store(settled);
  return settled;
}

}  // namespace vorlan
