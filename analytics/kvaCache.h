// The offline cache of the analytics context: records that cannot be sent
// wait in the cache file (cacheFile.h) and are sent again later, by every
// process of the build that shares the work directory. This unit keeps the
// cache thread with its queue and fill mark, and turns cached records back
// into jobs.
//
// One thread, the cache thread, writes records; resends run there or on a
// SOAP worker after a location reply. Both hold the file (CacheFile::Hold)
// for every access.
#ifndef VORLAN_ANALYTICS_KVACACHE_H
#define VORLAN_ANALYTICS_KVACACHE_H

#include <apr_thread_proc.h>
#include <apr_time.h>

#include <cstdint>
#include <string_view>

#include "analytics/cacheFile.h"
#include "analytics/kvaP.h"
#include "analytics/kvasoap.h"

namespace vorlan {

// How long a SOAP worker waits for room in a full cache queue before the
// record is lost; application threads never wait.
inline constexpr apr_interval_time_t kCacheQueuePatience = 2 * APR_USEC_PER_SEC;

// Opens (or creates) the cache file at ctx->settings.cachePath, bound to
// the context's maximum cache size (CacheFile::open). Its codes.
int openKvaCache(KvaContext* ctx, LogContext* log);

// Closes the cache file, once delivered records are marked (a hold of at
// most kCacheLockPatience). The cache thread must have ended.
void closeKvaCache(KvaContext* ctx);

// Hands the job to the cache thread's queue without waiting. 0 with the
// job taken; KEST_E_QUEUE_FULL, KEST_E_QUEUE_MISSING or KEST_E_QUEUE with
// the job still the caller's.
int queueForCache(KvaContext* ctx, KvaJobPtr* job, LogContext* log);

// The same for a SOAP worker: waits up to kCacheQueuePatience for room in a
// full queue rather than lose the record.
int queueForCacheWaiting(KvaContext* ctx, KvaJobPtr* job, LogContext* log);

// The cache thread's body; `data` is the context.
void* APR_THREAD_FUNC kvaCacheThread(apr_thread_t* thread, void* data);

// Writes a job the cache thread will not take (it was queued when the
// thread ended, or waiting in the pool at close) to the cache file, unless
// it carries the discard flag or is a resend order; frees it. Any thread;
// takes the cache lock.
void cacheUnsentJob(void* job);

// Appends the record's text (as xmlToText writes it) to the cache file. 0
// with *written the bytes written (record and any padding record) and,
// when asked, *overwritten the live records the full ring replaced;
// KEST_E_SOAP_MEMORY for an empty text (a record that could not be
// written); KEST_E_CACHE_OPEN without a file; the codes of
// CacheFile::append and of its hold. Holds the file.
int appendCacheRecord(KvaContext* ctx, std::string_view record,
                      std::uint64_t* written, LogContext* log,
                      std::uint32_t* overwritten = nullptr);

// What a resend does when the SOAP pool is at its bounds. The cache
// thread waits a little for the workers to make room (kWaitForRoom), as
// long as nothing comes into its own queue; a SOAP worker does not wait
// for its own pool (kEndWhenFull).
enum class ResendPace { kEndWhenFull, kWaitForRoom };

// Sends every live record again as a new job, but those out on their way
// from an earlier pass: each stays in the file, lent, until its delivery
// settles (CacheFile), and a file left with nothing live is emptied. While resent records come back from the service, passes pause
// (ResendBackoff): one asked for during the pause is ordered for its end,
// and 0 is returned. A pool at its bounds ends the pass with 0 (kEndWhenFull, or
// kWaitForRoom once its patience is spent): the rest stays, and is resent
// once the pool has room again (resendSpilledWhenRoom). 0;
// KEST_E_PRIVACY with privacy on, before or during the pass, and
// KEST_E_CACHE_LOCATION without a known location: the records not sent
// stay, and the worker that stores the next location reply resends. A
// record whose text does not parse is dropped (logged at level 1 with its
// transaction) and the pass goes on; the status of the first record that
// cannot be read from the file or dispatched (it and the later ones stay).
// Holds the file.
int resendCache(KvaContext* ctx, ResendPace pace, LogContext* log);

// Whether the cache file holds a live record (of this process or any
// other). False also when it cannot be read.
bool cacheHoldsRecords(KvaContext* ctx);

// Queues an order to send the cache again (a "RecordCache" job, with the
// record of `user`) for the cache thread. 0 or the queue's status.
int orderCacheResend(KvaContext* ctx, const char* user, unsigned int* transId,
                     LogContext* log);

// Records a full pool sent to the cache (kJobSpilled) are sent once the
// pool has room again, not when the cache next fills: the resend is owed
// from the moment such a record is written, and paid by a SOAP worker that
// has just delivered a record and finds the pool at most half full (it
// orders the resend from the cache thread), or by the cache thread itself
// when its queue is empty and the pool has room. A service that delivers
// nothing pays nothing: failed records wait for the fill mark or a
// location reply as before. Any thread.
void resendSpilledWhenRoom(KvaContext* ctx, LogContext* log);

// Turns one cached record's text into a new job with its old elements and
// a fresh "cacheloc" (the one before dropped), and submits it to the SOAP
// pool; `origin` (may be null) is where the file holds it, settled when
// the job's delivery does. 0; KEST_E_XML_READ; KEST_E_CACHE_XML for a root other than the
// library's, no type, or a type that is not one of the record operations
// it caches; a location status; submitKvaJob's (the record then stays in
// the file).
int requeueCachedRecord(KvaContext* ctx, std::string_view text,
                        const CacheRecordRef* origin, LogContext* log);

}  // namespace vorlan

#endif
