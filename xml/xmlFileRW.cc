// The file side of the record stores: holding, reading and writing a
// store's file.
#include <apr_strings.h>
#include <apr_time.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "runtime/kestMem.h"
#include "runtime/logging.h"
#include "runtime/payloadCipher.h"
#include "runtime/perProcess.h"
#include "runtime/workFiles.h"
#include "xml/xmlFileAccess.h"
#include "xml/xmlHelpers.h"

namespace vorlan {
namespace {

constexpr const char* kUnit = "xmlFileRW";
constexpr apr_size_t kReadPiece = 2047;

// Within the process, one mutex per path is held for as long as the file
// is. flock(2), which APR uses here, already excludes two open files of one
// process; the mutex makes a thread of ours wait its turn behind another of
// ours instead of polling the file lock against a time bound that is meant
// for other processes, and it keeps the exclusion whole should APR lock with
// fcntl(2) record locks, which belong to the process (two stores on one
// file would not exclude each other, and closing either would drop the
// other's lock).
class PathMutexes {
 public:
  std::mutex& of(const std::string& path) {
    MutexLock lock(mapMutex_);
    return byPath_[path];  // nodes are stable; never erased
  }

 private:
  Mutex mapMutex_;
  std::map<std::string, std::mutex> byPath_ GUARDED_BY(mapMutex_);
};

PerProcess<PathMutexes> pathMutexState;
PathMutexes& pathMutexes() { return pathMutexState.get(); }

void logSystemError(LogContext* log, const char* what, const std::string& path,
                    apr_status_t st) {
  char text[256];
  apr_strerror(st, text, sizeof text);
  // A file that cannot be opened wants the user's eye; a lock another
  // process keeps is passing.
  writeLog(std::strcmp(what, "open") == 0 ? kLogError : kLogWarning, log,
           "Store file %s %s failed (%s) %s: %d", path.c_str(), what, text,
           kUnit, __LINE__);
}

}  // namespace

// Leaves the file lock taken on success: the analysis sees that only as the
// declared try-acquire.
int lockVorlanXML(int exclusiveCreate, VorlanXML* store,
                  LogContext* log) NO_THREAD_SAFETY_ANALYSIS {
  logEntry(log, kUnit, __LINE__);
  if (store == nullptr || !store->filePath)
    return logExit(log, KEST_E_XML_OPEN, kUnit, __LINE__);
  const std::string& path = *store->filePath;
  LockUnlessKept fileLock(store->fileLock);
  std::unique_lock<std::mutex> pathLock(pathMutexes().of(path));
  PoolPtr pool;
  apr_file_t* file = nullptr;
  apr_status_t st = openWorkFile(path, exclusiveCreate != 0, &pool, &file, log);
  if (st == APR_ENOMEM) return logExit(log, KEST_E_RT_MEMORY, kUnit, __LINE__);
  if (st != APR_SUCCESS) {
    logSystemError(log, "open", path, st);
    return logExit(log, KEST_E_XML_OPEN, kUnit, __LINE__);
  }
  if ((st = lockFileWithin(file, store->lockPatience)) != APR_SUCCESS) {
    logSystemError(log, "lock", path, st);
    return logExit(log, KEST_E_XML_LOCK, kUnit, __LINE__);
  }
  // Held: both locks stay taken until unlockVorlanXML.
  store->filePool = std::move(pool);
  store->file = file;
  pathLock.release();
  fileLock.keep();
  return logExit(log, 0, kUnit, __LINE__);
}

// Called after a successful lockVorlanXML only; the analysis cannot see
// the file lock taken there.
int unlockVorlanXML(VorlanXML* store,
                    LogContext* log) NO_THREAD_SAFETY_ANALYSIS {
  logEntry(log, kUnit, __LINE__);
  if (store == nullptr || store->file == nullptr) {
    writeLog(kLogError, log, "No file to unlock %s: %d", kUnit, __LINE__);
    return logExit(log, KEST_E_XML_UNLOCK, kUnit, __LINE__);
  }
  apr_status_t st = unlockFile(store->file);
  if (st != APR_SUCCESS) logSystemError(log, "unlock", *store->filePath, st);
  store->file = nullptr;
  store->filePool.reset();  // closes the file
  pathMutexes().of(*store->filePath).unlock();
  store->fileLock.unlock();
  return logExit(log, st == APR_SUCCESS ? 0 : KEST_E_XML_UNLOCK, kUnit,
                 __LINE__);
}

namespace {

// A file's content, read within its bound, deciphered when `encoding` is 1
// and parsed.
int readDocument(int encoding, apr_file_t* file, std::string* plain,
                 XmlDocPtr* doc, LogContext* log) {
  if (file == nullptr) return KEST_E_XML_READ;
  apr_finfo_t info;
  if (apr_file_info_get(&info, APR_FINFO_SIZE, file) == APR_SUCCESS &&
      info.size > static_cast<apr_off_t>(kMaxStoreFileSize)) {
    writeLog(kLogError, log, "Store file too large %s: %d", kUnit, __LINE__);
    return KEST_E_XML_READ;
  }
  apr_off_t start = 0;
  if (apr_file_seek(file, APR_SET, &start) != APR_SUCCESS)
    return KEST_E_XML_SEEK;
  std::string content;
  char piece[kReadPiece];
  apr_status_t st;
  for (;;) {
    apr_size_t n = sizeof piece;
    st = apr_file_read(file, piece, &n);
    if (st != APR_SUCCESS) break;
    // The file may have grown since its size was read.
    if (content.size() + n > kMaxStoreFileSize) {
      writeLog(kLogError, log, "Store file too large %s: %d", kUnit, __LINE__);
      return KEST_E_XML_READ;
    }
    content.append(piece, n);
  }
  if (st == APR_EOF && content.empty()) {
    // A store never written yet: its first use makes it.
    writeLog(kLogDetail, log, "Store file empty %s: %d", kUnit, __LINE__);
    return KEST_E_XML_READ;
  }
  if (st != APR_EOF) {
    char text[256];
    apr_strerror(st, text, sizeof text);
    writeLog(kLogError, log, "%s: %d - %s (%d)", kUnit, __LINE__, text,
             static_cast<int>(content.size()));
    return KEST_E_XML_READ;
  }
  if (encoding == 1) {
    if (int rc = payloadDecipher(content, plain); rc != 0) return rc;
  } else {
    *plain = std::move(content);
  }
  return textToXml(plain->data(), plain->size(), doc, log);
}

// The held file's document.
int readHeldDocument(int encoding, VorlanXML* store, std::string* plain,
                     XmlDocPtr* doc, LogContext* log)
    REQUIRES(store->fileLock) {
  return readDocument(encoding, store->file, plain, doc, log);
}

}  // namespace

int readVorlanXML(int encoding, VorlanXML* store, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  {
    MutexLock lock(store->docLock);
    store->doc.reset();
    store->text.clear();
  }
  std::string plain;
  XmlDocPtr doc;
  if (int rc = readHeldDocument(encoding, store, &plain, &doc, log); rc != 0)
    return logExit(log, rc, kUnit, __LINE__);
  MutexLock lock(store->docLock);
  store->doc = std::move(doc);
  store->text = std::move(plain);
  return logExit(log, 0, kUnit, __LINE__);
}

int peekVorlanXML(int encoding, VorlanXML* store, XmlDocPtr* out,
                  LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  out->reset();
  std::string plain;
  return logExit(log, readHeldDocument(encoding, store, &plain, out, log),
                 kUnit, __LINE__);
}

int peekStoreFile(int encoding, const std::string& path,
                  apr_interval_time_t patience, XmlDocPtr* out,
                  LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  out->reset();
  PoolPtr pool;
  apr_file_t* file = nullptr;
  apr_status_t st = openWorkFileForReading(path, &pool, &file, log);
  if (st == APR_ENOMEM) return logExit(log, KEST_E_RT_MEMORY, kUnit, __LINE__);
  if (st != APR_SUCCESS) {
    logSystemError(log, "open", path, st);
    return logExit(log, KEST_E_XML_OPEN, kUnit, __LINE__);
  }
  // Shared: the writers, who hold it exclusively, are waited for; other
  // readers are not.
  if ((st = lockFileWithin(file, patience, true)) != APR_SUCCESS) {
    logSystemError(log, "lock", path, st);
    return logExit(log, KEST_E_XML_LOCK, kUnit, __LINE__);
  }
  std::string plain;
  int rc = readDocument(encoding, file, &plain, out, log);
  unlockFile(file);
  return logExit(log, rc, kUnit, __LINE__);
}

int writeVorlanXML(int encoding, VorlanXML* store, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  store->text.clear();
  if (store->file == nullptr)
    return logExit(log, KEST_E_XML_WRITE, kUnit, __LINE__);
  xmlToText(&store->text, store->doc.get(), log);
  CText enciphered;
  const char* out = store->text.c_str();
  std::size_t length = store->text.size();
  if (encoding == 1) {
    char* cipher = nullptr;
    if (int rc = payloadEncipher(store->text.c_str(), &cipher); rc != 0)
      return logExit(log, rc, kUnit, __LINE__);
    enciphered.reset(cipher);
    out = cipher;
    length = std::strlen(cipher);
  }
  apr_off_t start = 0;
  if (apr_file_trunc(store->file, 0) != APR_SUCCESS ||
      apr_file_seek(store->file, APR_SET, &start) != APR_SUCCESS)
    return logExit(log, KEST_E_XML_SEEK, kUnit, __LINE__);
  apr_size_t written = 0;
  apr_status_t st = writeWithinSizeLimit(store->file, out, length, &written);
  if (st != APR_SUCCESS || written != length)
    return logExit(log, KEST_E_XML_WRITE, kUnit, __LINE__);
  return logExit(log, 0, kUnit, __LINE__);
}

}  // namespace vorlan
