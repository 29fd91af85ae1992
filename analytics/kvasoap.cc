#include "analytics/kvasoap.h"

#include <apr_time.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "analytics/gethostloc.h"
#include "analytics/kvaCache.h"
#include "runtime/helpers.h"
#include "runtime/logging.h"

namespace vorlan {
namespace {

constexpr const char* kUnit = "kvasoap";

std::atomic<SendHook> sendHook{nullptr};

// Why an exchange did not deliver, in the status table's words.
std::string failureText(int rc) {
  if (const char* text = statusText(rc)) return text;
  return "SOAP transmission error " +
         std::to_string(KEST_E_TRANSFER_FIRST - rc);
}

constexpr const char* kCutShort = "cut short by the close";

// Whether the library is closing: its exchanges are cut short, its
// workers stop.
bool closing(const KvaContext* ctx) {
  return (ctx->soap != nullptr && soapExchangesAborted(*ctx->soap)) ||
         (ctx->soapPool != nullptr && ctx->soapPool->stopping.load() != 0);
}

// The same for an exchange line: one the close cut short says so, not
// what libcurl made of being stopped.
std::string whyUnsent(const KvaContext* ctx, int rc) {
  return closing(ctx) ? kCutShort : failureText(rc);
}

// Runs a location request on a worker: on success the reply becomes the
// host location; on failure the request goes back to the pool at once
// (*job then null).
void processLocationRequest(KvaContext* ctx, KvaJobPtr& job) {
  LogContext* log = ctx->log;
  traceKvaJob(job.get(), "LOCREQ", log);
  ExchangeReport report;
  int rc = sendKvaJob(job.get(), log, &report);
  // A reply without its location is a failure like any other; one whose
  // country is unknown is an answer (the location stays unknown).
  if (rc == 0)
    rc = storeLocationReply(ctx->hostLocation.get(), &job->reply, log);
  if (rc != 0 && rc != KEST_E_COUNTRY_CODE) {
    if (closing(ctx)) {
      // Nothing more is sent: asked again it would only fail again.
      logKvaExchange(ctx, report, rc, kCutShort, log);
      ctx->locationRequest.end();
      return;
    }
    logKvaExchange(ctx, report, rc,
                   "failed (" + failureText(rc) + "), asked again", log);
    ctx->locationFailedLine.note(log);  // one line for a run of them
    traceKvaJob(job.get(), "LOCREQFAIL", log);
    job->created = nowMicros();
    job->reply.reset();
    if (dispatchKvaJob(ctx, &job, log) != 0) {
      writeLog(kLogError, log, "Resub of location request failed %s: %d", kUnit,
               __LINE__);
      ctx->locationRequest.end();
    }
    return;
  }
  logKvaExchange(ctx, report, 0,
                 rc == 0 ? "answered" : "answered (country unknown)", log);
  traceKvaJob(job.get(), "LOCREQDONE", log);
  // With the location known the cache goes, whatever put records there:
  // this run before the reply, or an earlier one. A resend owed (refused
  // for want of the location, or with privacy on) is tried in any case;
  // resendCache owes it again when it cannot go.
  const bool owed = ctx->locationRequest.takeOwedResend();
  if (owed || isLocationKnown(ctx->hostLocation.get(), log)) {
    if ((rc = resendCache(ctx, ResendPace::kEndWhenFull, log)) != 0)
      writeLog(rc == KEST_E_PRIVACY || rc == KEST_E_CACHE_LOCATION ? kLogInfo
                                                                   : kLogError,
               log, "%s: %d - %s", kUnit, __LINE__, statusName(rc));
  }
  // Ended only now: whoever waits for the request finds the records it
  // resent handed on.
  ctx->locationRequest.end();
}

// What becomes of a record the service did not take, for its exchange
// line.
std::string unsentOutcome(const KvaContext* ctx, const KvaJob& job, int rc) {
  std::string why = whyUnsent(ctx, rc);
  if ((job.flags & kJobDiscard) == 0)
    return "kept in the cache (" + why + "), sent again later";
  if (job.type == kHelloWorld)
    return "dropped (" + why + "), a connection test is never cached";
  if (ctx->settings.maxCacheSize == 0)
    return "dropped (" + why + "), this build keeps no cache";
  return "dropped (" + why + ")";
}

// Hands a record that was not sent to the cache thread, or frees it when it
// is to be discarded. A worker waits a little for room rather than lose it.
void keepUnsent(KvaContext* ctx, KvaJobPtr job, LogContext* log) {
  if (job->flags & kJobDiscard) return;
  if (int rc = queueForCacheWaiting(ctx, &job, log); rc != 0) {
    ctx->lostRecords.fetch_add(1);
    writeLog(kLogError, log, "Record lost, cache queue refused it (%s) %s: %d",
             statusName(rc), kUnit, __LINE__);
  }
}

}  // namespace

std::int64_t nowMicros() { return static_cast<std::int64_t>(apr_time_now()); }

void traceKvaJob(const KvaJob* job, const char* state, LogContext* log) {
  if (log == nullptr || (log->mask & kLogDetail) == 0) return;
  bool created = state[0] == 'C' && state[1] == 'R';  // "CREATED"
  std::int64_t time = created ? job->created : nowMicros() - job->created;
  writeLog(kLogDetail, log, "Job: ID:%lu TIME:%lu %s",
           static_cast<unsigned long>(job->id),
           static_cast<unsigned long>(time), state);
}

bool holdsRecord(const KvaJob& job) {
  return !job.requestText.empty() || job.request != nullptr;
}

const std::string& recordText(const KvaJob& job, std::string* scratch,
                              LogContext* log) {
  scratch->clear();
  if (!job.requestText.empty()) return job.requestText;
  if (job.request != nullptr) xmlToText(scratch, job.request.get(), log);
  return *scratch;
}

std::size_t jobWeight(const KvaJob& job) {
  return kJobFixedWeight + job.heldBytes;
}

void freeKvaJob(KvaJob* job, LogContext*) {
  // A resent record whose delivery never settled (dropped, or memory ran
  // out) stays in the file for a later resend: no longer lent.
  if (job != nullptr && job->cached && job->context != nullptr &&
      job->context->cacheFile != nullptr)
    job->context->cacheFile->unlend(job->cached->offset);
  if (job != nullptr && job->epoch >= 0 && job->context != nullptr)
    job->context->ledger.settle(job->epoch, job->settlement);
  delete job;
}

void acceptKvaJob(KvaContext* ctx, KvaJob* job) {
  job->context = ctx;
  job->settlement = Settlement::kKept;
  job->epoch = ctx->ledger.accept();
}

void withdrawKvaJob(KvaJob* job) { job->settlement = Settlement::kWithdrawn; }

int createKvaJob(KvaContext* ctx, unsigned int* transId, KvaJobPtr* out,
                 LogContext* log) {
  out->reset();
  KvaJobPtr job(new (std::nothrow) KvaJob);
  if (job == nullptr) {
    writeLog(kLogExit, log, "%s: %d", kUnit, __LINE__);
    return KEST_E_SOAP_MEMORY;
  }
  job->encoding = ctx->encoding;
  job->id = ctx->jobCounter.fetch_add(1);
  job->created = nowMicros();
  std::uint32_t number = 0;
  if (transId != nullptr) {
    if (*transId == 0) {
      std::uint32_t fresh = 0;
      if (int rc = generateTransId(&fresh, log); rc != 0) {
        writeLog(kLogExit, log, "transId generation failed %s: %d", kUnit,
                 __LINE__);
        return rc;
      }
      *transId = fresh;
    }
    number = *transId;
  }
  std::snprintf(job->transaction, sizeof job->transaction,
                "%" PRIu32 "_%" PRId64, number, job->created);
  traceKvaJob(job.get(), "CREATED", log);
  *out = std::move(job);
  return 0;
}

void setKvaJobFlags(KvaContext* ctx, KvaJob* job, int extra, LogContext* log) {
  job->flags |= extra;
  if (ctx->settings.offline) job->flags |= kJobOffline;
  if (isLocationKnown(ctx->hostLocation.get(), log))
    job->flags |= kJobLocationKnown;
  if (ctx->settings.maxCacheSize == 0) job->flags |= kJobDiscard;
}

int captureJobRecord(KvaContext* ctx, KvaJob* job, const char* user,
                     const char* clientData, LogContext* log) {
  KvaRecordCapture& capture = job->unbuilt.emplace();
  if (int rc = captureKvaRecord(ctx, user, clientData, &capture, log); rc != 0)
    return rc;
  job->heldBytes +=
      (user != nullptr ? std::strlen(user) : 0) +
      kParsedTextWeight * (clientData != nullptr ? std::strlen(clientData) : 0);
  // "clientdate" is the second of the transaction's time: one reading of
  // the clock, so that the two never fall on either side of a second.
  capture.seconds = job->created / 1000000;
  // The flags were read a moment before the location was taken.
  if (capture.location->known)
    job->flags |= kJobLocationKnown;
  else
    job->flags &= ~kJobLocationKnown;
  return 0;
}

int buildJobRecord(KvaJob* job, LogContext* log, RecordForm form) {
  if (!job->unbuilt) return 0;
  bool written = false;
  int rc = 0;
  if (form == RecordForm::kText) {
    try {
      written =
          writeCapturedRecord(job->transaction, job->type.c_str(),
                              *job->unbuilt, *job->context, &job->requestText);
    } catch (const std::bad_alloc&) {
      rc = KEST_E_SOAP_MEMORY;
    }
    if (!written) std::string().swap(job->requestText);
  }
  // What the capture held goes with it: the job weighs its record now.
  if (written) {
    job->heldBytes = job->requestText.size();
  } else if (rc == 0) {
    rc = buildCapturedRecord(job->transaction, job->type.c_str(), *job->unbuilt,
                             job->context, &job->request, log);
    if (rc == 0) job->heldBytes = kBuiltRecordWeight;
  }
  job->unbuilt.reset();
  if (rc != 0) {
    job->request.reset();
    writeLog(kLogError, log, "Record not built (%s) %s: %d", statusName(rc),
             kUnit, __LINE__);
  }
  return rc;
}

int submitKvaJob(KvaContext* ctx, KvaJobPtr* job) {
  (*job)->context = ctx;
  KvaJob* raw = job->release();
  apr_status_t st =
      submitKestPool(ctx->soapPool.get(), soapWorker, raw, jobWeight(*raw));
  if (st == APR_SUCCESS) return 0;
  job->reset(raw);
  return st == APR_EAGAIN ? KEST_E_QUEUE_FULL : KEST_E_JOB_FAILED;
}

bool dispatchHasRoom(KvaContext* ctx) {
  return !kestPoolFull(ctx->soapPool.get(), kJobFixedWeight) ||
         !kestThreadFull(ctx->cacheThread.get(), kJobFixedWeight);
}

int dispatchKvaJob(KvaContext* ctx, KvaJobPtr* job, LogContext* log) {
  int st = submitKvaJob(ctx, job);
  if (st == 0) return 0;
  if (st == KEST_E_QUEUE_FULL) {
    (*job)->flags |= kJobSpilled;
    ctx->spilledLine.note(log);
  } else {
    writeLog(kLogExit, log, "Sending job to cache thread %s: %d(%d)", kUnit,
             __LINE__, st);
  }
  // Unbuilt: the cache thread builds it.
  if (int rc = queueForCache(ctx, job, log); rc != 0) {
    // A full queue is reported by the caller, as it comes in runs.
    if (rc != KEST_E_QUEUE_FULL)
      writeLog(kLogExit, log, "Soap job and cacheing failed %s: %d", kUnit,
               __LINE__);
    return rc;
  }
  return 0;
}

void setSendHook(SendHook hook) { sendHook.store(hook); }

int sendKvaJob(KvaJob* job, LogContext* log, ExchangeReport* report) {
  if (SendHook hook = sendHook.load()) hook(job->type.c_str());
  KvaContext* ctx = job->context;
  std::string scratch;
  const std::string& payload = recordText(*job, &scratch, log);
  // A record held as a tree that could not be written (memory) is not sent
  // empty, where the service could take it and the record be lost.
  if (holdsRecord(*job) && payload.empty()) return KEST_E_SOAP_MEMORY;
  // Only the location request's reply document is kept (it becomes the
  // location store's); a record's is read for its status, with no tree.
  return soapExchange(*ctx->soap, job->type.c_str(),
                      holdsRecord(*job) ? payload.c_str() : nullptr,
                      job->type == kGetLocation ? &job->reply : nullptr, log,
                      report);
}

void logKvaExchange(KvaContext* ctx, const ExchangeReport& report, int rc,
                    std::string_view outcome, LogContext* log) noexcept {
  // Telling it is best effort: a record delivered is delivered, whether or
  // not there was memory to say so.
  try {
    if (rc != 0) {
      std::string failure =
          exchangeTime(report) + " " + report.operation + " to " +
          textForLog(report.url) + ": " +
          (report.transportError.empty()
               ? "HTTP " + std::to_string(report.httpStatus)
               : textForLog(report.transportError)) +
          " (" + failureText(rc) + ")";
      MutexLock hold(ctx->lastFailureLock);
      ctx->lastFailure = std::move(failure);
    }
    if (log == nullptr || (log->mask & kLogInfo) == 0) return;
    std::string line = exchangeLine(report, outcome);
    writeLog(kLogInfo, log, "%s %s: %d", line.c_str(), kUnit, __LINE__);
  } catch (...) {
  }
}

int queueLocationRequest(KvaContext* ctx, LogContext* log) {
  if (!ctx->privacy->locationMayBeAsked()) {
    writeLog(kLogExit, log, "%s: %d - privacy on", kUnit, __LINE__);
    return KEST_E_PRIVACY;
  }
  // One request at a time: the test and the set are one step.
  if (!ctx->locationRequest.begin()) return 0;
  KvaJobPtr job;
  if (createKvaJob(ctx, nullptr, &job, log) != 0) {
    ctx->locationRequest.end();
    writeLog(kLogExit, log, "%s: %d", kUnit, __LINE__);
    return KEST_E_JOB_FAILED;
  }
  setKvaJobFlags(ctx, job.get(), kJobDiscard, log);
  job->type = kGetLocation;
  if (dispatchKvaJob(ctx, &job, log) != 0) {
    ctx->locationRequest.end();
    return KEST_E_JOB_FAILED;
  }
  return 0;
}

namespace {

// Sends the job or hands it on (job then null). Throws std::bad_alloc when
// memory runs out.
void runSoapJob(KvaContext* ctx, KvaJobPtr& job) {
  LogContext* log = ctx->log;
  if (buildJobRecord(job.get(), log) != 0) {
    ctx->lostRecords.fetch_add(1);  // logged by the build
    return;
  }
  bool location = job->type == kGetLocation;
  if (ctx->soapPool->stopping.load() != 0) {
    // Closing: nothing more is sent.
    if (location)
      ctx->locationRequest.end();
    else
      keepUnsent(ctx, std::move(job), log);
    writeLog(kLogExit, log, "SoapThread Received shutdown %s: %d", kUnit,
             __LINE__);
    return;
  }
  traceKvaJob(job.get(), "SOAPTHREADSTART", log);
  if (location) {
    // Privacy may have turned on since it was queued: it is not sent, nor
    // sent again.
    if ((job->flags & kJobOffline) != 0 ||
        !ctx->privacy->locationMayBeAsked()) {
      ctx->locationRequest.end();
      return;
    }
    if (!ctx->locationRequest.takeRun()) {
      // Dropped; a record that asked meanwhile asks again now.
      if (ctx->locationRequest.endDropped()) queueLocationRequest(ctx, log);
      return;
    }
    processLocationRequest(ctx, job);
    return;
  }
  bool known = (job->flags & kJobLocationKnown) != 0;
  bool offline = (job->flags & kJobOffline) != 0;
  if (known && !offline) {
    traceKvaJob(job.get(), "SOAPSENT", log);
    ExchangeReport report;
    int rc = sendKvaJob(job.get(), log, &report);
    if (rc == 0) {
      logKvaExchange(ctx, report, 0, "delivered", log);
      traceKvaJob(job.get(), "SOAPSENTDONE", log);
      job->settlement = Settlement::kDelivered;
      if ((job->flags & kJobResent) != 0) ctx->resendBackoff.delivered();
      if (job->cached && ctx->cacheFile != nullptr) {
        ctx->cacheFile->delivered(*job->cached, log);
        job->cached.reset();  // settled
      }
      job.reset();
      // The service takes records: those a full pool sent to the cache
      // may follow, now that it has room for them.
      resendSpilledWhenRoom(ctx, log);
      return;
    }
    logKvaExchange(ctx, report, rc, unsentOutcome(ctx, *job, rc), log);
    traceKvaJob(job.get(), "SOAPSENTFAIL", log);
    job->flags |= kJobCameBack;
    ctx->cameBackLine.note(log);  // one line for a run of them
  }
  if (!known) {
    traceKvaJob(job.get(), "LOCINFOMISS", log);
    if (!offline) queueLocationRequest(ctx, log);
  }
  keepUnsent(ctx, std::move(job), log);
}

// What a worker does when memory ran out under it: a location request
// still held ends (the next record asks again); a record still held goes
// to the cache thread, which may find memory again. Throws nothing.
void recoverSoapJob(KvaContext* ctx, KvaJobPtr job) noexcept {
  LogContext* log = ctx->log;
  const bool record = job != nullptr && job->type != kGetLocation &&
                      (job->flags & kJobDiscard) == 0;
  try {
    writeLog(kLogError, log, "Worker out of memory %s: %d", kUnit, __LINE__);
    if (job == nullptr) return;  // handed on before
    if (job->type == kGetLocation) {
      // A record that asked meanwhile asks again now.
      if (ctx->locationRequest.endDropped()) queueLocationRequest(ctx, log);
      return;
    }
    job->reply.reset();
    keepUnsent(ctx, std::move(job), log);
  } catch (...) {
    // Nothing left to keep it with: the record is lost, the host goes on.
    if (record) ctx->lostRecords.fetch_add(1);
  }
}

}  // namespace

void soapWorker(void* data) {
  KvaJobPtr job(static_cast<KvaJob*>(data));
  KvaContext* ctx = job->context;
  try {
    runSoapJob(ctx, job);
  } catch (...) {
    recoverSoapJob(ctx, std::move(job));
  }
}

void releaseUnsentJob(void* data) {
  KvaJobPtr job(static_cast<KvaJob*>(data));
  if (job->type == kGetLocation) {
    job->context->locationRequest.end();
    return;
  }
  cacheUnsentJob(job.release());
}

}  // namespace vorlan
