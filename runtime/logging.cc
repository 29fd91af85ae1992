#include "runtime/logging.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_fnmatch.h>
#include <apr_portable.h>
#include <apr_strings.h>
#include <apr_tables.h>
#include <apr_time.h>
#include <fcntl.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "include/vorlan.h"
#include "runtime/errorDetail.h"
#include "runtime/kestMem.h"
#include "runtime/kestThreads.h"
#include "runtime/workFiles.h"

namespace vorlan {

// The project's version, as the public header gives it.
const char* const kLibraryVersion = VORLAN_VERSION_STRING;
const char* const kRevisionText = "revision: 7554";

// What every context on one log file shares.
struct LogSink {
  ~LogSink() {
    worker.reset();  // stops and joins the log thread first
    if (file != nullptr) apr_file_close(file);
  }

  KestThreadPtr worker;
  // Serialises this process's writes and rotations of the file; the file's
  // advisory lock does the same for other processes.
  Mutex fileMutex;
  PoolPtr filePool;
  apr_file_t* file = nullptr;  // null: the log writes nothing
  std::string path;
  std::uint32_t maxSize = 0;
  int capacity = 0;
  // Records queued and not yet written or discarded by the log thread: one
  // the thread has taken off the queue still counts until it is in the file.
  std::atomic<int> unwritten{0};
};

namespace {

constexpr apr_size_t kRotationPoolMaxFree = 16;
constexpr apr_size_t kCopyChunk = 8192;

// A queued record: the finished text follows the header in one allocation.
struct LogRecord {
  std::size_t length;
  char* text() { return reinterpret_cast<char*>(this + 1); }
};

void releaseRecord(void* item) { std::free(item); }

void defaultSystemLog(const char* text) {
  syslog(LOG_ERR, "%s %s", "Kestavorn: log thread", text);
}

std::atomic<SystemLogFunc> systemLogFunc{defaultSystemLog};

void systemLog(const char* text) { systemLogFunc.load()(text); }

void systemLogf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void systemLogf(const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  systemLog(text);
}

std::string aprErrorText(apr_status_t st) {
  char buf[256];
  return apr_strerror(st, buf, sizeof buf);
}

unsigned long nowMicros() { return static_cast<unsigned long>(apr_time_now()); }

// How the file lock is waited for. Another process may hold it for as long
// as a rotation takes (a large log is copied under it), so only the log
// thread, which nobody waits for, waits without bound, and it gives up as
// soon as it is told to stop. The opening thread tries once (the start
// record then waits in the queue for the log thread); the closing thread
// waits a bounded time for the end record. A process stopped while it holds
// the lock thus hangs neither open nor close.
enum class LockWait { kOnce, kBounded, kUntilStopped };
constexpr apr_interval_time_t kCloseLockPatience = 2 * APR_USEC_PER_SEC;

bool lockBusy(apr_status_t st) {
  return APR_STATUS_IS_EAGAIN(st) || APR_STATUS_IS_EINTR(st) ||
         st == APR_FROM_OS_ERROR(EACCES);
}

// Takes the file mutex, then the exclusive file lock, and moves to the end.
// Leaves the file mutex locked on success: the analysis sees that only as
// the declared try-acquire.
int lockLogFile(LogSink* sink, LockWait wait)
    TRY_ACQUIRE(0, sink->fileMutex) NO_THREAD_SAFETY_ANALYSIS {
  LockUnlessKept held(sink->fileMutex);
  apr_time_t deadline = apr_time_now() + kCloseLockPatience;
  apr_interval_time_t pause = 1000;
  apr_status_t st;
  for (;;) {
    st = apr_file_lock(sink->file, APR_FLOCK_EXCLUSIVE | APR_FLOCK_NONBLOCK);
    if (st == APR_SUCCESS || !lockBusy(st) || wait == LockWait::kOnce ||
        (wait == LockWait::kBounded && apr_time_now() >= deadline) ||
        (wait == LockWait::kUntilStopped &&
         kestThreadStopping(sink->worker.get())))
      break;
    apr_sleep(pause);
    pause = std::min<apr_interval_time_t>(pause * 2, 50000);
  }
  if (st != APR_SUCCESS) return KEST_E_LOG_LOCK;
  apr_off_t offset = 0;
  if (apr_file_seek(sink->file, APR_END, &offset) != APR_SUCCESS) {
    apr_file_unlock(sink->file);
    return KEST_E_LOG_SEEK;
  }
  held.keep();  // until unlockLogFile
  return 0;
}

int unlockLogFile(LogSink* sink) RELEASE(sink->fileMutex) {
  apr_status_t st = apr_file_unlock(sink->file);
  sink->fileMutex.unlock();
  return st == APR_SUCCESS ? 0 : KEST_E_LOG_UNLOCK;
}

int writeText(LogSink* sink, const char* text, std::size_t length)
    REQUIRES(sink->fileMutex) {
  apr_size_t written = 0;
  apr_status_t st = writeWithinSizeLimit(sink->file, text, length, &written);
  return (st != APR_SUCCESS || written != length) ? KEST_E_LOG_WRITE : 0;
}

// Writes a record formatted from `fmt`; the file lock must be held.
int writeFormatted(LogSink* sink, const char* fmt, ...)
    __attribute__((format(printf, 2, 3))) REQUIRES(sink->fileMutex);
int writeFormatted(LogSink* sink, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) return KEST_E_LOG_WRITE;
  std::size_t length = std::min(static_cast<std::size_t>(n), sizeof text - 1);
  return writeText(sink, text, length);
}

// A failed copy: reported to the system log and recorded in the log.
void reportCopyError(LogSink* sink, const char* what, apr_status_t st)
    REQUIRES(sink->fileMutex) {
  std::string error = aprErrorText(st);
  systemLogf("%s.", what);
  systemLog(error.c_str());
  writeFormatted(sink, "%s%s (%s)%s\n", "<logCopyError>", what, error.c_str(),
                 "</logCopyError>");
}

// Deletes the oldest copies (by inode change time) until two are left.
// Names are looked at without following links, and only regular files
// count as copies: whatever else another user planted under such a name
// (a FIFO, a directory, a link) is left alone and never opened.
void pruneCopies(LogSink* sink, apr_pool_t* pool, const std::string& dir)
    REQUIRES(sink->fileMutex) {
  apr_array_header_t* names = nullptr;
  std::string pattern = sink->path + "_*";
  if (apr_match_glob(pattern.c_str(), &names, pool) != APR_SUCCESS ||
      names == nullptr)
    return;
  struct Copy {
    const char* name;
    apr_time_t changed;
  };
  std::vector<Copy> copies;
  for (int i = 0; i < names->nelts; ++i) {
    const char* name = APR_ARRAY_IDX(names, i, const char*);
    std::string copyPath = dir + name;
    apr_finfo_t info;
    apr_status_t st =
        apr_stat(&info, copyPath.c_str(),
                 APR_FINFO_LINK | APR_FINFO_TYPE | APR_FINFO_CTIME, pool);
    // Another process may have deleted it since the listing: nothing to do.
    if (APR_STATUS_IS_ENOENT(st)) continue;
    if (st == APR_SUCCESS || APR_STATUS_IS_INCOMPLETE(st)) {
      if (!(info.valid & APR_FINFO_TYPE) || info.filetype != APR_REG) continue;
      if (info.valid & APR_FINFO_CTIME) {
        copies.push_back({name, info.ctime});
        continue;
      }
    }
    // Recorded in the file directly: a message queued from here would find
    // the file still full, rotate again and fail again, without end.
    writeFormatted(sink, "%s%s%s%s\n", "<logRotationError>",
                   "File info error for ", name, "</logRotationError>");
  }
  while (copies.size() > 2) {
    auto oldest = std::min_element(
        copies.begin(), copies.end(),
        [](const Copy& a, const Copy& b) { return a.changed < b.changed; });
    std::string victim = dir + oldest->name;
    if (apr_file_remove(victim.c_str(), pool) != APR_SUCCESS) {
      writeFormatted(sink, "%s%s%s%s\n", "<logRotationError>",
                     "File delete error for ", oldest->name,
                     "</logRotationError>");
    }
    // Whether or not it went, it is not looked at again.
    copies.erase(oldest);
  }
}

// Gives up a copy that could not be finished: deletes it, goes back to the
// end of the log and reports what failed. 0: the record is written all the
// same.
int abandonCopy(LogSink* sink, apr_file_t* copy, const std::string& copyPath,
                apr_pool_t* pool, const char* what, apr_status_t why)
    REQUIRES(sink->fileMutex) {
  apr_file_close(copy);
  apr_file_remove(copyPath.c_str(), pool);
  apr_off_t end = 0;
  apr_file_seek(sink->file, APR_END, &end);
  reportCopyError(sink, what, why);
  return 0;
}

// Copies the log aside as "<path>_<microseconds>", keeping the two newest
// earlier copies, and empties it. The file lock is held throughout.
int rotateLog(LogSink* sink) REQUIRES(sink->fileMutex) {
  apr_file_flush(sink->file);
  apr_pool_t* pool = nullptr;
  if (createMemPool(&pool, nullptr, "rotation", kRotationPoolMaxFree,
                    nullptr) != 0)
    return KEST_E_RT_MEMORY;
  PoolPtr owner(pool);

  std::string dir;
  if (std::size_t slash = sink->path.rfind('/'); slash != std::string::npos)
    dir = sink->path.substr(0, slash + 1);
  pruneCopies(sink, pool, dir);

  std::string copyPath = sink->path + "_" + std::to_string(apr_time_now());
  apr_file_t* copy = nullptr;
  apr_status_t st =
      apr_file_open(&copy, copyPath.c_str(),
                    APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_EXCL,
                    APR_FPROT_UREAD | APR_FPROT_UWRITE, pool);
  if (st != APR_SUCCESS) {
    reportCopyError(sink, "Error opening log copy file, skipping log truncate",
                    st);
    return 0;
  }
  apr_off_t start = 0;
  if ((st = apr_file_seek(sink->file, APR_SET, &start)) != APR_SUCCESS)
    return abandonCopy(sink, copy, copyPath, pool,
                       "Error rewinding log, skipping log truncate", st);
  char chunk[kCopyChunk];
  for (;;) {
    apr_size_t n = sizeof chunk;
    st = apr_file_read(sink->file, chunk, &n);
    if (st == APR_EOF) break;
    if (st != APR_SUCCESS)
      return abandonCopy(sink, copy, copyPath, pool,
                         "Error reading log, skipping log truncate", st);
    apr_size_t written = 0;
    st = writeWithinSizeLimit(copy, chunk, n, &written);
    if (st != APR_SUCCESS)
      return abandonCopy(sink, copy, copyPath, pool,
                         "Error writing to log copy, skipping log truncate",
                         st);
  }
  apr_file_flush(copy);
  apr_file_close(copy);
  owner.reset();

  if (apr_file_trunc(sink->file, 0) != APR_SUCCESS) return KEST_E_LOG_FILE;
  // Truncating does not move the file position: go back to the start, or
  // the next write would leave a hole.
  apr_off_t end = 0;
  if (apr_file_seek(sink->file, APR_END, &end) != APR_SUCCESS)
    return KEST_E_LOG_FILE;
  return writeFormatted(sink, "<logTruncated>%lu: %s %s %s</logTruncated>\n",
                        nowMicros(), kLibraryVersion, kLibraryVersion,
                        kRevisionText);
}

int writeRecord(LogSink* sink, LogRecord* record) {
  if (int rc = lockLogFile(sink, LockWait::kUntilStopped); rc != 0) return rc;
  int rc = 0;
  if (sink->maxSize != 0) {
    apr_finfo_t info;
    if (apr_file_info_get(&info, APR_FINFO_SIZE, sink->file) != APR_SUCCESS) {
      rc = KEST_E_LOG_FILE;
    } else if (info.size >= static_cast<apr_off_t>(sink->maxSize)) {
      // Memory that runs out in the rotation fails this record's write,
      // never the thread, and the lock is given back all the same.
      try {
        rc = rotateLog(sink);
      } catch (...) {
        rc = KEST_E_RT_MEMORY;
      }
    }
  }
  if (rc == 0) rc = writeText(sink, record->text(), record->length);
  int unlockRc = unlockLogFile(sink);
  return rc != 0 ? rc : unlockRc;
}

void* APR_THREAD_FUNC logThread(apr_thread_t*, void* data) {
  auto* sink = static_cast<LogSink*>(data);
  for (;;) {
    void* item = nullptr;
    int stop = 0;
    int rc = takeKestThread(sink->worker.get(), &item, &stop, nullptr);
    if (stop != 0 || rc == KEST_E_QUEUE_MISSING) {
      if (item != nullptr) sink->unwritten.fetch_sub(1);
      releaseRecord(item);
      break;
    }
    // An interrupted wait (the queue woke the thread with nothing in it) is
    // not the end of the log: only the stop flag or a terminated queue is.
    if (rc != 0 || item == nullptr) continue;
    auto* record = static_cast<LogRecord*>(item);
    // A record given up because the log is closing is no failure.
    if (sink->file != nullptr && writeRecord(sink, record) != 0 &&
        !kestThreadStopping(sink->worker.get()))
      std::fputs("logging queue\n", stderr);
    releaseRecord(record);
    sink->unwritten.fetch_sub(1);
  }
  return nullptr;
}

// Makes a new record holding `text` (at most `length` bytes of it).
LogRecord* newRecord(const char* text, std::size_t length) {
  auto* record =
      static_cast<LogRecord*>(std::malloc(sizeof(LogRecord) + length + 1));
  if (record == nullptr) return nullptr;
  record->length = length;
  std::memcpy(record->text(), text, length);
  record->text()[length] = '\0';
  return record;
}

// Writes the start record when the file lock is free, or else queues it for
// the log thread, which writes it as soon as it gets the lock.
int startLog(LogSink* sink) {
  char text[128];
  int n = std::snprintf(text, sizeof text, "<logstart>%lu: %s %s</logstart>\n",
                        nowMicros(), kLibraryVersion, kRevisionText);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof text)
    return KEST_E_LOG_START;
  int rc = lockLogFile(sink, LockWait::kOnce);
  if (rc == 0) {
    int writeRc = writeText(sink, text, static_cast<std::size_t>(n));
    int unlockRc = unlockLogFile(sink);
    if (writeRc != 0) return KEST_E_LOG_START;
    return unlockRc;
  }
  if (rc != KEST_E_LOG_LOCK) return rc;
  LogRecord* record = newRecord(text, static_cast<std::size_t>(n));
  if (record == nullptr) return KEST_E_RT_MEMORY;
  sink->unwritten.fetch_add(1);
  if (int putRc = putKestThread(sink->worker.get(), record, nullptr);
      putRc != 0) {
    sink->unwritten.fetch_sub(1);
    releaseRecord(record);
    return KEST_E_LOG_START;
  }
  return 0;
}

}  // namespace

