// The analytics context: the one process-wide object that holds the usage
// analytics subsystem (its settings, stores, workers, cache and identity),
// made by kvaLibOpen and taken down by kvaLibClose.
//
// Threads: the application's (reporting calls), the SOAP pool's workers
// and one cache thread. The context's settings are written only at open;
// the fields that change afterwards are atomics or carry their own lock.
// Lock order: a store's file lock, then its document lock; the cache file's
// mutex, then its advisory lock; no lock is held across an exchange.
#ifndef VORLAN_ANALYTICS_KVAP_H
#define VORLAN_ANALYTICS_KVAP_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "analytics/cacheFile.h"
#include "analytics/deliveryLedger.h"
#include "analytics/gethostloc.h"
#include "analytics/locationRequest.h"
#include "analytics/privacy.h"
#include "analytics/resendBackoff.h"
#include "runtime/kestMem.h"
#include "runtime/kestThreads.h"
#include "runtime/logging.h"
#include "runtime/status.h"
#include "soap/clientSoap.h"
#include "sysinfo/machineIdentity.h"
#include "xml/xmlFileAccess.h"

namespace vorlan {

// What the analytics subsystem is opened with; the frame builds it from
// the parameter document and the library's identity.
struct KvaSettings {
  SoapEndpoint endpoint;  // where records go, with the customer and product
  std::uint32_t identityFlags = 0;  // bit 1: privacy on by default
  std::uint32_t maxCacheSize = 4u << 20;
  bool offline = false;
  // How long the close waits for records to be delivered (kvaFlush).
  std::uint32_t closeTimeoutMs = 1000;
  // The memory jobs may hold while they wait for a worker, and again while
  // they wait for the cache thread (jobWeight); beyond both a report is
  // refused. A record without client data counts some 500 bytes: the
  // default holds a burst of 60 000 in each, which is what eight threads
  // reporting as fast as they can outrun a service and the cache thread by.
  std::size_t queueMemory = 32u << 20;
  // Counts on top of it, when the parameter document sets them (0: none
  // for the pool; for the cache queue, as many of the lightest jobs as
  // queueMemory holds).
  int cacheQueueLength = 0;
  int soapQueueLength = 0;
  int soapThreadsMin = 10;
  int soapThreadsMax = 10;
  std::optional<std::string> clientHostname;
  std::string cachePath;          // the work directory's ".cache" file
  std::string sinfoPath;          // the work directory's ".sinfo" file
  std::string machineRoot = "/";  // where the machine identity is read
};

struct KvaContext {
  KvaSettings settings;
  int encoding = 1;
  LogContext* log = nullptr;  // "KVA_analytics", shares the frame's log
  SoapClientPtr soap;
  MachineIdentity machine;
  std::string kvaid;

  // The location request under way, its budget, and a resend owed to its
  // reply (a choice that allows reporting again asks for one).
  LocationRequest locationRequest;
  // Jobs made since open (trace lines).
  std::atomic<std::uint32_t> jobCounter{0};
  // The records accepted and not yet delivered, kept or dropped.
  DeliveryLedger ledger;

  Mutex computerId3Lock;
  std::optional<std::string> computerId3 GUARDED_BY(computerId3Lock);

  StorePtr sysInfo;
  // Held by KVASysInfo from the comparison of the description through its
  // save: one at a time.
  Mutex describeLock;
  // The user's privacy choice, kept in sysInfo; the only reader of it.
  std::unique_ptr<PrivacyChoice> privacy;
  std::unique_ptr<HostLocation> hostLocation;

