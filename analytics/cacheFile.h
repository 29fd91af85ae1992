// The offline cache file: the bounded ring of records in the work
// directory's ".cache", shared by every process of the build. This unit owns
// its format and its locks; it knows nothing of jobs or of the analytics
// context.
//
// Format (integers unsigned 32-bit little-endian):
//   offset 0: wrap flag, "0" or "1" (any other byte counts as "1")
//   offset 1: write offset, where the next record goes; 5 when empty
//   from 5:   records, back to back: a length L, then L bytes of data.
// The data of a live record is the serialised record ("<" first); that of
// a consumed or padding record is L bytes "0" (readers go by the first
// byte alone: while a record replaces old ones, their span is briefly one
// consumed record of a "0" and old bytes). The file never grows beyond its
// bound M; once full, new records overwrite the oldest.
//
// Locks: a CacheFile's mutex serialises the threads of this process, the
// file's advisory lock (flock) other processes. A CacheFile::Hold takes
// both, in that order, and every operation on the file's content requires
// one. The lent records have a mutex of their own, taken last and never
// held across file access.
//
// A record a resend hands on stays live in the file, lent, until its
// delivery settles: delivered, it is marked consumed; failed, it stays
// where it is (or is written again when the ring has replaced it). A
// process that ends meanwhile leaves it live for the next resend, which
// may send it twice but never loses it. Other processes see a lent record
// by the byte-range lock (fcntl) its lender holds on it. Such locks belong
// to the process and go when it closes any descriptor of the file: a host
// that opens the cache file itself lets other processes send this one's
// records on their way a second time. A lender's range lock stays on the
// bytes until the delivery settles, also when the ring has put a newer
// record there meanwhile: others skip that one for as long.
#ifndef VORLAN_ANALYTICS_CACHEFILE_H
#define VORLAN_ANALYTICS_CACHEFILE_H

#include <apr_file_io.h>
#include <apr_time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/kestMem.h"
#include "runtime/status.h"
#include "runtime/workFiles.h"

namespace vorlan {

inline constexpr std::uint32_t kCacheHeaderSize = 5;

// How long a hold waits for another process to release the file; then
// the caller carries on without it.
inline constexpr apr_interval_time_t kCacheLockPatience = kWorkFileLockPatience;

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

// A record a resend handed on, as it was read: where it lay and a digest of
// its data, to know it again when its delivery settles (another process
// may have replaced it meanwhile).
struct CacheRecordRef {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint64_t digest = 0;
};

// The reference to `record`, whose data is `data`.
CacheRecordRef cacheRecordRef(const CacheRecordSpan& record,
                              std::string_view data);

// Reads a cache file's header and walks its records, changing nothing: the
// checks the open makes (every record within the file and `bound`, "<" or
// "0" first, the write offset on a record's start). `records`, when not
// null, receives every whole record. For any open file, such as a reader's
// under its own shared lock. 0; KEST_E_CACHE_CORRUPT when the file does not
// hold together (the next open empties it); KEST_E_CACHE_READ.
int scanCacheFile(apr_file_t* file, std::uint64_t bound, CacheScan* scan,
                  std::vector<CacheRecordSpan>* records);

// Reads the data of a record found by scanCacheFile. 0; KEST_E_CACHE_READ.
int readCacheRecord(apr_file_t* file, const CacheRecordSpan& record,
                    std::string* data);

class CacheFile {
 public:
  // Opens (or creates) the file at `path`, bound to `maxSize` bytes (never
  // less than its header), and checks it under a hold: a record cut short
  // at its end is dropped, one appended after the header was last written
  // is taken in, and a file that does not hold together is emptied
  // (logged). A file another process keeps locked is opened all the same,
  // and checked by the first hold that has it. 0 with *out the file;
  // KEST_E_CACHE_OPEN; KEST_E_CACHE_TRUNCATE; KEST_E_CACHE_READ;
  // KEST_E_CACHE_CORRUPT; KEST_E_RT_MEMORY.
  static int open(const std::string& path, std::uint32_t maxSize,
                  std::unique_ptr<CacheFile>* out, LogContext* log);
  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  // Holds the file for a scope: the mutex, then the advisory lock, waiting
  // up to kCacheLockPatience for other processes (with kTry, neither waits
  // and a failure is not logged). Only a status() of 0 means the file is
  // held; callers return at once otherwise. Delivered records are marked
  // consumed as a hold begins and ends, and then a file whose records are
  // all consumed, none lent, is emptied.
  enum class Wait { kWait, kTry };
  class SCOPED_CAPABILITY Hold {
   public:
    Hold(CacheFile* file, LogContext* log, Wait wait = Wait::kWait)
        ACQUIRE(file->mutex_);
    ~Hold() RELEASE();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    // 0, or KEST_E_CACHE_LOCK (logged) when the advisory lock was not had,
    // or the status of the check a file opened while locked still owed.
    int status() const { return status_; }

   private:
    CacheFile* file_;
    LogContext* log_ = nullptr;
    int status_ = 0;
  };

