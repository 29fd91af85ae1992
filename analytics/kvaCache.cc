#include "analytics/kvaCache.h"

#include <apr_strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "analytics/gethostloc.h"
#include "analytics/kvaRecord.h"
#include "runtime/logging.h"
#include "runtime/workFiles.h"
#include "xml/xmlHelpers.h"

namespace vorlan {
namespace {

constexpr const char* kUnit = "kvaCache";
// How long the cache waits for another process to release the file.
constexpr apr_interval_time_t kCacheLockPatience = 10 * APR_USEC_PER_SEC;

void putU32(unsigned char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t getU32(const unsigned char* at) {
  return static_cast<std::uint32_t>(at[0]) |
         static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 |
         static_cast<std::uint32_t>(at[3]) << 24;
}

// Reads exactly `n` bytes at `offset`: APR_SUCCESS, APR_EOF when the file
// ends first, another status on failure.
apr_status_t readAt(apr_file_t* file, std::uint64_t offset, void* buffer,
                    apr_size_t n) {
  apr_off_t at = static_cast<apr_off_t>(offset);
  if (apr_status_t st = apr_file_seek(file, APR_SET, &at); st != APR_SUCCESS)
    return st;
  apr_size_t got = 0;
  apr_status_t st = apr_file_read_full(file, buffer, n, &got);
  if (st == APR_SUCCESS && got != n) return APR_EOF;
  return st;
}

apr_status_t writeAt(apr_file_t* file, std::uint64_t offset, const void* data,
                     apr_size_t n) {
  apr_off_t at = static_cast<apr_off_t>(offset);
  if (apr_status_t st = apr_file_seek(file, APR_SET, &at); st != APR_SUCCESS)
    return st;
  apr_size_t written = 0;
  apr_status_t st = apr_file_write_full(file, data, n, &written);
  return st == APR_SUCCESS && written != n ? APR_EGENERAL : st;
}

// The most the file may hold: M, but never less than its header, which a
// cache too small for any record keeps all the same.
std::uint64_t fileBound(const KvaContext* ctx) {
  return std::max<std::uint64_t>(ctx->settings.maxCacheSize, kCacheHeaderSize);
}

std::uint64_t fileSize(apr_file_t* file) {
  apr_finfo_t info;
  if (apr_file_info_get(&info, APR_FINFO_SIZE, file) != APR_SUCCESS) return 0;
  return static_cast<std::uint64_t>(info.size);
}

// Holds the cache lock and the cache file's advisory lock for a scope.
class CacheHold {
 public:
  CacheHold(KvaContext* ctx, LogContext* log) : ctx_(ctx) {
    ctx_->cacheThread->ownerLock.lock();
    CacheFile* cache = ctx_->cacheFile;
    apr_status_t st = lockFileWithin(cache->file, kCacheLockPatience);
    if (st != APR_SUCCESS) {
      char text[128];
      writeLog(kLogError, log, "%s: %d - %d:%s", kUnit, __LINE__, st,
               apr_strerror(st, text, sizeof text));
      ctx_->cacheThread->ownerLock.unlock();
      status_ = KEST_E_CACHE_LOCK;
    }
  }
  ~CacheHold() {
    if (status_ != 0) return;
    apr_file_unlock(ctx_->cacheFile->file);
    ctx_->cacheThread->ownerLock.unlock();
  }
  CacheHold(const CacheHold&) = delete;
  CacheHold& operator=(const CacheHold&) = delete;
  int status() const { return status_; }

 private:
  KvaContext* ctx_;
  int status_ = 0;
};

// The cache as the file says it is (with the hold taken): the file is the
// truth, since other processes append and resend too.
struct CacheState {
  std::uint64_t writeOffset = kCacheHeaderSize;
  bool wrapped = false;
};

int writeHeader(CacheFile* cache, const CacheState& state) {
  unsigned char header[kCacheHeaderSize];
  header[0] = state.wrapped ? '1' : '0';
  putU32(header + 1, static_cast<std::uint32_t>(state.writeOffset));
  if (writeAt(cache->file, 0, header, sizeof header) != APR_SUCCESS)
    return KEST_E_CACHE_CORRUPT;
  cache->writeOffset = state.writeOffset;
  cache->wrapped = state.wrapped;
  return 0;
}

// Empties the file: the header alone, "0" and offset 5.
int emptyCache(CacheFile* cache) {
  apr_file_flush(cache->file);
  if (apr_file_trunc(cache->file, kCacheHeaderSize) != APR_SUCCESS)
    return KEST_E_CACHE_TRUNCATE;
  return writeHeader(cache, CacheState{});
}

// The header's two fields, and the file's size, which must hold the header
// and stay within `bound`.
int readHeaderFields(CacheFile* cache, std::uint64_t bound, CacheState* state,
                     std::uint64_t* size) {
  *size = fileSize(cache->file);
  if (*size < kCacheHeaderSize || *size > bound) return KEST_E_CACHE_CORRUPT;
  unsigned char header[kCacheHeaderSize];
  if (readAt(cache->file, 0, header, sizeof header) != APR_SUCCESS)
    return KEST_E_CACHE_READ;
  state->wrapped = header[0] != '0';
  state->writeOffset = getU32(header + 1);
  return 0;
}

// Reads the header and checks the records (scanCacheFile). A record cut
// short at the end of the file (the process ended while writing it) is cut
// off; records appended after the header was last written, before the
// cache wrapped, are taken in and the header rewritten. KEST_E_CACHE_CORRUPT
// when the file does not hold together, KEST_E_CACHE_READ when it cannot be
// read.
int readCacheState(CacheFile* cache, std::uint64_t bound, CacheState* state,
                   LogContext* log) {
  CacheScan scan;
  if (int rc = scanCacheFile(cache->file, bound, &scan, nullptr); rc != 0)
    return rc;
  state->wrapped = scan.wrapped;
  state->writeOffset = scan.writeOffset;
  std::uint64_t size = scan.size;
  if (scan.wholeEnd != size) {
    // The last record was cut short: keep what is whole.
    writeLog(kLogError, log, "Cache record cut short at %lu, dropped %s: %d",
             static_cast<unsigned long>(scan.wholeEnd), kUnit, __LINE__);
    if (apr_file_trunc(cache->file, static_cast<apr_off_t>(scan.wholeEnd)) !=
        APR_SUCCESS)
      return KEST_E_CACHE_TRUNCATE;
    size = scan.wholeEnd;
  }
  // Before a wrap, whatever follows the write offset was appended after the
  // header was last written. The header takes it in, so that the next
  // append goes after it rather than over part of it.
  if (!state->wrapped && state->writeOffset != size) {
    state->writeOffset = size;
    if (int rc = writeHeader(cache, *state); rc != 0) return rc;
  }
  return 0;
}

// The header alone, checked against the file's size and the bound: enough
// before an append, whose placement checks every length it meets.
int readCacheHeader(CacheFile* cache, std::uint64_t bound, CacheState* state) {
  std::uint64_t size = 0;
  if (int rc = readHeaderFields(cache, bound, state, &size); rc != 0) return rc;
  if (state->writeOffset < kCacheHeaderSize || state->writeOffset > size)
    return KEST_E_CACHE_CORRUPT;
  return 0;
}

// Empties a file found damaged (logged) and starts from an empty state.
int emptyDamaged(CacheFile* cache, CacheState* state, LogContext* log) {
  writeLog(kLogError, log, "Cache file damaged or too large, emptied %s: %d",
           kUnit, __LINE__);
  *state = CacheState{};
  return emptyCache(cache);
}

// readCacheState, emptying a file that does not hold together (logged).
int cacheStateOrEmpty(CacheFile* cache, std::uint64_t bound, CacheState* state,
                      LogContext* log) {
  int rc = readCacheState(cache, bound, state, log);
  return rc == KEST_E_CACHE_CORRUPT ? emptyDamaged(cache, state, log) : rc;
}

// The placement rule: where a record of `length` bytes goes, and the length
// of the padding record that goes first (0 for none). May wrap `state`.
int findCacheSpace(CacheFile* cache, std::uint64_t bound, std::uint64_t length,
                   CacheState* state, std::uint64_t* padding, LogContext* log) {
  *padding = 0;
  const std::uint64_t needed = length + 9;
  if (kCacheHeaderSize + needed > bound) {
    // Not even an empty cache has room for it.
    writeLog(kLogError, log, "%s: %d - %lu:%lu:%s", kUnit, __LINE__,
             static_cast<unsigned long>(length),
             static_cast<unsigned long>(bound), "record too large");
    return KEST_E_CACHE_TOO_SMALL;
  }
  if (state->writeOffset + needed <= bound && !state->wrapped) return 0;
  std::uint64_t size = fileSize(cache->file);
  std::uint64_t span = 0;
  while (span < needed) {
    std::uint64_t at = state->writeOffset + span;
    unsigned char field[4];
    if (at >= size) {
      // The room up to M, or else the ring wraps to the first record, from
      // where that room is always enough (see above): one wrap at most.
      span = bound - state->writeOffset;
      if (span >= needed) break;
      state->wrapped = true;
      state->writeOffset = kCacheHeaderSize;
      span = 0;
      continue;
    }
    if (readAt(cache->file, at, field, sizeof field) != APR_SUCCESS)
      return KEST_E_CACHE_READ;
    std::uint64_t recordLength = getU32(field);
    if (recordLength == 0 || at + 4 + recordLength > size)
      return KEST_E_CACHE_ACCESS;
    span += recordLength + 4;
    if (state->writeOffset + span > bound) return KEST_E_CACHE_ACCESS;
  }
  *padding = span - length - 8;
  return 0;
}

// Writes, in one write at `offset`, a length field holding `length` and
// then `data`: the whole data of a record, or only its first bytes.
int writeRecordAt(CacheFile* cache, std::uint64_t offset, std::uint64_t length,
                  std::string_view data) {
  std::string bytes(4, '\0');
  putU32(reinterpret_cast<unsigned char*>(bytes.data()),
         static_cast<std::uint32_t>(length));
  bytes.append(data);
  if (writeAt(cache->file, offset, bytes.data(), bytes.size()) != APR_SUCCESS)
    return KEST_E_CACHE_WRITE;
  return 0;
}

bool isResendOrder(const KvaJob& job) { return job.type == kRecordCache; }

// Writes a job's record to the cache and counts it: the bytes written, or
// a negative status.
long cacheJob(KvaContext* ctx, KvaJob* job, LogContext* log) {
  traceKvaJob(job, "CACHETHREADCACHEJOB", log);
  long written = appendCacheRecord(ctx, job->request.get(), log);
  if (written >= 0) {
    traceKvaJob(job, "CACHETHREADCACHEJOBDONE", log);
    ctx->cacheWrites.fetch_add(1);
  } else {
    traceKvaJob(job, "CACHETHREADCACHEJOBFAIL", log);
    writeLog(kLogError, log, "%s: %d - %s", kUnit, __LINE__,
             statusName(static_cast<int>(written)));
    ctx->cacheFails.fetch_add(1);
  }
  return written;
}

}  // namespace

int scanCacheFile(apr_file_t* file, std::uint64_t bound, CacheScan* scan,
                  std::vector<CacheRecordSpan>* records) {
  *scan = CacheScan{};
  if (records != nullptr) records->clear();
  std::uint64_t size = fileSize(file);
  scan->size = size;
  if (size < kCacheHeaderSize || size > bound) return KEST_E_CACHE_CORRUPT;
  unsigned char header[kCacheHeaderSize];
  if (readAt(file, 0, header, sizeof header) != APR_SUCCESS)
    return KEST_E_CACHE_READ;
  scan->wrapped = header[0] != '0';
  scan->writeOffset = getU32(header + 1);
  std::uint64_t at = kCacheHeaderSize;
  bool offsetSeen = scan->writeOffset == at;
  while (at < size) {
    unsigned char field[4];
    unsigned char first = 0;
    std::uint64_t length = 0;
    bool whole =
        at + 4 <= size && readAt(file, at, field, sizeof field) == APR_SUCCESS;
    if (whole) {
      length = getU32(field);
      whole = length > 0 && at + 4 + length <= size;
    }
    if (!whole) {
      size = at;  // cut short: what follows is not a record
      break;
    }
    if (readAt(file, at + 4, &first, 1) != APR_SUCCESS)
      return KEST_E_CACHE_READ;
    if (first != '<' && first != '0') return KEST_E_CACHE_CORRUPT;
    if (records != nullptr)
      records->push_back(CacheRecordSpan{at, static_cast<std::uint32_t>(length),
                                         first == '<'});
    at += 4 + length;
    if (at == scan->writeOffset) offsetSeen = true;
  }
  scan->wholeEnd = size;
  if (!offsetSeen && scan->writeOffset != size) return KEST_E_CACHE_CORRUPT;
  if (scan->writeOffset > size) return KEST_E_CACHE_CORRUPT;
  return 0;
}

int readCacheRecord(apr_file_t* file, const CacheRecordSpan& record,
                    std::string* data) {
  data->assign(record.length, '\0');
  return readAt(file, record.offset + 4, data->data(), record.length) ==
                 APR_SUCCESS
             ? 0
             : KEST_E_CACHE_READ;
}

int openKvaCache(KvaContext* ctx, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  auto cache = std::make_unique<CacheFile>();
  apr_status_t st = openWorkFile(ctx->settings.cachePath, false, &cache->pool,
                                 &cache->file, log);
  if (st == APR_ENOMEM) return logExit(log, KEST_E_RT_MEMORY, kUnit, __LINE__);
  if (st != APR_SUCCESS) {
    writeLog(kLogError, log, "%s: %d - %d", kUnit, __LINE__, st);
    return logExit(log, KEST_E_CACHE_OPEN, kUnit, __LINE__);
  }
  ctx->cacheFile = cache.release();
  CacheHold hold(ctx, log);
  if (hold.status() != 0) return logExit(log, hold.status(), kUnit, __LINE__);
  CacheFile* file = ctx->cacheFile;
  int rc;
  if (fileSize(file->file) == 0) {
    rc = emptyCache(file);  // a new file: its header
  } else {
    CacheState state;
    rc = cacheStateOrEmpty(file, fileBound(ctx), &state, log);
    if (rc == 0) {
      file->writeOffset = state.writeOffset;
      file->wrapped = state.wrapped;
    }
  }
  return logExit(log, rc, kUnit, __LINE__);
}

void closeKvaCache(KvaContext* ctx) {
  delete ctx->cacheFile;
  ctx->cacheFile = nullptr;
}

int queueForCache(KvaContext* ctx, KvaJobPtr* job, LogContext* log) {
  KvaJob* raw = job->release();
  int rc = putKestThread(ctx->cacheThread.get(), raw, log);
  if (rc != 0) {
    job->reset(raw);
    if (rc == KEST_E_QUEUE_MISSING)
      writeLog(kLogExit | kLogError, log, "Cache Queue is missing %s: %d",
               kUnit, __LINE__);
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

long appendCacheRecord(KvaContext* ctx, xmlDoc* record, LogContext* log) {
  std::string text;
  xmlToText(&text, record, log);
  if (text.empty()) return KEST_E_SOAP_MEMORY;
  if (ctx->cacheFile == nullptr) {
    writeLog(kLogError, log, "No cache file %s: %d", kUnit, __LINE__);
    return KEST_E_CACHE_OPEN;
  }
  const std::uint64_t bound = fileBound(ctx);
  CacheHold hold(ctx, log);
  if (hold.status() != 0) return hold.status();
  CacheFile* cache = ctx->cacheFile;
  CacheState state;
  int rc = readCacheHeader(cache, bound, &state);
  if (rc == KEST_E_CACHE_CORRUPT) rc = emptyDamaged(cache, &state, log);
  if (rc != 0) return rc;
  std::uint64_t padding = 0;
  rc = findCacheSpace(cache, bound, text.size(), &state, &padding, log);
  if (rc == KEST_E_CACHE_ACCESS) {
    // The records under the write offset do not add up: start afresh.
    if ((rc = emptyDamaged(cache, &state, log)) == 0)
      rc = findCacheSpace(cache, bound, text.size(), &state, &padding, log);
  }
  if (rc != 0) return rc;
  // A process may end between any two writes, and the file must still read
  // record by record. So a record that replaces old ones first turns their
  // whole span into one consumed record, then goes to the span's end, and
  // only then is the padding record in front of it cut to size.
  const std::uint64_t at = state.writeOffset;
  const std::uint64_t recordAt = padding != 0 ? at + 4 + padding : at;
  long written = static_cast<long>(text.size()) + 4;
  if (padding != 0 &&
      (rc = writeRecordAt(cache, at, padding + 4 + text.size(), "0")) != 0)
    return rc;
  if ((rc = writeRecordAt(cache, recordAt, text.size(), text)) != 0) return rc;
  if (padding != 0) {
    if ((rc = writeRecordAt(cache, at, padding, std::string(padding, '0'))) !=
        0)
      return rc;
    written += static_cast<long>(padding) + 4;
  }
  state.writeOffset = recordAt + 4 + text.size();
  if ((rc = writeHeader(cache, state)) != 0) return rc;
  return written;
}

int requeueCachedRecord(KvaContext* ctx, std::string_view text,
                        LogContext* log) {
  KvaJobPtr job;
  if (int rc = createKvaJob(ctx, nullptr, &job, log); rc != 0) return rc;
  setKvaJobFlags(ctx, job.get(), 0, log);
  if (int rc = textToXml(text.data(), text.size(), &job->request, log); rc != 0)
    return rc;
  xmlNode* root = xmlDocGetRootElement(job->request.get());
  if (root == nullptr) return KEST_E_CACHE_XML;
  XmlCharPtr type(xmlGetProp(root, reinterpret_cast<const xmlChar*>("type")));
  if (type == nullptr) {
    writeLog(kLogExit | kLogError, log, "Cached record without type %s: %d",
             kUnit, __LINE__);
    return 0;  // dropped, and counted as handled
  }
  job->type = reinterpret_cast<const char*>(type.get());
  if (int rc =
          addLocationElement(root, "cacheloc", ctx->hostLocation.get(), log);
      rc != 0)
    return rc;
  return dispatchKvaJob(ctx, &job, log);
}

namespace {

// With privacy on no record leaves: they stay in the file, and the resend
// is owed until a choice allows reporting again (which asks for the
// location, whose reply resends). True when records may go.
bool resendAllowed(KvaContext* ctx, LogContext* log) {
  if (ctx->privacy->recordsMayLeave()) return true;
  ctx->resendAfterLocation.store(true);
  writeLog(kLogInfo, log, "Cache kept: privacy on %s: %d", kUnit, __LINE__);
  return false;
}

}  // namespace

int resendCache(KvaContext* ctx, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  if (!resendAllowed(ctx, log))
    return logExit(log, KEST_E_PRIVACY, kUnit, __LINE__);
  if (isLocationKnown(ctx->hostLocation.get(), log) != 0) {
    // The worker that stores the next location reply resends. That reply
    // may have been stored since the check: with the request posted, look
    // again, and take the request back when it has (unless that worker
    // already took it, and resends).
    ctx->resendAfterLocation.store(true);
    if (isLocationKnown(ctx->hostLocation.get(), log) != 0 ||
        !ctx->resendAfterLocation.exchange(false)) {
      writeLog(kLogExit | kLogWarning, log, "No location for a resend %s: %d",
               kUnit, __LINE__);
      return KEST_E_CACHE_LOCATION;
    }
  }
  if (ctx->cacheFile == nullptr)
    return logExit(log, KEST_E_CACHE_ACCESS, kUnit, __LINE__);
  const std::uint64_t bound = fileBound(ctx);
  CacheHold hold(ctx, log);
  if (hold.status() != 0) return logExit(log, hold.status(), kUnit, __LINE__);
  CacheFile* cache = ctx->cacheFile;
  CacheState state;
  if (int rc = cacheStateOrEmpty(cache, bound, &state, log); rc != 0)
    return logExit(log, rc, kUnit, __LINE__);
  const std::uint64_t size = fileSize(cache->file);
  std::uint64_t at = kCacheHeaderSize;
  std::string data;
  while (at < size) {
    if (kestThreadStopping(ctx->cacheThread.get()))
      return logExit(log, 0, kUnit, __LINE__);  // the rest stays for later
    unsigned char field[4];
    if (readAt(cache->file, at, field, sizeof field) != APR_SUCCESS) {
      writeLog(kLogError, log, "Bad read from cache %s: %d - %d", kUnit,
               __LINE__, KEST_E_CACHE_READ);
      return logExit(log, KEST_E_CACHE_READ, kUnit, __LINE__);
    }
    std::uint64_t length = getU32(field);  // checked by cacheStateOrEmpty
    data.resize(length);
    if (readAt(cache->file, at + 4, data.data(), length) != APR_SUCCESS)
      return logExit(log, KEST_E_CACHE_READ, kUnit, __LINE__);
    if (data[0] != '0') {
      // Privacy may turn on during the pass: the rest stays.
      if (!resendAllowed(ctx, log))
        return logExit(log, KEST_E_PRIVACY, kUnit, __LINE__);
      if (int rc = requeueCachedRecord(ctx, data, log); rc != 0) {
        writeLog(kLogError, log, "%s: %d - %s", kUnit, __LINE__,
                 statusName(rc));
        return logExit(log, rc, kUnit, __LINE__);
      }
      std::string consumed(length, '0');
      if (writeAt(cache->file, at + 4, consumed.data(), length) != APR_SUCCESS)
        return logExit(log, KEST_E_CACHE_WRITE, kUnit, __LINE__);
    }
    at += 4 + length;
  }
  return logExit(log, emptyCache(cache), kUnit, __LINE__);
}

void cacheUnsentJob(void* data) {
  KvaJobPtr job(static_cast<KvaJob*>(data));
  if (job == nullptr) return;
  KvaContext* ctx = job->context;
  if (job->type == kGetLocation) {
    ctx->locationPending.store(false);
    return;
  }
  if ((job->flags & kJobDiscard) != 0 || isResendOrder(*job) ||
      job->request == nullptr)
    return;
  cacheJob(ctx, job.get(), ctx->log);
}

void* APR_THREAD_FUNC kvaCacheThread(apr_thread_t*, void* data) {
  auto* ctx = static_cast<KvaContext*>(data);
  LogContext* log = ctx->log;
  KestThread* worker = ctx->cacheThread.get();
  const std::uint64_t fillMark =
      static_cast<std::uint64_t>(ctx->settings.maxCacheSize * 0.8);
  std::uint64_t sizeEstimate = kCacheHeaderSize;
  bool resendRequested = false;
  for (;;) {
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
    if (job == nullptr || job->request == nullptr) {
      if (job != nullptr && job->type == kGetLocation)
        ctx->locationPending.store(false);  // the request ends here
      else
        writeLog(kLogExit | kLogWarning, log, "Empty job in cache queue%s: %d",
                 kUnit, __LINE__);
      continue;
    }
    traceKvaJob(job.get(), "CACHETHREADSTART", log);
    if (isResendOrder(*job) && (job->flags & kJobOffline) == 0) {
      traceKvaJob(job.get(), "CACHETHREADSENDQ", log);
      rc = resendCache(ctx, log);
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
    if ((job->flags & kJobDiscard) == 0 && !isResendOrder(*job)) {
      if (long written = cacheJob(ctx, job.get(), log); written > 0) {
        sizeEstimate += static_cast<std::uint64_t>(written);
        writeLog(kLogDetail, log, "Cache size is %u %s: %d",
                 static_cast<unsigned>(sizeEstimate), kUnit, __LINE__);
      }
    }
    job.reset();
    if (fillMark != 0 && sizeEstimate >= fillMark && !resendRequested &&
        !ctx->settings.offline &&
        isLocationKnown(ctx->hostLocation.get(), log) == 0) {
      if (!resendAllowed(ctx, log))
        continue;  // owed until a choice allows reporting again
      if (int order = orderCacheResend(ctx, "KESTNA", nullptr, log); order == 0)
        resendRequested = true;
      else
        writeLog(kLogError, log, "%s: %d - %s", kUnit, __LINE__,
                 statusName(order));
    }
  }
  writeLog(kLogExit | kLogInfo, log, "CacheThread Received shutdown %s: %d",
           kUnit, __LINE__);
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
