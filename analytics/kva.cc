// The exported analytics functions. Each is a few lines: the one guard
// (no exception leaves), the context, then the work.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "analytics/gethostloc.h"
#include "analytics/kvaCache.h"
#include "analytics/kvaP.h"
#include "analytics/kvaRecord.h"
#include "analytics/kvasoap.h"
#include "include/vorlan.h"
#include "runtime/errorDetail.h"
#include "runtime/forkGate.h"
#include "runtime/guard.h"
#include "runtime/helpers.h"
#include "runtime/kestMem.h"
#include "runtime/logging.h"
#include "sysinfo/gethostinfoP.h"

namespace vorlan {
namespace {

constexpr const char* kUnit = "kva";
constexpr char kMissing[] = "KESTNA";
// About what the description of the machine takes as text, for the weight
// of its record's job (held parsed).
constexpr std::size_t kDescriptionBytes = 2048;

// Runs `body` on the open context inside the guard; KEST_E_KVA_NOT_OPEN
// without one.
template <class Body>
int onContext(Body&& body) {
  return guardCall(KEST_E_MEMORY, [&]() -> int {
    CallInside inside;
    KvaContext* ctx = inside.context();
    if (ctx == nullptr) return KEST_E_KVA_NOT_OPEN;
    return body(ctx);
  });
}

// The checks every reporting call makes first: privacy, then each text.
int checkReport(KvaContext* ctx, std::initializer_list<const char*> texts) {
  LogContext* log = ctx->log;
  if (!ctx->privacy->recordsMayLeave()) {
    writeLog(kLogExit, log, "Privacy on %s: %d", kUnit, __LINE__);
    return KEST_E_PRIVACY;
  }
  for (const char* text : texts) {
    char* dump = nullptr;
    if (int rc = utf8Check(text, &dump); rc != 0) {
      writeLog(kLogExit, log, "%s: %d(%s)", kUnit, __LINE__,
               dump != nullptr ? dump : "");
      std::free(dump);
      return rc;
    }
  }
  return 0;
}

using Element = std::pair<const char*, const char*>;

// A report refused because the waiting jobs fill both queues. A burst
// refuses many: one line for the run.
int refuseReport(KvaContext* ctx) {
  ctx->refusedReports.fetch_add(1);
  ctx->refusedLine.note(ctx->log);
  return KEST_E_QUEUE_FULL;
}

// Hands a report's job on, unless privacy turned on while it was made: a
// record made after the choice never leaves.
int dispatchReport(KvaContext* ctx, KvaJobPtr* job) {
  LogContext* log = ctx->log;
  if (!ctx->privacy->recordsMayLeave()) {
    writeLog(kLogExit, log, "Privacy on %s: %d", kUnit, __LINE__);
    return KEST_E_PRIVACY;
  }
  acceptKvaJob(ctx, job->get());
  int rc = dispatchKvaJob(ctx, job, log);
  if (rc != 0) withdrawKvaJob(job->get());  // still the caller's
  if (rc == KEST_E_QUEUE_FULL) return refuseReport(ctx);
  return logExit(log, rc, kUnit, __LINE__);
}

// Makes the job of one event and dispatches it. What its record holds is
// taken now; the record is built by the thread that takes the job. A call
// that fails gives out no transaction number: *transId is left as it was.
int reportEvent(KvaContext* ctx, const char* type, const char* user,
                const char* clientData, unsigned int* transId, int extraFlags,
                std::initializer_list<Element> elements) {
  LogContext* log = ctx->log;
  // Nothing is made for a report that could only be refused.
  if (!dispatchHasRoom(ctx)) return refuseReport(ctx);
  const unsigned int given = transId != nullptr ? *transId : 0;
  KvaJobPtr job;
  int rc = createKvaJob(ctx, transId, &job, log);
  if (rc == 0) {
    setKvaJobFlags(ctx, job.get(), extraFlags, log);
    job->type = type;
    rc = captureJobRecord(ctx, job.get(), user, clientData, log);
    if (rc == 0) {
      for (const auto& [name, value] : elements)
        addCapturedElement(&*job->unbuilt, name, value);
      rc = dispatchReport(ctx, &job);
    } else {
      logExit(log, rc, kUnit, __LINE__);
    }
  }
  if (rc != 0 && transId != nullptr) *transId = given;
  return rc;
}

int featureEvent(const char* type, const char* user, const char* feature,
                 const char* clientData, unsigned int* transId) {
  return onContext([&](KvaContext* ctx) -> int {
    logEntry(ctx->log, kUnit, __LINE__);
    // The feature code is checked too, after the others: a record holding
    // bytes that are not UTF-8 cannot be read back, and one such record
    // in the offline cache would hold up every record behind it.
    if (int rc = checkReport(ctx, {clientData, user, feature}); rc != 0)
      return rc;
    return reportEvent(ctx, type, user, clientData, transId, 0,
                       {{"featurecode", feature}});
  });
}

int applicationEvent(const char* type, const char* user, const char* clientData,
                     unsigned int* transId) {
  return onContext([&](KvaContext* ctx) -> int {
    if (!ctx->privacy->recordsMayLeave()) return KEST_E_PRIVACY;
    return featureEvent(type, user != nullptr ? user : kMissing, "APPLICATION",
                        clientData, transId);
  });
}

// A new text for the caller (released with KVAFree).
int handOut(const std::string& text, char** out) {
  *out = copyCText(text.data(), text.size());
  return *out != nullptr ? KEST_OK : KEST_E_MEMORY;
}

int statistics(KvaContext* ctx, char** out) {
  KestThread* cache = ctx->cacheThread.get();
  KestPool* pool = ctx->soapPool.get();
  sampleKestThread(cache, ctx->log);
  sampleKestPool(pool, ctx->log);
  bool known = isLocationKnown(ctx->hostLocation.get(), ctx->log);
  auto number = [](unsigned long long n) { return std::to_string(n); };
  ForkSection section;
  XmlDocPtr doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
  if (doc == nullptr) return KEST_E_MEMORY;
  auto add = [&](xmlNode* parent, const char* name,
                 const std::string* value) -> xmlNode* {
    return xmlNewTextChild(
        parent, nullptr, reinterpret_cast<const xmlChar*>(name),
        value != nullptr ? reinterpret_cast<const xmlChar*>(value->c_str())
                         : nullptr);
  };
  xmlNode* root = xmlNewDocNode(
      doc.get(), nullptr,
      reinterpret_cast<const xmlChar*>("KVA Current Statistics"), nullptr);
  if (root == nullptr) return KEST_E_MEMORY;
  xmlDocSetRootElement(doc.get(), root);
  const std::string offline = ctx->settings.offline ? "1" : "0";
  const std::string location = known ? "1" : "0";
  const std::string values[] = {
      number(static_cast<unsigned>(cache->capacity)),
      number(static_cast<unsigned>(cache->lengthSnapshot)),
      number(ctx->cacheWrites.load()),
      number(ctx->cacheFails.load()),
      number(static_cast<unsigned>(pool->minimum)),
      number(static_cast<unsigned>(pool->maximum)),
      number(pool->queued),
      number(pool->busy),
      number(pool->run)};
  add(root, "OfflineMode", &offline);
  add(root, "LocationInfo", &location);
  xmlNode* cacheNode = add(root, "Cache Thread", nullptr);
  xmlNode* poolNode = add(root, "Soap Pool", nullptr);
  if (cacheNode == nullptr || poolNode == nullptr) return KEST_E_MEMORY;
  const char* cacheNames[] = {"Max Cache Que Len", "Current Cache Que Len",
                              "Cache writes", "Cache fails"};
  const char* poolNames[] = {"Min Soap Threads", "Max Soap Threads",
                             "Queued Jobs", "Running Jobs", "Finished Jobs"};
  for (int i = 0; i < 4; ++i) add(cacheNode, cacheNames[i], &values[i]);
  for (int i = 0; i < 5; ++i) add(poolNode, poolNames[i], &values[4 + i]);
  // Reports refused because the waiting jobs filled both queues' memory,
  // and records accepted that will never be delivered.
  const std::string refused = number(ctx->refusedReports.load());
  add(root, "Refused Reports", &refused);
  const std::string lost = number(ctx->lostRecords.load());
  add(root, "Lost Records", &lost);
  std::string text;
  xmlToText(&text, doc.get(), ctx->log);
  return handOut(text, out);
}

// KVASysInfo after its checks: the description is compared with the
// stored one and, when it changed, sent; it becomes the stored one only
// once its record is on its way, so that a record that could not be made or
// queued leaves it to be sent by the next call. One at a time, so that two
// calls with the same new description send it once.
int describeMachine(KvaContext* ctx, const char* user, const char* language,
                    const char* version, const char* edition, const char* build,
                    const char* status, const char* clientData,
                    unsigned int* transId) {
  LogContext* log = ctx->log;
  MutexLock describing(ctx->describeLock);
  StorePtr fresh;
  int changed = 0;
  if (int rc = prepareSysInfo(ctx->sysInfo.get(), language, version, edition,
                              build, status, &fresh, &changed, log);
      rc != 0)
    return logExit(log, rc, kUnit, __LINE__);
  if (changed == 0) {
    commitSysInfo(ctx->encoding, ctx->sysInfo.get(), std::move(fresh), log);
    return logExit(log, 0, kUnit, __LINE__);
  }
  KvaJobPtr job;
  if (int rc = createKvaJob(ctx, transId, &job, log); rc != 0) return rc;
  setKvaJobFlags(ctx, job.get(), 0, log);
  job->type = kSystemInfo;
  // Built at once: the description is attached to the record.
  job->context = ctx;
  if (int rc = captureJobRecord(ctx, job.get(), user, clientData, log); rc != 0)
    return logExit(log, rc, kUnit, __LINE__);
  if (int rc = buildJobRecord(job.get(), log, RecordForm::kTree); rc != 0)
    return logExit(log, rc, kUnit, __LINE__);
  if (int rc = attachSysInfo(job->request.get(), fresh.get(), log); rc != 0)
    return logExit(log, rc, kUnit, __LINE__);
  job->heldBytes += kParsedTextWeight * kDescriptionBytes;
  if (int rc = dispatchReport(ctx, &job); rc != 0) return rc;
  return commitSysInfo(ctx->encoding, ctx->sysInfo.get(), std::move(fresh),
                       log);
}

}  // namespace
}  // namespace vorlan

