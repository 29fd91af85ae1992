#include "analytics/kvaCache.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "analytics/gethostloc.h"
#include "analytics/kvaRecord.h"
#include "runtime/forkGate.h"
#include "runtime/logging.h"
#include "xml/xmlHelpers.h"

namespace vorlan {
namespace {

constexpr const char* kUnit = "kvaCache";

bool isResendOrder(const KvaJob& job) { return job.type == kRecordCache; }

// The transaction of a cached record's text that may not parse, for the
// log: the text of its first "transactionid", at most 31 characters of
// digits and "_" ("?" when there is none).
std::string transactionOf(std::string_view text) {
  constexpr std::string_view open = "<transactionid>";
  std::size_t at = text.find(open);
  if (at == std::string_view::npos) return "?";
  std::string id;
  for (at += open.size(); at < text.size() && id.size() < 31; ++at) {
    char c = text[at];
    if (c != '_' && (c < '0' || c > '9')) break;
    id += c;
  }
  return id.empty() ? "?" : id;
}

// A resent record that was not delivered stays where it lies in the file,
// for a later resend: 1. 0 when the ring has replaced it meanwhile (or it
// is no resent record), and it must be written again; KEST_E_CACHE_LOCK
// when the file cannot be had now to tell (it stays lent: the caller
// keeps it and asks again).
int leftInPlace(KvaContext* ctx, KvaJob* job, LogContext* log) {
  CacheFile* cache = ctx->cacheFile.get();
  if (!job->cached || cache == nullptr) return 0;
  CacheFile::Hold hold(cache, log);
  if (int rc = hold.status(); rc != 0)
    return rc == KEST_E_CACHE_LOCK ? rc : 0;  // else the append says why
  const bool kept = cache->keeps(*job->cached);
  job->cached.reset();  // settled
  return kept ? 1 : 0;
}

// Writes a job's record to the cache and counts it. 0 with *written the
// bytes written (0 when, resent, it stayed where it was);
// KEST_E_CACHE_LOCK when another process keeps the file (nothing counted:
// the caller keeps the job); another status when the record is lost
// (counted and logged).
int cacheJob(KvaContext* ctx, KvaJob* job, LogContext* log,
             std::uint64_t* written) {
  *written = 0;
  if (int left = leftInPlace(ctx, job, log); left != 0)
    return left == 1 ? 0 : left;
  traceKvaJob(job, "CACHETHREADCACHEJOB", log);
  std::uint32_t overwritten = 0;
  std::string scratch;
  if (int rc = appendCacheRecord(ctx, recordText(*job, &scratch, log), written,
                                 log, &overwritten);
      rc != 0) {
    if (rc == KEST_E_CACHE_LOCK) return rc;
    traceKvaJob(job, "CACHETHREADCACHEJOBFAIL", log);
    writeLog(kLogError, log, "%s: %d - %s", kUnit, __LINE__, statusName(rc));
    ctx->cacheFails.fetch_add(1);
    ctx->lostRecords.fetch_add(1);
    return rc;
  }
  if (overwritten != 0) {
    // Lost to the full ring: counted, and one log line for a run of them.
    ctx->lostRecords.fetch_add(overwritten);
    ctx->overwrittenLine.note(log, overwritten);
  }
  traceKvaJob(job, "CACHETHREADCACHEJOBDONE", log);
  ctx->cacheWrites.fetch_add(1);
  // Kept for want of the location, the location reply sends it; else it
  // waits for a resend.
  job->settlement = (job->flags & (kJobLocationKnown | kJobOffline)) == 0
                        ? Settlement::kParked
                        : Settlement::kKept;
  return 0;
}

// A record that cannot be kept, because another process keeps the file:
// lost, counted, and one log line for a run of them.
void loseHeldOut(KvaContext* ctx, std::uint32_t records, LogContext* log) {
  ctx->lostRecords.fetch_add(records);
  ctx->heldOutLine.note(log, records);
}

}  // namespace

int openKvaCache(KvaContext* ctx, LogContext* log) {
  return CacheFile::open(ctx->settings.cachePath, ctx->settings.maxCacheSize,
                         &ctx->cacheFile, log);
}

void closeKvaCache(KvaContext* ctx) {
  // One last hold marks what was delivered while the file was busy, rather
  // than leave it to be sent again.
  if (ctx->cacheFile != nullptr)
    CacheFile::Hold hold(ctx->cacheFile.get(), ctx->log);
  ctx->cacheFile.reset();
}

int queueForCache(KvaContext* ctx, KvaJobPtr* job, LogContext* log) {
  KvaJob* raw = job->release();
  int rc = putKestThread(ctx->cacheThread.get(), raw, log);
  if (rc != 0) {
    job->reset(raw);
    if (rc == KEST_E_QUEUE_MISSING)
      writeLog(kLogExit, log, "Cache Queue is missing %s: %d", kUnit, __LINE__);
  }
  return rc;
}

int queueForCacheWaiting(KvaContext* ctx, KvaJobPtr* job, LogContext* log) {
  apr_time_t deadline = apr_time_now() + kCacheQueuePatience;
  apr_interval_time_t pause = 500;
  for (;;) {
    int rc = queueForCache(ctx, job, log);
    if (rc != KEST_E_QUEUE_FULL || apr_time_now() >= deadline) return rc;
    apr_sleep(pause);
    pause = std::min<apr_interval_time_t>(pause * 2, 20000);
  }
}

int appendCacheRecord(KvaContext* ctx, std::string_view record,
                      std::uint64_t* written, LogContext* log,
                      std::uint32_t* overwritten) {
  *written = 0;
  if (record.empty()) return KEST_E_SOAP_MEMORY;
  CacheFile* cache = ctx->cacheFile.get();
  if (cache == nullptr) {
    writeLog(kLogError, log, "No cache file %s: %d", kUnit, __LINE__);
    return KEST_E_CACHE_OPEN;
  }
  CacheFile::Hold hold(cache, log);
  if (int rc = hold.status(); rc != 0) return rc;
  return cache->append(record, written, log, overwritten);
}

int requeueCachedRecord(KvaContext* ctx, std::string_view text,
                        const CacheRecordRef* origin, LogContext* log) {
  KvaJobPtr job;
  if (int rc = createKvaJob(ctx, nullptr, &job, log); rc != 0) return rc;
  setKvaJobFlags(ctx, job.get(), kJobResent, log);
  if (origin != nullptr) job->cached = *origin;
  if (int rc = textToXml(text.data(), text.size(), &job->request, log); rc != 0)
    return rc;
  job->heldBytes = kParsedTextWeight * text.size();
  xmlNode* root = xmlDocGetRootElement(job->request.get());
  // Anyone may have written into the shared file: a record that is not one
  // of this build's as the library writes it is dropped by the pass,
  // counted and logged, never sent (a planted type could carry a line break
  // into the request's headers, or markup into its element name).
  if (!isOwnCachedRecord(root, ctx->settings)) return KEST_E_CACHE_XML;
  XmlCharPtr type;
  {
    ForkSection section;
    type.reset(xmlGetProp(root, reinterpret_cast<const xmlChar*>("type")));
  }
  if (type == nullptr) return KEST_E_SOAP_MEMORY;
  job->type = reinterpret_cast<const char*>(type.get());
  // One "cacheloc", the location of this resend, however often it went.
  for (xmlNode* child = root->children; child != nullptr;) {
    xmlNode* next = child->next;
    if (child->type == XML_ELEMENT_NODE &&
        xmlStrEqual(child->name,
                    reinterpret_cast<const xmlChar*>("cacheloc"))) {
      ForkSection section;
      xmlUnlinkNode(child);
      xmlFreeNode(child);
    }
    child = next;
  }
  if (int rc =
          addLocationElement(root, "cacheloc", ctx->hostLocation.get(), log);
      rc != 0)
    return rc;
  acceptKvaJob(ctx, job.get());
  // To the pool alone: handed to the cache queue, it would only be written
  // back to the file it came from.
  int rc = submitKvaJob(ctx, &job);
  if (rc != 0) withdrawKvaJob(job.get());  // the record stays in the file
  return rc;
}

namespace {

// How long a resend on the cache thread waits for room in a full pool, in
// all, and how often it looks.
constexpr apr_interval_time_t kPoolRoomPatience = 1000000;
constexpr apr_interval_time_t kPoolRoomPoll = 1000;

// Waits until the SOAP pool has room again (kestPoolHasRoom): true. False
// when the patience is spent, the thread is told to stop, or records come
// into the cache queue, which this thread must write first.
bool awaitPoolRoom(KvaContext* ctx) {
  KestThread* self = ctx->cacheThread.get();
  const apr_time_t deadline = apr_time_now() + kPoolRoomPatience;
  while (apr_time_now() < deadline) {
    if (kestThreadStopping(self) || kestThreadQueuedBytes(self) > 0)
      return false;
    apr_sleep(kPoolRoomPoll);
    if (kestPoolHasRoom(ctx->soapPool.get())) return true;
  }
  return false;
}

// With privacy on no record leaves: they stay in the file, and the resend
// is owed until a choice allows reporting again (which asks for the
// location, whose reply resends). True when records may go.
bool resendAllowed(KvaContext* ctx, LogContext* log) {
  if (ctx->privacy->recordsMayLeave()) return true;
  ctx->locationRequest.oweResend();
  writeLog(kLogInfo, log, "Cache kept: privacy on %s: %d", kUnit, __LINE__);
  return false;
}

}  // namespace

namespace {

void runScheduledResend(void* data) {
  auto* ctx = static_cast<KvaContext*>(data);
  ctx->resendScheduled.store(false);
  if (orderCacheResend(ctx, "KESTNA", nullptr, ctx->log) != 0)
    writeLog(kLogError, ctx->log, "Resend not ordered after its pause %s: %d",
             kUnit, __LINE__);
}

// Orders the pass that ends the pause, once.
void scheduleResend(KvaContext* ctx, LogContext* log) {
  if (ctx->resendScheduled.exchange(true)) return;
  const apr_interval_time_t wait =
      std::max<apr_interval_time_t>(
          ctx->resendBackoff.notBefore() - apr_time_now(), 0) +
      1000;
  if (scheduleKestPool(ctx->soapPool.get(), runScheduledResend, ctx, wait,
                       nullptr) != APR_SUCCESS) {
    ctx->resendScheduled.store(false);
    writeLog(kLogError, log, "Resend not scheduled %s: %d", kUnit, __LINE__);
  }
}

}  // namespace

int resendCache(KvaContext* ctx, ResendPace pace, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  if (!resendAllowed(ctx, log))
    return logExit(log, KEST_E_PRIVACY, kUnit, __LINE__);
  if (!isLocationKnown(ctx->hostLocation.get(), log)) {
    // The worker that stores the next location reply resends. That reply
    // may have been stored since the check: with the request posted, look
    // again, and take the request back when it has (unless that worker
    // already took it, and resends).
    ctx->locationRequest.oweResend();
    if (!isLocationKnown(ctx->hostLocation.get(), log) ||
        !ctx->locationRequest.takeOwedResend()) {
      writeLog(kLogExit, log, "No location for a resend %s: %d", kUnit,
               __LINE__);
      return KEST_E_CACHE_LOCATION;
    }
  }
  // Resent records came back: the next pass waits for the pause to end.
  if (ctx->resendBackoff.pausing(apr_time_now())) {
    scheduleResend(ctx, log);
    return logExit(log, 0, kUnit, __LINE__);
  }
  CacheFile* cache = ctx->cacheFile.get();
  if (cache == nullptr)
    return logExit(log, KEST_E_CACHE_ACCESS, kUnit, __LINE__);
  CacheFile::Hold hold(cache, log);
  if (int rc = hold.status(); rc != 0) return logExit(log, rc, kUnit, __LINE__);
  std::vector<CacheRecordSpan> records;
  if (int rc = cache->scan(&records, log); rc != 0)
    return logExit(log, rc, kUnit, __LINE__);
  if (records.empty()) return logExit(log, 0, kUnit, __LINE__);  // nothing kept
  std::string data;
  for (const CacheRecordSpan& record : records) {
    if (kestThreadStopping(ctx->cacheThread.get()))
      return logExit(log, 0, kUnit, __LINE__);  // the rest stays for later
    // One this process has on its way is skipped before it is read.
    if (!record.live || cache->isLent(record.offset)) continue;
    // Privacy may turn on during the pass: the rest stays.
    if (!resendAllowed(ctx, log))
      return logExit(log, KEST_E_PRIVACY, kUnit, __LINE__);
    if (int rc = cache->read(record, &data); rc != 0) {
      writeLog(kLogError, log, "Bad read from cache %s: %d - %d", kUnit,
               __LINE__, rc);
      return logExit(log, rc, kUnit, __LINE__);
    }
    // Lent before it goes (its delivery may settle at once); skipped when
    // a resend of this process or another has it on its way already.
    const CacheRecordRef origin = cacheRecordRef(record, data);
    if (!cache->lend(origin)) continue;
    int sent = requeueCachedRecord(ctx, data, &origin, log);
    while (sent == KEST_E_QUEUE_FULL && pace == ResendPace::kWaitForRoom &&
           awaitPoolRoom(ctx))
      sent = requeueCachedRecord(ctx, data, &origin, log);
    if (sent == 0) continue;  // it leaves the file once delivered
    cache->unlend(record.offset);
    if (sent == KEST_E_QUEUE_FULL) {
      // The rest goes once the workers have made room.
      ctx->spillResendOwed.store(true);
      writeLog(kLogDetail, log, "Resend paused, the pool is full %s: %d", kUnit,
               __LINE__);
      return logExit(log, 0, kUnit, __LINE__);
    }
    if (sent != KEST_E_XML_READ && sent != KEST_E_CACHE_XML) {
      writeLog(kLogError, log, "%s: %d - %s", kUnit, __LINE__,
               statusName(sent));
      return logExit(log, sent, kUnit, __LINE__);
    }
    // It can never be sent: dropped, so that it holds up nothing behind.
    ctx->lostRecords.fetch_add(1);
    writeLog(kLogError, log,
             "Cached record unreadable (%s), dropped: transaction %s %s: %d",
             statusName(sent), transactionOf(data).c_str(), kUnit, __LINE__);
    if (int rc = cache->markConsumed(record); rc != 0)
      return logExit(log, rc, kUnit, __LINE__);
  }
  // A file left with nothing live is emptied as the hold ends.
  return logExit(log, 0, kUnit, __LINE__);
}

namespace {

// Whether a resend of what the full pool spilled may start now.
bool spilledMayGo(KvaContext* ctx, LogContext* log) {
  return ctx->spillResendOwed.load() && !ctx->settings.offline &&
         kestPoolHasRoom(ctx->soapPool.get()) &&
         isLocationKnown(ctx->hostLocation.get(), log);
}

}  // namespace

void resendSpilledWhenRoom(KvaContext* ctx, LogContext* log) {
  if (!spilledMayGo(ctx, log) || !ctx->spillResendOwed.exchange(false)) return;
  if (orderCacheResend(ctx, "KESTNA", nullptr, log) != 0)
    ctx->spillResendOwed.store(true);  // the next delivery tries again
}

bool cacheHoldsRecords(KvaContext* ctx) {
  CacheFile* cache = ctx->cacheFile.get();
  if (cache == nullptr) return false;
  CacheFile::Hold hold(cache, ctx->log);
  if (hold.status() != 0) return false;
  std::vector<CacheRecordSpan> records;
  if (cache->scan(&records, ctx->log) != 0) return false;
  return std::any_of(records.begin(), records.end(),
                     [](const CacheRecordSpan& r) { return r.live; });
}

void cacheUnsentJob(void* data) {
  KvaJobPtr job(static_cast<KvaJob*>(data));
  if (job == nullptr) return;
  KvaContext* ctx = job->context;
  if (job->type == kGetLocation) {
    ctx->locationRequest.end();
    return;
  }
  if ((job->flags & kJobDiscard) != 0 || isResendOrder(*job)) return;
  if (buildJobRecord(job.get(), ctx->log) != 0 || !holdsRecord(*job)) {
    ctx->lostRecords.fetch_add(1);  // logged by the build
    return;
  }
  // Closing: a file another process keeps is not waited for once more for
  // each record.
  if (ctx->cacheFile != nullptr && ctx->cacheFile->lockMissed()) {
    loseHeldOut(ctx, 1, ctx->log);
    return;
  }
  std::uint64_t written = 0;
  if (cacheJob(ctx, job.get(), ctx->log, &written) == KEST_E_CACHE_LOCK)
    loseHeldOut(ctx, 1, ctx->log);
}

namespace {

// What the cache thread carries from one item to the next.
struct CacheThreadState {
  std::uint64_t fillMark = 0;
  std::uint64_t sizeEstimate = kCacheHeaderSize;
  bool resendRequested = false;
  bool wroteSpilled = false;  // since this thread last paid for them
  // Records another process's lock on the file kept out, oldest first, the
  // memory they hold, and when the file is tried again.
  std::deque<KvaJobPtr> waiting;
  std::size_t waitingBytes = 0;
  apr_time_t retryAt = 0;
};

// How long records held out by another process's lock wait before the
// file is tried again, and how often the thread looks meanwhile.
constexpr apr_interval_time_t kLockRetryPause = 250000;
constexpr apr_interval_time_t kLockRetryPoll = 10000;

// What writing a record to the cache means for the thread's state: the
// fill mark counts new records, a record that came back from the service
// makes the next resend wait for a pause (and orders it), and a record the
// full pool spilled is owed a resend. True when the record waited for the
// location and has missed the reply that made it known (it is to be resent
// now).
bool afterCached(KvaContext* ctx, CacheThreadState& state, const KvaJob& job,
                 std::uint64_t written, LogContext* log) {
  if ((job.flags & kJobResent) != 0) {
    // A resent record is no new record: the fill mark counts new ones,
    // and its next try waits for the pause.
    if (ctx->resendBackoff.failed(apr_time_now())) scheduleResend(ctx, log);
    return false;
  }
  if (written == 0) return false;
  // It came back from the service: the cache is tried again once a pause
  // has passed, not only when it fills or the next run has the location.
  if ((job.flags & kJobCameBack) != 0 &&
      ctx->resendBackoff.failed(apr_time_now()))
    scheduleResend(ctx, log);
  state.sizeEstimate += written;
  writeLog(kLogDetail, log, "Cache size is %u %s: %d",
           static_cast<unsigned>(state.sizeEstimate), kUnit, __LINE__);
  if ((job.flags & kJobSpilled) != 0) {
    ctx->spillResendOwed.store(true);
    state.wroteSpilled = true;
  }
  return (job.flags & (kJobLocationKnown | kJobOffline)) == 0 &&
         isLocationKnown(ctx->hostLocation.get(), log);
}

// Keeps a record out of the file while another process keeps it, within
// the queue's memory bound (beyond it the record is lost, counted).
void keepWaiting(KvaContext* ctx, CacheThreadState& state, KvaJobPtr job,
                 LogContext* log) {
  const std::size_t weight = jobWeight(*job);
  if (state.waitingBytes + weight > ctx->settings.queueMemory) {
    loseHeldOut(ctx, 1, log);
    return;
  }
  state.waitingBytes += weight;
  state.waiting.push_back(std::move(job));
}

// Writes the records held out, oldest first, until the file is kept again.
// True when one has missed its location reply's resend.
bool writeWaiting(KvaContext* ctx, CacheThreadState& state, LogContext* log) {
  bool missed = false;
  while (!state.waiting.empty()) {
    KvaJob* job = state.waiting.front().get();
    std::uint64_t written = 0;
    if (cacheJob(ctx, job, log, &written) == KEST_E_CACHE_LOCK) {
      state.retryAt = apr_time_now() + kLockRetryPause;
      return missed;
    }
    missed = afterCached(ctx, state, *job, written, log) || missed;
    state.waitingBytes -= jobWeight(*job);
    state.waiting.pop_front();
  }
  return missed;
}

// The cache thread's loop, until it is told to stop. Throws std::bad_alloc
// when memory runs out (the item in hand is then lost).
void runCacheThread(KvaContext* ctx, CacheThreadState& state) {
  LogContext* log = ctx->log;
  KestThread* worker = ctx->cacheThread.get();
  const std::uint64_t fillMark = state.fillMark;
  std::uint64_t& sizeEstimate = state.sizeEstimate;
  bool& resendRequested = state.resendRequested;
  bool& wroteSpilled = state.wroteSpilled;
  for (;;) {
    if (!state.waiting.empty()) {
      // Another process keeps the file: it is tried again after a pause,
      // and meanwhile what comes in is taken (into memory, in order).
      while (apr_time_now() < state.retryAt && !kestThreadStopping(worker) &&
             kestThreadQueuedBytes(worker) == 0)
        apr_sleep(kLockRetryPoll);
      if (kestThreadStopping(worker)) break;  // closing writes them
      if (apr_time_now() >= state.retryAt && writeWaiting(ctx, state, log) &&
          resendCache(ctx, ResendPace::kWaitForRoom, log) == 0)
        sizeEstimate = kCacheHeaderSize;
      if (!state.waiting.empty() && kestThreadQueuedBytes(worker) == 0)
        continue;
    }
    void* item = nullptr;
    int stop = 0;
    int rc = takeKestThread(worker, &item, &stop, log);
    if (stop != 0 || rc == KEST_E_QUEUE_MISSING) {
      // Not handled here; closing writes it with what is still queued.
      cacheUnsentJob(item);
      break;
    }
    if (rc != 0) {
      writeLog(kLogError, log, "Error cache getting job from queue %s: %d",
               kUnit, __LINE__);
      continue;
    }
    KvaJobPtr job(static_cast<KvaJob*>(item));
    // A record the full pool spilled comes as it was captured: built here,
    // off the caller's thread, and while it waited it held a capture only.
    if (job != nullptr && buildJobRecord(job.get(), log) != 0) {
      ctx->lostRecords.fetch_add(1);  // logged by the build
      continue;
    }
    if (job == nullptr || !holdsRecord(*job)) {
      if (job != nullptr && job->type == kGetLocation)
        ctx->locationRequest.end();  // the request ends here
      else
        writeLog(kLogExit, log, "Empty job in cache queue%s: %d", kUnit,
                 __LINE__);
      continue;
    }
    traceKvaJob(job.get(), "CACHETHREADSTART", log);
    if (isResendOrder(*job) && (job->flags & kJobOffline) == 0) {
      traceKvaJob(job.get(), "CACHETHREADSENDQ", log);
      rc = resendCache(ctx, ResendPace::kWaitForRoom, log);
      if (rc == 0) {
        traceKvaJob(job.get(), "CACHETHREADSENDQDONE", log);
        sizeEstimate = kCacheHeaderSize;
      } else {
        traceKvaJob(job.get(), "CACHETHREADSENDQFAIL", log);
        writeLog(rc == KEST_E_PRIVACY ? kLogInfo : kLogError, log,
                 "%s: %d - %s", kUnit, __LINE__, statusName(rc));
      }
      resendRequested = false;
      continue;
    }
    // A record kept for want of the location that is written after the
    // reply made it known has missed that reply's resend: it goes now.
    bool missedResend = false;
    if ((job->flags & kJobDiscard) == 0 && !isResendOrder(*job)) {
      std::uint64_t written = 0;
      if (!state.waiting.empty()) {
        keepWaiting(ctx, state, std::move(job), log);  // behind the others
        continue;
      }
      if (cacheJob(ctx, job.get(), log, &written) == KEST_E_CACHE_LOCK) {
        state.retryAt = apr_time_now() + kLockRetryPause;
        keepWaiting(ctx, state, std::move(job), log);
        continue;
      }
      missedResend = afterCached(ctx, state, *job, written, log);
    }
    if (missedResend && resendCache(ctx, ResendPace::kWaitForRoom, log) == 0)
      sizeEstimate = kCacheHeaderSize;
    // The pool may have drained while this thread wrote what it spilled:
    // no delivery would then come to pay the resend, so this thread does,
    // once, when it has written them all.
    if (wroteSpilled && kestThreadQueuedBytes(worker) == 0 &&
        spilledMayGo(ctx, log)) {
      wroteSpilled = false;
      if (ctx->spillResendOwed.exchange(false) &&
          resendCache(ctx, ResendPace::kWaitForRoom, log) == 0)
        sizeEstimate = kCacheHeaderSize;
    }
    // Counted out only now: a flush that finds it gone finds what the
    // resend above handed on.
    job.reset();
    if (fillMark != 0 && sizeEstimate >= fillMark && !resendRequested &&
        !ctx->settings.offline &&
        isLocationKnown(ctx->hostLocation.get(), log)) {
      if (!resendAllowed(ctx, log))
        continue;  // owed until a choice allows reporting again
      if (int order = orderCacheResend(ctx, "KESTNA", nullptr, log); order == 0)
        resendRequested = true;
      else
        writeLog(kLogError, log, "%s: %d - %s", kUnit, __LINE__,
                 statusName(order));
    }
  }
}

}  // namespace

void* APR_THREAD_FUNC kvaCacheThread(apr_thread_t*, void* data) {
  auto* ctx = static_cast<KvaContext*>(data);
  LogContext* log = ctx->log;
  CacheThreadState state;
  state.fillMark = static_cast<std::uint64_t>(ctx->settings.maxCacheSize * 0.8);
  // Nothing leaves the thread: memory that runs out costs the record in
  // hand (logged), and the thread goes on with the next.
  for (bool done = false; !done;) {
    try {
      runCacheThread(ctx, state);
      done = true;
    } catch (...) {
      ctx->lostRecords.fetch_add(1);
      writeLog(kLogError, log,
               "Cache thread out of memory, a record lost %s: %d", kUnit,
               __LINE__);
    }
  }
  // Closing: records another process's lock kept out get one more try.
  writeWaiting(ctx, state, log);
  if (!state.waiting.empty()) {
    loseHeldOut(ctx, static_cast<std::uint32_t>(state.waiting.size()), log);
    state.waiting.clear();
  }
  ctx->overwrittenLine.flush(log);
  writeLog(kLogExit, log, "CacheThread Received shutdown %s: %d", kUnit,
           __LINE__);
  return nullptr;
}

int orderCacheResend(KvaContext* ctx, const char* user, unsigned int* transId,
                     LogContext* log) {
  KvaJobPtr job;
  if (int rc = createKvaJob(ctx, transId, &job, log); rc != 0) return rc;
  setKvaJobFlags(ctx, job.get(), kJobDiscard, log);
  job->type = kRecordCache;
  job->context = ctx;
  if (int rc = buildKvaRecord(job->transaction, &job->request, kRecordCache,
                              user, nullptr, ctx, log);
      rc != 0)
    return rc;
  return queueForCache(ctx, &job, log);
}

}  // namespace vorlan