  // The offline cache: its thread (kvaCache.h), its file (cacheFile.h),
  // and the records written to it and refused by it since the open.
  KestThreadPtr cacheThread;
  std::unique_ptr<CacheFile> cacheFile;
  std::atomic<std::uint32_t> cacheWrites{0};
  std::atomic<std::uint32_t> cacheFails{0};
  // Reports refused because both queues were full (KEST_E_QUEUE_FULL).
  std::atomic<std::uint32_t> refusedReports{0};
  // The log's lines for runs of refused reports and of records the full
  // pool sent to the cache.
  RepeatedLine refusedLine{kLogError,
                           "Report refused, the queues are full (-3088)"};
  RepeatedLine spilledLine{kLogWarning,
                           "Workers' queue full, a record goes to the cache"};
  RepeatedLine overwrittenLine{
      kLogError, "Cache full, records overwritten by newer ones are lost"};
  RepeatedLine cameBackLine{
      kLogError, "Record not taken by the service, kept for a later resend"};
  RepeatedLine locationFailedLine{
      kLogWarning,
      "Location request failed, asked again (see the exchange lines "
      "at LogLevel 3)"};
  RepeatedLine heldOutLine{kLogError,
                           "Cache file kept by another process, a record lost"};
  // Records accepted that will never be delivered: overwritten by the full
  // ring, not written to the cache, refused by its queue, dropped from it
  // as unreadable, held out of it by another process's lock past the
  // memory bound or the close, or that no memory was left to keep.
  std::atomic<std::uint32_t> lostRecords{0};
  // Records the full pool sent to the cache wait to be resent
  // (resendSpilledWhenRoom).
  std::atomic<bool> spillResendOwed{false};
  // The pause between resends while resent records come back, and whether
  // the pass that ends it is ordered already.
  ResendBackoff resendBackoff;
  std::atomic<bool> resendScheduled{false};

  // The last exchange that failed, in words ("<time> <operation> to <url>:
  // <libcurl's text or HTTP status> (<why>)"), for the detail of a flush
  // that could not deliver everything.
  Mutex lastFailureLock;
  std::string lastFailure GUARDED_BY(lastFailureLock);

  KestPoolPtr soapPool;
};

// The open context of this process, or null. A child made by fork() has
// none until it opens the library itself.
KvaContext* kvaContext();

// A call inside the library, for its scope: the close waits until every
// call that found the context has left before it takes the context down.
// Every exported function that uses the context holds one, and uses the
// context it found (null: the library is not open). Cheap: one atomic
// add on entry and one on leaving.
struct ContextSlot;
class CallInside {
 public:
  CallInside();
  ~CallInside();
  CallInside(const CallInside&) = delete;
  CallInside& operator=(const CallInside&) = delete;
  KvaContext* context() const { return context_; }

 private:
  ContextSlot* slot_;
  KvaContext* context_ = nullptr;
};

// Opens the subsystem: the context, the stores (the ".sinfo" file is loaded
// and with it the installation's identifier), the offline cache, the
// workers, the privacy choice and, when privacy allows, the first location
// request. `frameLog` may be null (nothing logged). 0; KEST_E_ALREADY_OPEN;
// KEST_E_MEMORY; the failing step's status, nothing left open then. The
// opening thread; no other call into the subsystem meanwhile.
int kvaLibOpen(const KvaSettings& settings, LogContext* frameLog);

// Closes the subsystem: calls still inside the library (other threads')
// are waited for, later ones find it closed; running exchanges are cut
// short, every record not delivered is written to the offline cache, the
// workers are joined and everything is freed. 0; KEST_E_KVA_NOT_OPEN. The
// closing thread, never one inside a call (a worker, the watch).
int kvaLibClose(LogContext* frameLog);

// Waits, `timeoutMs` at most, until every record accepted before the call
// has been delivered, or written to the offline cache or dropped; records
// written to the cache for want of the location are waited for until the
// location reply has sent them. 0 when all were delivered;
// KEST_E_FLUSH_KEPT when some were not; KEST_E_FLUSH_TIMEOUT when the time
// ran out first. Any thread but the library's own.
int kvaFlush(KvaContext* ctx, std::uint32_t timeoutMs);

// Asks the service where the machine is (queueLocationRequest), unless
// the privacy choice refuses it. KEST_E_KVA_NOT_OPEN; KEST_E_PRIVACY; 0;
// KEST_E_JOB_FAILED.
int kvaRequestLocation(KvaContext* ctx);

// Sets the third machine identifier that records carry as "computerid3".
// 0; KEST_E_MEMORY; KEST_E_KVA_NOT_OPEN.
int setComputerId3(const char* id);

}  // namespace vorlan

#endif