int logMaskForLevel(int logLevel) {
  if (logLevel < 1) return 0;
  if (logLevel <= 3) return (1 << logLevel) - 1;
  return 63;
}

int openLog(LogContext** out, std::uint32_t maxSize, int queueCapacity,
            int logLevel, const char* path) {
  *out = nullptr;
  int mask = logMaskForLevel(logLevel);
  if (mask == 0) return 0;
  if (path == nullptr) return KEST_E_LOG_FILE;
  std::unique_ptr<LogContext> ctx(new (std::nothrow) LogContext);
  std::unique_ptr<LogSink> sink(new (std::nothrow) LogSink);
  if (ctx == nullptr || sink == nullptr) return KEST_E_RT_MEMORY;
  try {
    sink->path = path;
  } catch (const std::bad_alloc&) {
    return KEST_E_RT_MEMORY;
  }
  sink->maxSize = maxSize;
  sink->capacity = queueCapacity;
  KestThread* worker = nullptr;
  if (int rc = createKestThread(&worker, queueCapacity, releaseRecord, nullptr);
      rc != 0)
    return rc;
  sink->worker.reset(worker);
  apr_pool_t* filePool = nullptr;
  if (createMemPool(&filePool, nullptr, "log", 0, nullptr) != 0)
    return KEST_E_RT_MEMORY;
  sink->filePool.reset(filePool);
  // The work directory may be shared with other users: never follow a
  // link planted in the log's place, never open anything but a file.
  int fd = openRegularFile(path, false);
  if (fd < 0) {
    int error = errno;
    setFileErrorDetail("Cannot open the log", path, error);
    systemLog(aprErrorText(APR_FROM_OS_ERROR(error)).c_str());
    return KEST_E_LOG_OPEN;
  }
  if (apr_os_file_put(&sink->file, &fd, APR_FOPEN_READ | APR_FOPEN_WRITE,
                      filePool) != APR_SUCCESS) {
    close(fd);
    sink->file = nullptr;
    return KEST_E_LOG_OPEN;
  }
  if (int rc = startLog(sink.get()); rc != 0) return rc;
  if (startKestThread(sink->worker.get(), logThread, sink.get(), nullptr) != 0)
    return KEST_E_THREAD_CREATE;
  ctx->mask = mask;
  ctx->sink = sink.get();
  ctx->ownsSink = true;
  sink.release();
  *out = ctx.release();
  return 0;
}