using vorlan::KvaContext;
using vorlan::onContext;

extern "C" {

int KVAFeatureStart(const char* user, const char* feature,
                    const char* client_data, unsigned int* trans_id) {
  return vorlan::featureEvent(vorlan::kFeatureStart, user, feature, client_data,
                              trans_id);
}

int KVAFeatureStop(const char* user, const char* feature,
                   const char* client_data, unsigned int* trans_id) {
  return vorlan::featureEvent(vorlan::kFeatureEnd, user, feature, client_data,
                              trans_id);
}

int KVAAppStart(const char* user, const char* client_data,
                unsigned int* trans_id) {
  return vorlan::applicationEvent(vorlan::kFeatureStart, user, client_data,
                                  trans_id);
}

int KVAAppStop(const char* user, const char* client_data,
               unsigned int* trans_id) {
  return vorlan::applicationEvent(vorlan::kFeatureEnd, user, client_data,
                                  trans_id);
}

int KVAException(const char* user, const char* exception_code,
                 const char* description, const char* client_data,
                 unsigned int* trans_id) {
  return onContext([&](KvaContext* ctx) -> int {
    vorlan::logEntry(ctx->log, vorlan::kUnit, __LINE__);
    if (int rc = vorlan::checkReport(
            ctx, {client_data, description, exception_code, user});
        rc != 0)
      return rc;
    return vorlan::reportEvent(
        ctx, vorlan::kException, user, client_data, trans_id, 0,
        {{"exceptioncode", exception_code}, {"description", description}});
  });
}

int KVALogin(const char* user, const char* client_data,
             unsigned int* trans_id) {
  return onContext([&](KvaContext* ctx) -> int {
    vorlan::logEntry(ctx->log, vorlan::kUnit, __LINE__);
    if (int rc = vorlan::checkReport(ctx, {user, client_data}); rc != 0)
      return rc;
    return vorlan::reportEvent(ctx, vorlan::kLogIn, user, client_data, trans_id,
                               0, {});
  });
}

int KVALogout(const char* user, const char* client_data,
              unsigned int* trans_id) {
  return onContext([&](KvaContext* ctx) -> int {
    vorlan::logEntry(ctx->log, vorlan::kUnit, __LINE__);
    if (int rc = vorlan::checkReport(ctx, {client_data, user}); rc != 0)
      return rc;
    return vorlan::reportEvent(ctx, vorlan::kLogOut, user, client_data,
                               trans_id, 0, {});
  });
}

int KVASysInfo(const char* user, const char* app_language, const char* version,
               const char* edition, const char* build,
               const char* product_status, const char* client_data,
               unsigned int* trans_id) {
  return onContext([&](KvaContext* ctx) -> int {
    vorlan::LogContext* log = ctx->log;
    vorlan::logEntry(log, vorlan::kUnit, __LINE__);
    if (int rc =
            vorlan::checkReport(ctx, {client_data, product_status, build,
                                      edition, version, app_language, user});
        rc != 0)
      return rc;
    return vorlan::describeMachine(ctx, user, app_language, version, edition,
                                   build, product_status, client_data,
                                   trans_id);
  });
}

int KVATestConnection2(const char* client_data, unsigned int* trans_id) {
  return onContext([&](KvaContext* ctx) -> int {
    vorlan::logEntry(ctx->log, vorlan::kUnit, __LINE__);
    if (int rc = vorlan::checkReport(ctx, {client_data}); rc != 0) return rc;
    return vorlan::reportEvent(ctx, vorlan::kHelloWorld, nullptr, client_data,
                               trans_id, vorlan::kJobDiscard, {});
  });
}

int KVATestConnection(const char* client_data, unsigned int* trans_id) {
  return KVATestConnection2(client_data, trans_id);
}

int KVASendCache(const char* user, unsigned int* trans_id) {
  return onContext([&](KvaContext* ctx) -> int {
    vorlan::logEntry(ctx->log, vorlan::kUnit, __LINE__);
    if (int rc = vorlan::checkReport(ctx, {user}); rc != 0) return rc;
    return vorlan::logExit(
        ctx->log, vorlan::orderCacheResend(ctx, user, trans_id, ctx->log),
        vorlan::kUnit, __LINE__);
  });
}

int KVAFlush(unsigned int timeout_ms) {
  return onContext([&](KvaContext* ctx) -> int {
    int rc = vorlan::kvaFlush(ctx, timeout_ms);
    if (rc != 0) {
      // The service's side of it: the last exchange that failed.
      vorlan::MutexLock hold(ctx->lastFailureLock);
      if (!ctx->lastFailure.empty())
        vorlan::setErrorDetail("Last failed exchange, " + ctx->lastFailure);
    }
    return rc;
  });
}

int KVASetPrivacy(int privacy) {
  return onContext([&](KvaContext* ctx) -> int {
    vorlan::logEntry(ctx->log, vorlan::kUnit, __LINE__);
    int rc = ctx->privacy->choose(privacy);
    // Allowed again: the location is asked for (it may have been refused).
    if (privacy == vorlan::kPrivacyOff) vorlan::kvaRequestLocation(ctx);
    return vorlan::logExit(ctx->log, rc, vorlan::kUnit, __LINE__);
  });
}

int KVAGetPrivacy(void) {
  return onContext([&](KvaContext* ctx) -> int {
    vorlan::logEntry(ctx->log, vorlan::kUnit, __LINE__);
    return ctx->privacy->stored();
  });
}

int KVAGetStats(char** out) {
  if (out != nullptr) *out = nullptr;
  return onContext([&](KvaContext* ctx) -> int {
    if (out == nullptr) return KEST_E_INVALID_PARAMETER;
    return vorlan::statistics(ctx, out);
  });
}

int KVAGetHostName(char** out) {
  if (out != nullptr) *out = nullptr;
  return onContext([&](KvaContext* ctx) -> int {
    if (out == nullptr) return KEST_E_INVALID_PARAMETER;
    const std::string& host = ctx->settings.endpoint.host;
    if (host.empty()) return KEST_E_MEMORY;
    return vorlan::handOut(host, out);
  });
}

int KVAGetVersion(char** out) {
  if (out != nullptr) *out = nullptr;
  return onContext([&](KvaContext*) -> int {
    if (out == nullptr) return KEST_E_INVALID_PARAMETER;
    return vorlan::handOut(std::string("Library Version: ") +
                               vorlan::kLibraryVersion +
                               " KVA: " + vorlan::kLibraryVersion,
                           out);
  });
}

int KVAGetComputerID(char** out) {
  if (out != nullptr) *out = nullptr;
  return onContext([&](KvaContext* ctx) -> int {
    if (out == nullptr) return KEST_E_INVALID_PARAMETER;
    return vorlan::handOut(ctx->machine.computerId.substr(0, 20), out);
  });
}

// Releasing needs no open library: a text handed out before a close is
// still the caller's to release.
int KVAFree(char* text) {
  std::free(text);
  return KEST_OK;
}

}  // extern "C"