  // Appends a record's data (its first byte "<") by the placement rule:
  // at the write offset while it fits before the bound, else over the
  // oldest records, the span it replaces turned into a padding record
  // before it. 0 with *written the bytes written (record and padding
  // record) and, when asked, *overwritten the live records it replaced
  // (lost: the ring is full), but those this process has lent; KEST_E_CACHE_TOO_SMALL when it can never fit (the file is left
  // as it was); KEST_E_CACHE_SEEK, KEST_E_CACHE_WRITE, KEST_E_CACHE_CORRUPT,
  // KEST_E_CACHE_READ, KEST_E_CACHE_ACCESS. A header or chain that does not
  // hold together is emptied first (logged).
  int append(std::string_view data, std::uint64_t* written, LogContext* log,
             std::uint32_t* overwritten = nullptr) REQUIRES(mutex_);

  // Every whole record in file order, the file checked and repaired as the
  // open does it (a file that does not hold together is emptied: no
  // records). 0; KEST_E_CACHE_READ; KEST_E_CACHE_TRUNCATE;
  // KEST_E_CACHE_CORRUPT.
  int scan(std::vector<CacheRecordSpan>* records, LogContext* log)
      REQUIRES(mutex_);

  // The data of a record that scan() found. 0; KEST_E_CACHE_READ.
  int read(const CacheRecordSpan& record, std::string* data) REQUIRES(mutex_);

  // Marks a record consumed: its data becomes "0"s. 0; KEST_E_CACHE_WRITE.
  int markConsumed(const CacheRecordSpan& record) REQUIRES(mutex_);

  // Empties the file: its header alone, "0" and write offset 5. 0;
  // KEST_E_CACHE_TRUNCATE; KEST_E_CACHE_CORRUPT.
  int empty() REQUIRES(mutex_);

  // A resend hands a record on (lend, before the hand-over; unlend when it
  // was not taken): a lent record is skipped by every resend until its
  // delivery settles (delivered, or keeps), and, replaced by this
  // process's ring meanwhile, is not counted as lost. Other processes know
  // it by the lender's write lock (fcntl) on its bytes, which the kernel
  // gives back when the lender ends, crash or not. lend: false when this
  // process or another has it already. Any thread.
  bool lend(const CacheRecordRef& ref) EXCLUDES(lentMutex_);
  void unlend(std::uint64_t offset) EXCLUDES(lentMutex_);
  bool isLent(std::uint64_t offset) EXCLUDES(lentMutex_);

  // A lent record was delivered: it is marked consumed (and no longer
  // lent) now when the file can be had without waiting, else as the next
  // hold of this process begins or ends (the close takes one). Any
  // thread; never waits for the file.
  void delivered(const CacheRecordRef& ref, LogContext* log)
      EXCLUDES(mutex_, lentMutex_);

  // A lent record's delivery failed: no longer lent. True when the file
  // still holds it (it stays for a later resend), false when the ring has
  // replaced it (to be written again).
  bool keeps(const CacheRecordRef& ref) REQUIRES(mutex_) EXCLUDES(lentMutex_);

  // Whether the last hold that waited for the advisory lock went without
  // it: another process keeps the file. Any thread.
  bool lockMissed() const { return lockMissed_.load(); }

  // The mutex, for a test that keeps the file's users waiting.
  Mutex& mutex() RETURN_CAPABILITY(mutex_) { return mutex_; }

 private:
  CacheFile(PoolPtr pool, apr_file_t* file, std::uint64_t bound);

  // Takes (F_WRLCK) or gives back (F_UNLCK) the lock on a record's bytes,
  // without waiting: true when done.
  bool lockRange(std::uint64_t offset, std::uint64_t length, short type);
  // Whether the record at `offset` is one this process lent.
  bool lentHere(std::uint64_t offset) REQUIRES(mutex_) EXCLUDES(lentMutex_);

  // Whether the file holds the record `ref` names, live and unchanged.
  bool holds(const CacheRecordRef& ref) REQUIRES(mutex_);
  // Marks the delivered records consumed, and empties a file that holds no
  // live record once none is lent (tidy). Throws nothing: it runs in a
  // hold's constructor and destructor.
  void settleDelivered(LogContext* log) noexcept REQUIRES(mutex_)
      EXCLUDES(lentMutex_);
  void tidy(LogContext* log) REQUIRES(mutex_) EXCLUDES(lentMutex_);

  // The open's check of the file: a new file gets its header. 0 or its
  // codes.
  int check(LogContext* log) REQUIRES(mutex_);

  Mutex mutex_;
  // The open's check is done (it waits for the first hold when the open
  // found the file locked).
  bool checked_ GUARDED_BY(mutex_) = false;
  std::atomic<bool> lockMissed_{false};
  // Set when a record was consumed since the file was last found empty.
  bool consumedSinceTidy_ GUARDED_BY(mutex_) = false;
  Mutex lentMutex_ ACQUIRED_AFTER(mutex_);
  std::map<std::uint64_t, CacheRecordRef> lent_ GUARDED_BY(lentMutex_);
  std::vector<CacheRecordRef> delivered_ GUARDED_BY(lentMutex_);
  PoolPtr pool_;  // owns the file; destroying it closes it
  apr_file_t* const file_;
  const std::uint64_t bound_;
};

}  // namespace vorlan

#endif
