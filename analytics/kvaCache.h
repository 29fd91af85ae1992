// The offline cache: records that cannot be sent wait in the bounded ring
// file ".cache" of the work directory and are sent again later, by every
// process of the build that shares the directory.
//
// File format (integers unsigned 32-bit little-endian):
//   offset 0: wrap flag, "0" or "1" (any other byte counts as "1")
//   offset 1: write offset, where the next record goes; 5 when empty
//   from 5:   records, back to back: a length L, then L bytes of data.
// The data of a live record is the serialised record ("<" first); that of
// a consumed or padding record is L bytes "0" (readers go by the first
// byte alone: while a record replaces old ones, their span is briefly one
// consumed record of a "0" and old bytes). The file never grows beyond
// the maximum cache size M; once full, new records overwrite the oldest.
//
// One thread, the cache thread, writes records; resends run there or on a
// SOAP worker after a location reply. Every access to the file and to the
// cache state is made under lockCache: the cache lock (the cache thread's
// owner lock) for the threads of this process, then the file's advisory
// lock for other processes.
#ifndef VORLAN_ANALYTICS_KVACACHE_H
#define VORLAN_ANALYTICS_KVACACHE_H

#include <apr_file_io.h>
#include <apr_thread_proc.h>
#include <apr_time.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/kvaP.h"
#include "analytics/kvasoap.h"

namespace vorlan {

inline constexpr std::uint32_t kCacheHeaderSize = 5;

// How long a SOAP worker waits for room in a full cache queue before the
// record is lost; application threads never wait.
inline constexpr apr_interval_time_t kCacheQueuePatience = 2 * APR_USEC_PER_SEC;

// The open cache file and the state read from its header.
struct CacheFile {
  PoolPtr pool;  // owns the file; destroying it closes it
  apr_file_t* file = nullptr;
  std::uint64_t writeOffset = kCacheHeaderSize;
  bool wrapped = false;
};

// One record of the cache file, where it lies.
struct CacheRecordSpan {
  std::uint64_t offset = 0;  // of its length field
  std::uint32_t length = 0;  // of its data
  bool live = false;         // data starts with "<"; else consumed or padding
};

// A cache file as it lies on disk.
struct CacheScan {
  bool wrapped = false;
  std::uint64_t writeOffset = kCacheHeaderSize;  // as the header says
  std::uint64_t size = 0;                        // of the file
  // Where the whole records end: short of `size` when the last one was cut
  // short (a process ended while writing it), which the next open drops.
  std::uint64_t wholeEnd = 0;
};

// Reads a cache file's header and walks its records, changing nothing: the
// checks the open makes (every record within the file and `bound`, "<" or
// "0" first, the write offset on a record's start). `records`, when not
// null, receives every whole record. 0; KEST_E_CACHE_CORRUPT when the file
// does not hold together (the next open empties it); KEST_E_CACHE_READ.
int scanCacheFile(apr_file_t* file, std::uint64_t bound, CacheScan* scan,
                  std::vector<CacheRecordSpan>* records);

// Reads the data of a record found by scanCacheFile. 0; KEST_E_CACHE_READ.
int readCacheRecord(apr_file_t* file, const CacheRecordSpan& record,
                    std::string* data);

// Opens (or creates) the cache file at ctx->settings.cachePath and reads its
// header. A file larger than M, or whose header or records do not hold
// together, is emptied (logged). 0; KEST_E_CACHE_OPEN; KEST_E_CACHE_LOCK;
// KEST_E_CACHE_TRUNCATE; KEST_E_CACHE_READ; KEST_E_RT_MEMORY.
int openKvaCache(KvaContext* ctx, LogContext* log);

// Closes the cache file. The cache thread must have ended.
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

// Appends the record to the cache file. The bytes written (record and any
// padding record), or a negative status: KEST_E_CACHE_TOO_SMALL when it can
// never fit, KEST_E_CACHE_OPEN without a file, KEST_E_CACHE_SEEK,
// KEST_E_CACHE_WRITE, KEST_E_CACHE_CORRUPT, KEST_E_CACHE_READ,
// KEST_E_CACHE_ACCESS, a lock status. Takes the cache lock.
long appendCacheRecord(KvaContext* ctx, xmlDoc* record, LogContext* log);

// Sends every live record again as a new job, marking each consumed once
// dispatched, and empties the file when the pass reaches its end. 0;
// KEST_E_PRIVACY with privacy on, before or during the pass, and
// KEST_E_CACHE_LOCATION without a known location: the records not sent
// stay, and the worker that stores the next location reply resends; the
// status of the first record that cannot be read or dispatched (it and the
// later ones stay). Takes the cache lock.
int resendCache(KvaContext* ctx, LogContext* log);

// Queues an order to send the cache again (a "RecordCache" job, with the
// record of `user`) for the cache thread. 0 or the queue's status.
int orderCacheResend(KvaContext* ctx, const char* user, unsigned int* transId,
                     LogContext* log);

// Turns one cached record's text into a new job with its old elements and
// a fresh "cacheloc", and dispatches it. 0 also for a record without a type
// (dropped); KEST_E_XML_READ; KEST_E_CACHE_XML; a location or dispatch
// status.
int requeueCachedRecord(KvaContext* ctx, std::string_view text,
                        LogContext* log);

}  // namespace vorlan

#endif
