#include "analytics/kvaP.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "analytics/gethostloc.h"
#include "analytics/kvaCache.h"
#include "analytics/kvasoap.h"
#include "runtime/helpers.h"
#include "runtime/logging.h"
#include "runtime/perProcess.h"
#include "sysinfo/gethostinfoP.h"

namespace vorlan {

// The process's context, and the calls inside the library that may use
// it; a child made by fork() starts without either.
struct ContextSlot {
  std::atomic<KvaContext*> context{nullptr};
  std::atomic<int> callsInside{0};
};

namespace {

constexpr const char* kUnit = "kvaP";

PerProcess<ContextSlot> contextSlot;

std::size_t queuedJobWeight(void* job) {
  return jobWeight(*static_cast<const KvaJob*>(job));
}

// How often the close looks whether the calls inside have left, and a
// flush whether the location request has ended.
constexpr apr_interval_time_t kCallsInsidePoll = 200;
constexpr apr_interval_time_t kFlushPoll = 1000;

// Takes the context down: exchanges under way are cut short, every record
// not delivered goes to the cache file, the threads are joined.
void destroyKvaContext(KvaContext* ctx) {
  if (ctx == nullptr) return;
  // First: the watch may ask for the location, through the pool.
  if (ctx->privacy != nullptr) ctx->privacy->stopWatch();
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
  ctx->heldOutLine.flush(ctx->log);
  ctx->cameBackLine.flush(ctx->log);
  ctx->locationFailedLine.flush(ctx->log);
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
  // Transaction numbers are of local time: its offset is read now, not on
  // every call, which would take the C library's time-zone lock each time.
  refreshUtcOffset();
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
  pool->maxWaitingBytes = settings.queueMemory;
  KestThread* cache = nullptr;
  const int capacity =
      settings.cacheQueueLength != 0
          ? settings.cacheQueueLength
          : static_cast<int>(std::min<std::size_t>(
                settings.queueMemory / kJobFixedWeight + 1, kMaxQueueCapacity));
  if (int rc = createKestThread(&cache, capacity, cacheUnsentJob, log,
                                queuedJobWeight, settings.queueMemory);
      rc != 0)
    return rc;
  ctx->cacheThread.reset(cache);
  VorlanXML* store = nullptr;
  if (int rc = createSysInfoStore(&store, log); rc != 0) return rc;
  ctx->sysInfo.reset(store);
  store->filePath = settings.sinfoPath;
  ctx->privacy.reset(new (std::nothrow) PrivacyChoice(
      store, settings.sinfoPath, ctx->encoding, settings.identityFlags, log));
  if (ctx->privacy == nullptr) return KEST_E_MEMORY;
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
    writeLog(kLogExit, log, "%s: %d:%d", kUnit, __LINE__, rc);
    return rc;
  }
  // From now on its writes (a description, a privacy choice) do not wait
  // long for another process.
  ctx->sysInfo->lockPatience = kWorkFileLockPatience;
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
    writeLog(kLogExit, log, "%s: %d:%d", kUnit, __LINE__, rc);
  ctx->privacy->settle();
  if (int rc =
          startKestThread(ctx->cacheThread.get(), kvaCacheThread, ctx, log);
      rc != 0) {
    writeLog(kLogError, log, "Initialization failed %s: %d", kUnit, __LINE__);
    return rc;
  }
  if (!isLocationKnown(ctx->hostLocation.get(), log) &&
      ctx->privacy->locationMayBeAsked())
    queueLocationRequest(ctx, log);
  // Another process's choice that allows reporting here asks for the
  // location, as this process's own does.
  if (int rc = ctx->privacy->startWatch([ctx] { kvaRequestLocation(ctx); });
      rc != 0) {
    writeLog(kLogError, log, "Privacy watch not started %s: %d", kUnit,
             __LINE__);
    return rc;
  }
  return 0;
}

}  // namespace

KvaContext* kvaContext() { return contextSlot.get().context.load(); }

// The count goes up before the context is read, and the close takes the
// context away before it reads the count (both sequentially consistent):
// a call either counts before the close looks, and the close waits for
// it, or reads the context after it is gone.
CallInside::CallInside() : slot_(&contextSlot.get()) {
  slot_->callsInside.fetch_add(1);
  context_ = slot_->context.load();
}

CallInside::~CallInside() { slot_->callsInside.fetch_sub(1); }

int kvaLibOpen(const KvaSettings& settings, LogContext* frameLog) {
  logEntry(frameLog, kUnit, __LINE__);
  ContextSlot& slot = contextSlot.get();
  if (slot.context.load() != nullptr)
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
  slot.context.store(ctx);
  writeLog(kLogExit, log, "KVA Initialization complete %s: %d", kUnit,
           __LINE__);
  return 0;
}

int kvaLibClose(LogContext* frameLog) {
  writeLog(kLogEntry, frameLog, "kvaLibClose called %s: %d", kUnit, __LINE__);
  ContextSlot& slot = contextSlot.get();
  if (slot.context.load() == nullptr) {
    writeLog(kLogExit, frameLog, "kvaLibClose %s: %d", kUnit, __LINE__);
    return KEST_E_KVA_NOT_OPEN;
  }
  // First what was accepted goes, for as long as the application allows.
  KvaContext* ctx = slot.context.load();
  if (ctx->settings.closeTimeoutMs != 0)
    kvaFlush(ctx, ctx->settings.closeTimeoutMs);
  ctx = slot.context.exchange(nullptr);
  // Calls that came in before it went finish first: hosts close from a
  // shutdown hook or a signal while other threads still report.
  while (slot.callsInside.load() != 0) apr_sleep(kCallsInsidePoll);
  LogContext* log = ctx->log;
  ctx->refusedLine.flush(log);
  ctx->spilledLine.flush(log);
  destroyKvaContext(ctx);
  closeLog(log);
  writeLog(kLogExit, frameLog, "kvaLibclose complete %s: %d", kUnit, __LINE__);
  return 0;
}

int kvaFlush(KvaContext* ctx, std::uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeoutMs);
  DeliveryLedger::Drained drained = ctx->ledger.drain(deadline);
  if (drained.timedOut) return KEST_E_FLUSH_TIMEOUT;
  bool kept = drained.kept;
  if (drained.parked) {
    // Records that went to the cache for want of the location: the reply
    // to the request under way resends them before the request ends.
    while (ctx->locationRequest.pending()) {
      if (Clock::now() >= deadline) return KEST_E_FLUSH_TIMEOUT;
      apr_sleep(kFlushPoll);
    }
    // What that resend (or the cache thread's, for a record written after
    // the reply) handed on.
    DeliveryLedger::Drained resent = ctx->ledger.drain(deadline);
    if (resent.timedOut) return KEST_E_FLUSH_TIMEOUT;
    kept = kept || resent.kept || resent.parked || cacheHoldsRecords(ctx);
  }
  return kept ? KEST_E_FLUSH_KEPT : 0;
}

int kvaRequestLocation(KvaContext* ctx) {
  if (ctx == nullptr) return KEST_E_KVA_NOT_OPEN;
  if (!ctx->privacy->locationMayBeAsked()) return KEST_E_PRIVACY;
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

}  // namespace vorlan