int shareLog(LogContext* base, const char* module, LogContext** out) {
  *out = nullptr;
  if (base == nullptr) return 0;
  auto* ctx = new (std::nothrow) LogContext;
  if (ctx == nullptr) return KEST_E_RT_MEMORY;
  ctx->mask = base->mask;
  ctx->sink = base->sink;
  if (int rc = setLogModuleName(module, ctx); rc != 0) {
    delete ctx;
    return rc;
  }
  *out = ctx;
  return 0;
}

int setLogModuleName(const char* name, LogContext* ctx) {
  if (ctx == nullptr) return 0;
  if (name == nullptr) return KEST_E_LOG_HEADER;
  try {
    ctx->module = name;
  } catch (const std::bad_alloc&) {
    return KEST_E_RT_MEMORY;
  }
  return 0;
}

void RepeatedLine::note(LogContext* log, std::uint32_t times) {
  if (log == nullptr || (level_ & log->mask) == 0 || times == 0) return;
  const apr_time_t now = apr_time_now();
  if (now - lastNoteAt_.exchange(now) >= apr_time_from_sec(1)) {
    // A new run after a quiet second: what the last one left unwritten,
    // then this one as it is (and the rest of its times counted).
    flush(log);
    writtenAt_.store(now);
    writeLog(level_, log, "%s", text_);
    if (times > 1) unwritten_.fetch_add(times - 1);
    return;
  }
  unwritten_.fetch_add(times);
  apr_time_t last = writtenAt_.load();
  if (now - last >= apr_time_from_sec(1) &&
      writtenAt_.compare_exchange_strong(last, now))
    flush(log);
}

