// Indexed record stores: a few named values kept as the children of one XML
// document, addressed by index through a constant table of fields, guarded
// by a document lock, and optionally kept in a locked, enciphered file that
// several processes share.
//
// Locks: the file lock (held from lockVorlanXML to unlockVorlanXML) comes
// before the document lock; swapVorlanXML takes the target's document lock
// before the source's. Accessors called with lockFlag 1 take the document
// lock for that one access; with 0 the caller holds it or needs none.
#ifndef VORLAN_XML_XMLFILEACCESS_H
#define VORLAN_XML_XMLFILEACCESS_H

#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_thread_mutex.h>
#include <libxml/tree.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/kestMem.h"
#include "runtime/status.h"
#include "xml/xmlHelpers.h"

namespace vorlan {

struct VorlanXML;

// Getter and setter of one field. `value` points to the field's type: for
// a getter a char* (receiving a malloc() copy), std::uint16_t,
// std::uint32_t, std::int32_t or std::uint64_t; for a setter the text
// itself (const char*, may be null) or a pointer to the number.
using FieldAccessor = int (*)(int lockFlag, VorlanXML* store, xmlNode* start,
                              const char* tag, void* value, LogContext* log);

struct StoreField {
  const char* tag;
  FieldAccessor get;
  FieldAccessor set;
};

// The accessor pairs of the field types.
#define VORLAN_FIELD_ACCESSOR_(name)                                        \
  int name(int lockFlag, VorlanXML* store, xmlNode* start, const char* tag, \
           void* value, LogContext* log)
VORLAN_FIELD_ACCESSOR_(getTextField);
VORLAN_FIELD_ACCESSOR_(setTextField);
VORLAN_FIELD_ACCESSOR_(getUint16Field);
VORLAN_FIELD_ACCESSOR_(setUint16Field);
VORLAN_FIELD_ACCESSOR_(getUint32Field);
VORLAN_FIELD_ACCESSOR_(setUint32Field);
VORLAN_FIELD_ACCESSOR_(getInt32Field);
VORLAN_FIELD_ACCESSOR_(setInt32Field);
VORLAN_FIELD_ACCESSOR_(getUint64Field);
VORLAN_FIELD_ACCESSOR_(setUint64Field);
#undef VORLAN_FIELD_ACCESSOR_

// How long lockVorlanXML waits for another process to release a store
// file: holds last milliseconds, so a file still busy after this belongs
// to a process that has stopped.
inline constexpr apr_interval_time_t kStoreLockPatience = 10 * APR_USEC_PER_SEC;

struct VorlanXML {
  PoolPtr pool;  // the store's own; the locks live in it
  // Only while the file is held; destroying it closes the file.
  PoolPtr filePool;
  std::optional<std::string> filePath;
  // The serialised document at the last read or write.
  std::string text GUARDED_BY(docLock);
  AprMutex docLock;
  AprMutex fileLock;
  apr_file_t* file GUARDED_BY(fileLock) = nullptr;  // only while held
  XmlDocPtr doc GUARDED_BY(docLock);  // its root's children are the fields
  const StoreField* table = nullptr;
  apr_interval_time_t lockPatience = kStoreLockPatience;
};

// A store without document, path, file or table. 0; KEST_E_XML_MEMORY memory;
// KEST_E_RT_MEMORY when the pool cannot be made; KEST_E_XML_MUTEX when a lock
// cannot be made.
int createVorlanXML(VorlanXML** out, LogContext* log);

// Releases everything, closing a file still held. Null accepted. 0.
int freeVorlanXML(VorlanXML* store, LogContext* log);

// Get and set by index through store->table; the index must be one of the
// table's rows. Get: 0; KEST_E_XML_LOOKUP no document, missing or empty field
// (value cleared); KEST_E_XML_CONVERT not a number (value 0). Set: replaces the
// first element of the tag in place, or appends one to the root; 0 also without
// a document (nothing is stored); KEST_E_XML_MEMORY memory.
int getStoreField(int lockFlag, void* value, VorlanXML* store, int index,
                  LogContext* log);
int setStoreField(int lockFlag, void* value, VorlanXML* store, int index,
                  LogContext* log);

// The text a field holds as it stands, whatever its type (a number is not
// converted, nor cut to its width), and the same for setting it: for
// carrying a value from one store to another unchanged. The codes of
// getStoreField and setStoreField.
int getStoreFieldText(int lockFlag, VorlanXML* store, int index,
                      std::string* text, LogContext* log);
int setStoreFieldText(int lockFlag, VorlanXML* store, int index,
                      const std::string& text, LogContext* log);

// Takes the file lock, opens store->filePath (read and write, created with
// mode 0666 narrowed by the umask; with `exclusiveCreate` 1 it must not
// exist yet) and takes the exclusive advisory lock, waiting up to
// store->lockPatience for other processes. The path is opened without
// following a link and must name a regular file. 0 with the file held;
// KEST_E_XML_OPEN open, link or not a regular file; KEST_E_XML_LOCK lock;
// KEST_E_RT_MEMORY pool. Every failure releases the file lock again. The
// thread that holds the file is the one that calls unlockVorlanXML.
int lockVorlanXML(int exclusiveCreate, VorlanXML* store, LogContext* log)
    TRY_ACQUIRE(0, store->fileLock);

// Releases the advisory lock, closes the file and releases the file lock,
// whatever fails. 0; KEST_E_XML_UNLOCK when no file was held or the unlock
// failed.
int unlockVorlanXML(VorlanXML* store, LogContext* log) RELEASE(store->fileLock);

// Holds a store's file for its scope: lockVorlanXML at construction,
// unlockVorlanXML at destruction unless released earlier. Only a status()
// of 0 means the file is held; callers return at once otherwise.
class SCOPED_CAPABILITY StoreFileHold {
 public:
  StoreFileHold(VorlanXML* store, LogContext* log, int exclusiveCreate = 0)
      ACQUIRE(store->fileLock) NO_THREAD_SAFETY_ANALYSIS
      : store_(store),
        log_(log),
        status_(lockVorlanXML(exclusiveCreate, store, log)) {}
  ~StoreFileHold() RELEASE() NO_THREAD_SAFETY_ANALYSIS { release(); }
  StoreFileHold(const StoreFileHold&) = delete;
  StoreFileHold& operator=(const StoreFileHold&) = delete;

