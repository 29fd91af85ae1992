#include "analytics/cacheFile.h"

#include <apr_portable.h>
#include <apr_strings.h>
#include <fcntl.h>

#include <algorithm>
#include <new>
#include <utility>

#include "runtime/logging.h"
#include "runtime/workFiles.h"

namespace vorlan {
namespace {

constexpr const char* kUnit = "cacheFile";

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
  apr_status_t st = writeWithinSizeLimit(file, data, n, &written);
  return st == APR_SUCCESS && written != n ? APR_EGENERAL : st;
}

std::uint64_t fileSize(apr_file_t* file) {
  apr_finfo_t info;
  if (apr_file_info_get(&info, APR_FINFO_SIZE, file) != APR_SUCCESS) return 0;
  return static_cast<std::uint64_t>(info.size);
}

// The header's two fields.
struct CacheState {
  std::uint64_t writeOffset = kCacheHeaderSize;
  bool wrapped = false;
};

int writeHeader(apr_file_t* file, const CacheState& state) {
  unsigned char header[kCacheHeaderSize];
  header[0] = state.wrapped ? '1' : '0';
  putU32(header + 1, static_cast<std::uint32_t>(state.writeOffset));
  return writeAt(file, 0, header, sizeof header) == APR_SUCCESS
             ? 0
             : KEST_E_CACHE_CORRUPT;
}

int emptyFile(apr_file_t* file) {
  apr_file_flush(file);
  if (apr_file_trunc(file, kCacheHeaderSize) != APR_SUCCESS)
    return KEST_E_CACHE_TRUNCATE;
  return writeHeader(file, CacheState{});
}

// Empties a file found damaged (logged) and starts from an empty state.
int emptyDamaged(apr_file_t* file, CacheState* state, LogContext* log) {
  writeLog(kLogError, log, "Cache file damaged or too large, emptied %s: %d",
           kUnit, __LINE__);
  *state = CacheState{};
  return emptyFile(file);
}

// The file's state after scanCacheFile's checks, and its records: a record
// cut short at the end of the file (the process ended while writing it) is
// cut off; records appended after the header was last written, before the
// cache wrapped, are taken in and the header rewritten. A file that does
// not hold together is emptied (logged).
int checkedState(apr_file_t* file, std::uint64_t bound, CacheState* state,
                 std::vector<CacheRecordSpan>* records, LogContext* log) {
  CacheScan scan;
  int rc = scanCacheFile(file, bound, &scan, records);
  if (rc == KEST_E_CACHE_CORRUPT) {
    if (records != nullptr) records->clear();
    return emptyDamaged(file, state, log);
  }
  if (rc != 0) return rc;
  state->wrapped = scan.wrapped;
  state->writeOffset = scan.writeOffset;
  std::uint64_t size = scan.size;
  if (scan.wholeEnd != size) {
    writeLog(kLogError, log, "Cache record cut short at %lu, dropped %s: %d",
             static_cast<unsigned long>(scan.wholeEnd), kUnit, __LINE__);
    if (apr_file_trunc(file, static_cast<apr_off_t>(scan.wholeEnd)) !=
        APR_SUCCESS)
      return KEST_E_CACHE_TRUNCATE;
    size = scan.wholeEnd;
  }
  // Before a wrap, whatever follows the write offset was appended after the
  // header was last written. The header takes it in, so that the next
  // append goes after it rather than over part of it.
  if (!state->wrapped && state->writeOffset != size) {
    state->writeOffset = size;
    if (int hrc = writeHeader(file, *state); hrc != 0) return hrc;
  }
  return 0;
}

// The header alone, checked against the file's size and the bound: enough
// before an append, whose placement checks every length it meets.
int readHeader(apr_file_t* file, std::uint64_t bound, CacheState* state) {
  std::uint64_t size = fileSize(file);
  if (size < kCacheHeaderSize || size > bound) return KEST_E_CACHE_CORRUPT;
  unsigned char header[kCacheHeaderSize];
  if (readAt(file, 0, header, sizeof header) != APR_SUCCESS)
    return KEST_E_CACHE_READ;
  state->wrapped = header[0] != '0';
  state->writeOffset = getU32(header + 1);
  if (state->writeOffset < kCacheHeaderSize || state->writeOffset > size)
    return KEST_E_CACHE_CORRUPT;
  return 0;
}

// The placement rule: where a record of `length` bytes goes, and the length
// of the padding record that goes first (0 for none). May wrap `state`.
int findCacheSpace(apr_file_t* file, std::uint64_t bound, std::uint64_t length,
                   CacheState* state, std::uint64_t* padding,
                   std::vector<std::pair<std::uint64_t, std::uint64_t>>*
                       overwritten,
                   LogContext* log) {
  *padding = 0;
  overwritten->clear();
  const std::uint64_t needed = length + 9;
  if (kCacheHeaderSize + needed > bound) {
    // Not even an empty cache has room for it.
    writeLog(kLogError, log, "%s: %d - %lu:%lu:%s", kUnit, __LINE__,
             static_cast<unsigned long>(length),
             static_cast<unsigned long>(bound), "record too large");
    return KEST_E_CACHE_TOO_SMALL;
  }
  if (state->writeOffset + needed <= bound && !state->wrapped) return 0;
  std::uint64_t size = fileSize(file);
  std::uint64_t span = 0;
  while (span < needed) {
    std::uint64_t at = state->writeOffset + span;
    if (at >= size) {
      // The room up to M, or else the ring wraps to the first record, from
      // where that room is always enough (see above): one wrap at most.
      span = bound - state->writeOffset;
      if (span >= needed) break;
      // The records passed over stay where they are.
      state->wrapped = true;
      state->writeOffset = kCacheHeaderSize;
      span = 0;
      overwritten->clear();
      continue;
    }
    // The length field, and with it the data's first byte where the file
    // holds one: a live record's data starts with "<".
    unsigned char field[5] = {};
    const apr_size_t want = at + sizeof field <= size ? sizeof field : 4;
    if (readAt(file, at, field, want) != APR_SUCCESS) return KEST_E_CACHE_READ;
    std::uint64_t recordLength = getU32(field);
    if (recordLength == 0 || at + 4 + recordLength > size)
      return KEST_E_CACHE_ACCESS;
    if (field[4] == '<')  // replaced by it
      overwritten->push_back({at, recordLength + 4});
    span += recordLength + 4;
    if (state->writeOffset + span > bound) return KEST_E_CACHE_ACCESS;
  }
  *padding = span - length - 8;
  return 0;
}

// Writes, in one write at `offset`, a length field holding `length` and
// then `data`: the whole data of a record, or only its first bytes.
int writeRecordAt(apr_file_t* file, std::uint64_t offset, std::uint64_t length,
                  std::string_view data) {
  std::string bytes(4, '\0');
  putU32(reinterpret_cast<unsigned char*>(bytes.data()),
         static_cast<std::uint32_t>(length));
  bytes.append(data);
  if (writeAt(file, offset, bytes.data(), bytes.size()) != APR_SUCCESS)
    return KEST_E_CACHE_WRITE;
  return 0;
}

// FNV-1a, 64 bits: enough to tell a record from the one that replaced it.
std::uint64_t digestOf(std::string_view data) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

CacheRecordRef cacheRecordRef(const CacheRecordSpan& record,
                              std::string_view data) {
  return CacheRecordRef{record.offset, record.length, digestOf(data)};
}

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

CacheFile::CacheFile(PoolPtr pool, apr_file_t* file, std::uint64_t bound)
    : pool_(std::move(pool)), file_(file), bound_(bound) {}

CacheFile::~CacheFile() = default;

int CacheFile::open(const std::string& path, std::uint32_t maxSize,
                    std::unique_ptr<CacheFile>* out, LogContext* log) {
  out->reset();
  logEntry(log, kUnit, __LINE__);
  PoolPtr pool;
  apr_file_t* file = nullptr;
  apr_status_t st = openWorkFile(path, false, &pool, &file, log);
  if (st == APR_ENOMEM) return logExit(log, KEST_E_RT_MEMORY, kUnit, __LINE__);
  if (st != APR_SUCCESS) {
    writeLog(kLogError, log, "%s: %d - %d", kUnit, __LINE__, st);
    return logExit(log, KEST_E_CACHE_OPEN, kUnit, __LINE__);
  }
  // A cache too small for any record keeps its header all the same.
  std::unique_ptr<CacheFile> cache(new (std::nothrow) CacheFile(
      std::move(pool), file,
      std::max<std::uint64_t>(maxSize, kCacheHeaderSize)));
  if (cache == nullptr) return logExit(log, KEST_E_RT_MEMORY, kUnit, __LINE__);
  int rc;
  {
    Hold hold(cache.get(), log);
    rc = hold.status();
  }
  if (rc == KEST_E_CACHE_LOCK) {
    // Another process keeps it: records wait in memory until it is free.
    writeLog(kLogWarning, log,
             "Cache file locked by another process, opened unchecked %s: %d",
             kUnit, __LINE__);
    rc = 0;
  }
  if (rc == 0) *out = std::move(cache);
  return logExit(log, rc, kUnit, __LINE__);
}

int CacheFile::check(LogContext* log) {
  if (fileSize(file_) == 0) return emptyFile(file_);  // a new file: its header
  CacheState state;
  return checkedState(file_, bound_, &state, nullptr, log);
}

CacheFile::Hold::Hold(CacheFile* file, LogContext* log, Wait wait)
    NO_THREAD_SAFETY_ANALYSIS : file_(file) {
  if (wait == Wait::kTry) {
    if (!file_->mutex_.try_lock()) {
      status_ = KEST_E_CACHE_LOCK;
      return;
    }
  } else {
    file_->mutex_.lock();
  }
  apr_status_t st = lockFileWithin(
      file_->file_, wait == Wait::kTry ? 0 : kCacheLockPatience);
  if (st != APR_SUCCESS) {
    if (wait == Wait::kWait) {
      // Once for a run of misses: the file may stay locked a long time.
      if (!file_->lockMissed_.exchange(true)) {
        char text[128];
        writeLog(kLogError, log, "%s: %d - %d:%s", kUnit, __LINE__, st,
                 apr_strerror(st, text, sizeof text));
      }
    }
    file_->mutex_.unlock();
    status_ = KEST_E_CACHE_LOCK;
    return;
  }
  if (wait == Wait::kWait) file_->lockMissed_.store(false);
  if (!file_->checked_) {
    if (int rc = file_->check(log); rc != 0) {
      unlockFile(file_->file_);
      file_->mutex_.unlock();
      status_ = rc;
      return;
    }
    file_->checked_ = true;
  }
  log_ = log;
  file_->settleDelivered(log);
}

CacheFile::Hold::~Hold() NO_THREAD_SAFETY_ANALYSIS {
  if (status_ != 0) return;
  file_->settleDelivered(log_);
  unlockFile(file_->file_);
  file_->mutex_.unlock();
}

int CacheFile::append(std::string_view data, std::uint64_t* written,
                      LogContext* log, std::uint32_t* overwritten) {
  *written = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> replaced;
  if (overwritten != nullptr) *overwritten = 0;
  CacheState state;
  int rc = readHeader(file_, bound_, &state);
  if (rc == KEST_E_CACHE_CORRUPT) rc = emptyDamaged(file_, &state, log);
  if (rc != 0) return rc;
  std::uint64_t padding = 0;
  rc = findCacheSpace(file_, bound_, data.size(), &state, &padding, &replaced,
                      log);
  if (rc == KEST_E_CACHE_ACCESS) {
    // The records under the write offset do not add up: start afresh.
    if ((rc = emptyDamaged(file_, &state, log)) == 0)
      rc = findCacheSpace(file_, bound_, data.size(), &state, &padding,
                          &replaced, log);
  }
  if (rc != 0) return rc;
  // A record this process has on its way is not lost: delivered, it is
  // gone as it should be; come back, it is written again. One another
  // process has on its way counts here: that process may yet deliver it or
  // write it again, but no process can tell that of another's. Told apart
  // before they are overwritten.
  std::uint32_t lost = 0;
  for (const auto& [offset, length] : replaced)
    if (!lentHere(offset)) ++lost;
  // A process may end between any two writes, and the file must still read
  // record by record. So a record that replaces old ones first turns their
  // whole span into one consumed record, then goes to the span's end, and
  // only then is the padding record in front of it cut to size.
  const std::uint64_t at = state.writeOffset;
  const std::uint64_t recordAt = padding != 0 ? at + 4 + padding : at;
  if (padding != 0 &&
      (rc = writeRecordAt(file_, at, padding + 4 + data.size(), "0")) != 0)
    return rc;
  if ((rc = writeRecordAt(file_, recordAt, data.size(), data)) != 0) return rc;
  if (padding != 0 &&
      (rc = writeRecordAt(file_, at, padding, std::string(padding, '0'))) != 0)
    return rc;
  state.writeOffset = recordAt + 4 + data.size();
  if ((rc = writeHeader(file_, state)) != 0) return rc;
  *written = data.size() + 4 + (padding != 0 ? padding + 4 : 0);
  if (overwritten != nullptr) *overwritten = lost;
  return 0;
}

int CacheFile::scan(std::vector<CacheRecordSpan>* records, LogContext* log) {
  CacheState state;
  return checkedState(file_, bound_, &state, records, log);
}

int CacheFile::read(const CacheRecordSpan& record, std::string* data) {
  return readCacheRecord(file_, record, data);
}

int CacheFile::markConsumed(const CacheRecordSpan& record) {
  std::string consumed(record.length, '0');
  if (writeAt(file_, record.offset + 4, consumed.data(), record.length) !=
      APR_SUCCESS)
    return KEST_E_CACHE_WRITE;
  consumedSinceTidy_ = true;
  return 0;
}

bool CacheFile::lockRange(std::uint64_t offset, std::uint64_t length,
                          short type) {
  apr_os_file_t fd = -1;
  if (apr_os_file_get(&fd, file_) != APR_SUCCESS) return false;
  struct flock range{};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(offset);
  range.l_len = static_cast<off_t>(length);
  return fcntl(fd, F_SETLK, &range) == 0;
}

bool CacheFile::lend(const CacheRecordRef& ref) {
  MutexLock<Mutex> lock(lentMutex_);
  if (lent_.count(ref.offset) != 0) return false;
  // Another process holds the range: its resend has the record on its way.
  if (!lockRange(ref.offset, 4 + static_cast<std::uint64_t>(ref.length),
                 F_WRLCK))
    return false;
  lent_.emplace(ref.offset, ref);
  return true;
}

void CacheFile::unlend(std::uint64_t offset) {
  MutexLock<Mutex> lock(lentMutex_);
  auto at = lent_.find(offset);
  if (at == lent_.end()) return;
  lockRange(at->first, 4 + static_cast<std::uint64_t>(at->second.length),
            F_UNLCK);
  lent_.erase(at);
}

bool CacheFile::lentHere(std::uint64_t offset) {
  CacheRecordRef ref;
  {
    MutexLock<Mutex> lock(lentMutex_);
    auto at = lent_.find(offset);
    if (at == lent_.end()) return false;
    ref = at->second;
  }
  return holds(ref);  // not a newer record at the same place
}

bool CacheFile::isLent(std::uint64_t offset) {
  MutexLock<Mutex> lock(lentMutex_);
  return lent_.count(offset) != 0;
}

void CacheFile::delivered(const CacheRecordRef& ref, LogContext* log) {
  {
    // Lent until it is marked: a pass under way must not send it again.
    MutexLock<Mutex> lock(lentMutex_);
    delivered_.push_back(ref);
  }
  // Now if the file is free; else the hold that has it marks it.
  Hold hold(this, log, Wait::kTry);
}

bool CacheFile::keeps(const CacheRecordRef& ref) {
  unlend(ref.offset);
  return holds(ref);
}

bool CacheFile::holds(const CacheRecordRef& ref) {
  unsigned char field[4];
  if (ref.offset + 4 + ref.length > fileSize(file_) ||
      readAt(file_, ref.offset, field, sizeof field) != APR_SUCCESS ||
      getU32(field) != ref.length)
    return false;
  std::string data;
  CacheRecordSpan span{ref.offset, ref.length, true};
  return readCacheRecord(file_, span, &data) == 0 && !data.empty() &&
         data[0] == '<' && digestOf(data) == ref.digest;
}

void CacheFile::settleDelivered(LogContext* log) noexcept {
  std::vector<CacheRecordRef> settled;
  {
    MutexLock<Mutex> lock(lentMutex_);
    settled.swap(delivered_);
  }
  std::size_t done = 0;
  try {
    for (; done < settled.size(); ++done) {
      const CacheRecordRef& ref = settled[done];
      // Not held any longer: consumed or replaced by another process.
      if (holds(ref) &&
          markConsumed(CacheRecordSpan{ref.offset, ref.length, true}) != 0)
        writeLog(kLogError, log, "Delivered record not marked consumed %s: %d",
                 kUnit, __LINE__);
      unlend(ref.offset);
    }
  } catch (...) {
    // Out of memory: the rest stay live, to be sent again (twice, not lost),
    // and no longer lent.
    for (; done < settled.size(); ++done) unlend(settled[done].offset);
    return;
  }
  try {
    tidy(log);
  } catch (...) {
    // Out of memory: the file is emptied another time.
  }
}

void CacheFile::tidy(LogContext* log) {
  if (!consumedSinceTidy_) return;
  {
    MutexLock<Mutex> lock(lentMutex_);
    if (!lent_.empty()) return;
  }
  // Only a record consumed since makes a file all consumed: one look.
  consumedSinceTidy_ = false;
  std::vector<CacheRecordSpan> records;
  if (scan(&records, log) != 0) return;
  for (const CacheRecordSpan& record : records)
    if (record.live) return;
  empty();
}

int CacheFile::empty() { return emptyFile(file_); }

}  // namespace vorlan