void RepeatedLine::flush(LogContext* log) {
  if (std::uint32_t n = unwritten_.exchange(0); n != 0)
    writeLog(level_, log, "%s: repeated %u times", text_,
             static_cast<unsigned>(n));
}

int writeLog(int level, LogContext* ctx, const char* fmt, ...) {
  if (ctx == nullptr || (level & ctx->mask) == 0) return 0;
  const char* gress = (level & kLogEntry)  ? "in"
                      : (level & kLogExit) ? "out"
                                           : "none";
  static constexpr char kHead[] =
      "<logmessage type=\"%s\" gress=\"%s\" loglevel=%d thid=%llu, pid=%lu>";
  const auto thid = static_cast<unsigned long long>(pthread_self());
  const auto pid = static_cast<unsigned long>(getpid());
  // Each part is formatted once into a local buffer; only a part too long
  // for it is formatted again, straight into the record, so that nothing is
  // ever cut (a long module name must not cost the record its closing '>').
  char head[256];
  int headerLength = std::snprintf(
      head, sizeof head, kHead, ctx->module.c_str(), gress, level, thid, pid);
  if (headerLength < 0) return KEST_E_RT_MEMORY;
  va_list ap;
  va_start(ap, fmt);
  char body[1024];
  va_list first;
  va_copy(first, ap);
  int messageLength = std::vsnprintf(body, sizeof body, fmt, first);
  va_end(first);
  if (messageLength < 0) {
    va_end(ap);
    systemLog("Memory message error in logging");
    return KEST_E_RT_MEMORY;
  }
  static constexpr char kTail[] = "</logmessage>\n";
  auto headerSize = static_cast<std::size_t>(headerLength);
  auto messageSize = static_cast<std::size_t>(messageLength);
  std::size_t length = headerSize + messageSize + sizeof kTail - 1;
  auto* record =
      static_cast<LogRecord*>(std::malloc(sizeof(LogRecord) + length + 1));
  if (record == nullptr) {
    va_end(ap);
    systemLog("Memory error in logging");
    return KEST_E_RT_MEMORY;
  }
  record->length = length;
  char* text = record->text();
  if (headerSize < sizeof head)
    std::memcpy(text, head, headerSize);
  else
    std::snprintf(text, headerSize + 1, kHead, ctx->module.c_str(), gress,
                  level, thid, pid);
  if (messageSize < sizeof body)
    std::memcpy(text + headerSize, body, messageSize);
  else
    std::vsnprintf(text + headerSize, messageSize + 1, fmt, ap);
  va_end(ap);
  std::memcpy(text + headerSize + messageSize, kTail, sizeof kTail);

  // Counted before it is queued, so that the log thread never takes a record
  // that is not counted yet.
  ctx->sink->unwritten.fetch_add(1);
  int rc = putKestThread(ctx->sink->worker.get(), record, nullptr);
  if (rc == 0) return 0;
  ctx->sink->unwritten.fetch_sub(1);
  releaseRecord(record);
  if (rc == KEST_E_QUEUE_FULL) {
    systemLogf("Kestavorn: Max log queue len exceeded (%d)",
               ctx->sink->capacity);
    return KEST_E_RT_MEMORY;
  }
  systemLog("Kestavorn: log queue error.");
  return rc;
}