  // lockVorlanXML's result: the file is held only when it is 0.
  int status() const { return status_; }
  // Unlocks now; unlockVorlanXML's result, or 0 when nothing is held.
  int release() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (status_ != 0) return 0;
    status_ = KEST_E_XML_UNLOCK;
    return unlockVorlanXML(store_, log_);
  }

 private:
  VorlanXML* store_;
  LogContext* log_;
  int status_;
};

// With the file held: replaces the document by the file's content,
// deciphered when `encoding` is 1. 0; KEST_E_XML_SEEK seek; KEST_E_XML_READ
// empty, unreadable, too large or not parsable; KEST_E_XML_MEMORY memory; a
// cipher code. Afterwards the store has no document unless the result is 0.
// Takes the document lock to replace the document.
int readVorlanXML(int encoding, VorlanXML* store, LogContext* log)
    REQUIRES(store->fileLock) EXCLUDES(store->docLock);

// With the file held: parses the file's content into *out as
// readVorlanXML would, leaving the store's document and text alone. Same
// codes; *out is null unless the result is 0.
int peekVorlanXML(int encoding, VorlanXML* store, XmlDocPtr* out,
                  LogContext* log) REQUIRES(store->fileLock);

// Reads the store file at `path` as readVorlanXML would, without a store
// and without changing anything: the file is opened for reading only
// (never created, never through a link, a regular file only) under a
// shared advisory lock, which waits up to `patience` for a writer. Same
// codes as readVorlanXML; KEST_E_XML_OPEN also for a missing file;
// KEST_E_XML_LOCK when a writer holds the file longer. *out is null unless
// the result is 0.
int peekStoreFile(int encoding, const std::string& path,
                  apr_interval_time_t patience, XmlDocPtr* out,
                  LogContext* log);

// With the file held: replaces the file's content by the document,
// enciphered when `encoding` is 1. 0; KEST_E_XML_SEEK seek or truncate;
// KEST_E_XML_WRITE write; KEST_E_XML_MEMORY memory; a cipher code. The
// document lock must be held too.
int writeVorlanXML(int encoding, VorlanXML* store, LogContext* log)
    REQUIRES(store->fileLock, store->docLock);

// Moves the source's document and text into the target, releasing the
// target's. Always 0.
int swapVorlanXML(int lockTarget, int lockSource, VorlanXML* target,
                  VorlanXML* source, LogContext* log);

// The largest store file read; larger files are refused as unreadable. A
// real ".sinfo" holds about 1 KiB.
inline constexpr std::size_t kMaxStoreFileSize = 64 * 1024;

struct StoreDeleter {
  void operator()(VorlanXML* store) const noexcept {
    freeVorlanXML(store, nullptr);
  }
};
// The owner of a store made by one of the create functions.
using StorePtr = std::unique_ptr<VorlanXML, StoreDeleter>;

}  // namespace vorlan

#endif
