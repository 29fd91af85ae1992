// The asynchronous log. Writers format a record on their own thread and queue
// it without waiting; one log thread appends queued records to the log file
// under an exclusive file lock (the file is shared by every process of the
// build), rotating it when it reaches its maximum size.
#ifndef VORLAN_RUNTIME_LOGGING_H
#define VORLAN_RUNTIME_LOGGING_H

#include <apr_errno.h>
#include <apr_time.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/status.h"

namespace vorlan {
struct KestThread;
class Mutex;
struct LogSink;
}  // namespace vorlan

// One log user's handle (vorlan::LogContext). Contexts made by shareLog() use
// the sink of the context they were made from, and differ only in their module
// name.
struct VorlanLogContext {
  int mask = 0;  // message levels written; never 0 in an open log
  std::string module;
  vorlan::LogSink* sink = nullptr;
  bool ownsSink = false;
};

namespace vorlan {

// Message levels (bits; combined values such as 33 are used).
enum LogLevelBit : int {
  kLogError = 1,
  kLogWarning = 2,
  kLogInfo = 4,
  kLogDetail = 8,
  kLogEntry = 16,
  kLogExit = 32,
};

extern const char* const kLibraryVersion;  // "4.0.0.29"
extern const char* const kRevisionText;    // "revision: 7554"

// The mask for a LogLevel setting: 0 (no log) below 1, 2^b - 1 for 1 to 3,
// 63 from 4 on.
int logMaskForLevel(int logLevel);

// Opens the log at `path`: a queue of `queueCapacity` records, the file
// (created with mode 0666 narrowed by the umask), its start record and the
// log thread. `maxSize` 0 never rotates. With `logLevel` below 1, *out is
// null and the result 0. Codes: KEST_E_LOG_FILE null path, KEST_E_RT_MEMORY
// memory, KEST_E_RT_MUTEX lock, KEST_E_LOG_OPEN file,
// KEST_E_LOG_LOCK/KEST_E_LOG_SEEK/KEST_E_LOG_START/KEST_E_LOG_UNLOCK start
// record, KEST_E_THREAD_CREATE thread. After a failure nothing is left open.
int openLog(LogContext** out, std::uint32_t maxSize, int queueCapacity,
            int logLevel, const char* path);

// Makes *out, a context on the same log as `base` with another module name.
// Close it with closeLog() before `base`. A null `base` gives a null *out.
int shareLog(LogContext* base, const char* module, LogContext** out);

// 0; KEST_E_LOG_HEADER for a null name; KEST_E_RT_MEMORY when the copy fails.
// Null ctx: nothing.
int setLogModuleName(const char* name, LogContext* ctx);

// Formats and queues one message when `level` shares a bit with the mask.
// Never waits for the file. 0 when queued or filtered out; KEST_E_RT_MEMORY
// when memory runs out or the queue is full (the record is dropped and the drop
// reported to the system log); another queue code otherwise. Any thread.
int writeLog(int level, LogContext* ctx, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// A message that comes in runs (a burst of refused reports, of records
// spilled to the cache or overwritten in it): the first of a run (after a
// quiet second) is written at once, as it is; the others are counted and
// written as one line, "<text>: repeated N times", at most once a second,
// when the next run begins, and by flush(). Lock-free; any thread.
class RepeatedLine {
 public:
  RepeatedLine(int level, const char* text) : level_(level), text_(text) {}
  // The message happened `times` more (at least once).
  void note(LogContext* log, std::uint32_t times = 1);
  // Writes what is counted and not yet written (at close).
  void flush(LogContext* log);

 private:
  const int level_;
  const char* const text_;
  std::atomic<std::uint32_t> unwritten_{0};
  std::atomic<apr_time_t> writtenAt_{0};
  std::atomic<apr_time_t> lastNoteAt_{0};
};

// The most bytes of a text from outside (the network, a file, a setting)
// that go into one log line.
inline constexpr std::size_t kMaxLoggedText = 512;

// A text from outside made fit for one log line: cut to kMaxLoggedText
// bytes, markup characters written as entities and line breaks and other
// control characters as escapes, so that it can neither end the log record
// nor forge another.
std::string textForLog(std::string_view text);

// Discards queued records, ends the log thread, writes the end record and
// closes the file; a shared context only releases itself. Null accepted.
int closeLog(LogContext* ctx);

// Records queued and not yet written: a record the log thread is writing
// still counts, so at 0 every record queued so far is in the file and
// closeLog() loses none of them. 0 for a null context.
int pendingLogRecords(LogContext* ctx);

// The log thread's worker, and the mutex the thread takes before it writes
// each record (a test holds it to keep the thread from writing); null for
// a null context.
KestThread* logWorker(LogContext* ctx);
Mutex* logFileMutex(LogContext* ctx);

// Where failures of the log itself are reported: the system log (LOG_ERR)
// by default. Tests install a recorder; null restores the default.
using SystemLogFunc = void (*)(const char* text);
void setSystemLogFunc(SystemLogFunc fn);

// Entry (level 16) and exit (level 32) messages "%s: %d", whatever the
// result: they trace the library's own steps, for its developers, and stay
// out of LogLevel 1 to 3, which hold what a user acts on. A failure worth a
// user's attention gets a message of its own. logExit returns rc.
void logEntry(LogContext* ctx, const char* unit, int line);
int logExit(LogContext* ctx, int rc, const char* unit, int line);
// Level 1 "%s: %d - %s" with APR's text for `status`.
void logAprError(LogContext* ctx, apr_status_t status, const char* unit,
                 int line);

}  // namespace vorlan

#endif