int closeLog(LogContext* ctx) {
  if (ctx == nullptr) return 0;
  if (ctx->ownsSink) {
    std::unique_ptr<LogSink> sink(ctx->sink);
    drainKestThread(sink->worker.get(), nullptr);
    stopKestThread(sink->worker.get(), nullptr);
    if (sink->file != nullptr &&
        lockLogFile(sink.get(), LockWait::kBounded) == 0) {
      writeFormatted(sink.get(), "<logend>%lu</logend>\n", nowMicros());
      unlockLogFile(sink.get());
    }
  }
  delete ctx;
  return 0;
}

int pendingLogRecords(LogContext* ctx) {
  if (ctx == nullptr) return 0;
  return ctx->sink->unwritten.load();
}

KestThread* logWorker(LogContext* ctx) {
  return ctx != nullptr ? ctx->sink->worker.get() : nullptr;
}

Mutex* logFileMutex(LogContext* ctx) {
  return ctx != nullptr ? &ctx->sink->fileMutex : nullptr;
}

void setSystemLogFunc(SystemLogFunc fn) {
  systemLogFunc.store(fn != nullptr ? fn : defaultSystemLog);
}

void logEntry(LogContext* ctx, const char* unit, int line) {
  writeLog(kLogEntry, ctx, "%s: %d", unit, line);
}

int logExit(LogContext* ctx, int rc, const char* unit, int line) {
  writeLog(kLogExit, ctx, "%s: %d", unit, line);
  return rc;
}

void logAprError(LogContext* ctx, apr_status_t status, const char* unit,
                 int line) {
  if (ctx == nullptr) return;
  std::string text = aprErrorText(status);
  writeLog(kLogError, ctx, "%s: %d - %s", unit, line, text.c_str());
}

std::string textForLog(std::string_view text) {
  text = text.substr(0, kMaxLoggedText);
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace vorlan
