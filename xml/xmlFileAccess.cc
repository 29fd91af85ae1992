#include "xml/xmlFileAccess.h"

#include <cinttypes>
#include <cstdio>
#include <new>
#include <type_traits>
#include <utility>

#include "runtime/forkGate.h"
#include "runtime/kestMem.h"
#include "runtime/logging.h"
#include "xml/xmlHelpers.h"

namespace vorlan {
namespace {

constexpr const char* kUnit = "xmlFileAccess";

// The accessors take the document lock when the caller asks for it
// (lockFlag 1); with 0 the caller holds it, or the store is its alone. The
// analysis cannot follow that choice, so the functions making it are not
// checked.
AprMutex* docLockIf(int lockFlag, VorlanXML* store) {
  return lockFlag != 0 ? &store->docLock : nullptr;
}

xmlNode* rootOf(VorlanXML* store) REQUIRES(store->docLock) {
  return store->doc != nullptr ? xmlDocGetRootElement(store->doc.get())
                               : nullptr;
}

// The value of the field's element, read under the document lock.
int readField(int lockFlag, VorlanXML* store, xmlNode* start, const char* tag,
              std::optional<std::string>* value,
              LogContext* log) NO_THREAD_SAFETY_ANALYSIS {
  value->reset();
  OptionalLock lock(docLockIf(lockFlag, store));
  xmlNode* root = rootOf(store);
  if (root == nullptr) {
    writeLog(kLogWarning, log, "Empty XML %s: %d", kUnit, __LINE__);
    return KEST_E_XML_LOOKUP;
  }
  *value = elementText(store->doc.get(),
                       findFirstElement(start != nullptr ? start : root, tag));
  return *value ? 0 : KEST_E_XML_LOOKUP;
}

// Replaces the first element of `tag` by one holding `text` (none for
// null), or appends it to the root.
int writeField(int lockFlag, VorlanXML* store, xmlNode* start, const char* tag,
               const char* text, LogContext* log) NO_THREAD_SAFETY_ANALYSIS {
  OptionalLock lock(docLockIf(lockFlag, store));
  xmlNode* root = rootOf(store);
  if (root == nullptr) {
    writeLog(kLogWarning, log, "Empty XML %s: %d", kUnit, __LINE__);
    return 0;
  }
  ForkSection section;  // within the document lock, never around it
  xmlNode* fresh =
      xmlNewDocNode(store->doc.get(), nullptr,
                    reinterpret_cast<const xmlChar*>(tag), nullptr);
  if (fresh == nullptr) return KEST_E_XML_MEMORY;
  if (text != nullptr) {
    xmlNode* child =
        xmlNewDocText(store->doc.get(), reinterpret_cast<const xmlChar*>(text));
    if (child == nullptr) {
      xmlFreeNode(fresh);
      return KEST_E_XML_MEMORY;
    }
    xmlAddChild(fresh, child);
  }
  if (xmlNode* old = findFirstElement(start != nullptr ? start : root, tag)) {
    xmlReplaceNode(old, fresh);
    xmlFreeNode(old);
  } else {
    xmlAddChild(root, fresh);
  }
  return 0;
}

// Numbers go through the widest conversion of their signedness and are
// truncated to the field's width.
template <class T>
int getNumber(int lockFlag, VorlanXML* store, xmlNode* start, const char* tag,
              void* value, LogContext* log) {
  auto* out = static_cast<T*>(value);
  *out = 0;
  std::optional<std::string> text;
  if (int rc = readField(lockFlag, store, start, tag, &text, log); rc != 0)
    return rc;
  if constexpr (std::is_same_v<T, std::int32_t>) {
    return strToInt(text->c_str(), out, log);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return strToUint64(text->c_str(), out, log);
  } else {
    std::uint32_t wide = 0;
    int rc = strToUint(text->c_str(), &wide, log);
    *out = static_cast<T>(wide);
    return rc;
  }
}

template <class T>
int setNumber(int lockFlag, VorlanXML* store, xmlNode* start, const char* tag,
              void* value, LogContext* log) {
  char text[24];
  T v = *static_cast<const T*>(value);
  if constexpr (std::is_same_v<T, std::int32_t>)
    std::snprintf(text, sizeof text, "%" PRId32, v);
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    std::snprintf(text, sizeof text, "%" PRIu64, v);
  else
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(v));
  return writeField(lockFlag, store, start, tag, text, log);
}

}  // namespace

#define VORLAN_FIELD_ACCESSOR_(name, impl)                                  \
  int name(int lockFlag, VorlanXML* store, xmlNode* start, const char* tag, \
           void* value, LogContext* log) {                                  \
    return impl(lockFlag, store, start, tag, value, log);                   \
  }
VORLAN_FIELD_ACCESSOR_(getUint16Field, getNumber<std::uint16_t>)
VORLAN_FIELD_ACCESSOR_(setUint16Field, setNumber<std::uint16_t>)
VORLAN_FIELD_ACCESSOR_(getUint32Field, getNumber<std::uint32_t>)
VORLAN_FIELD_ACCESSOR_(setUint32Field, setNumber<std::uint32_t>)
VORLAN_FIELD_ACCESSOR_(getInt32Field, getNumber<std::int32_t>)
VORLAN_FIELD_ACCESSOR_(setInt32Field, setNumber<std::int32_t>)
VORLAN_FIELD_ACCESSOR_(getUint64Field, getNumber<std::uint64_t>)
VORLAN_FIELD_ACCESSOR_(setUint64Field, setNumber<std::uint64_t>)
#undef VORLAN_FIELD_ACCESSOR_

int getTextField(int lockFlag, VorlanXML* store, xmlNode* start,
                 const char* tag, void* value, LogContext* log) {
  auto* out = static_cast<char**>(value);
  *out = nullptr;
  std::optional<std::string> text;
  if (int rc = readField(lockFlag, store, start, tag, &text, log); rc != 0)
    return rc;
  *out = copyCText(text->data(), text->size());
  return *out != nullptr ? 0 : KEST_E_XML_MEMORY;
}

int setTextField(int lockFlag, VorlanXML* store, xmlNode* start,
                 const char* tag, void* value, LogContext* log) {
  return writeField(lockFlag, store, start, tag,
                    static_cast<const char*>(value), log);
}

int createVorlanXML(VorlanXML** out, LogContext* log) {
  *out = nullptr;
  logEntry(log, kUnit, __LINE__);
  std::unique_ptr<VorlanXML> store(new (std::nothrow) VorlanXML);
  if (store == nullptr) return logExit(log, KEST_E_XML_MEMORY, kUnit, __LINE__);
  apr_pool_t* pool = nullptr;
  if (int rc = createMemPool(&pool, nullptr, "createVorlanXML", 0, log);
      rc != 0)
    return logExit(log, rc, kUnit, __LINE__);
  store->pool.reset(pool);
  if (store->docLock.create(pool) != APR_SUCCESS ||
      store->fileLock.create(pool) != APR_SUCCESS)
    return logExit(log, KEST_E_XML_MUTEX, kUnit, __LINE__);
  *out = store.release();
  return logExit(log, 0, kUnit, __LINE__);
}

// The store's last user frees it: nothing else can hold its locks.
int freeVorlanXML(VorlanXML* store, LogContext* log) NO_THREAD_SAFETY_ANALYSIS {
  logEntry(log, kUnit, __LINE__);
  if (store == nullptr) return logExit(log, 0, kUnit, __LINE__);
  if (store->file != nullptr) unlockVorlanXML(store, log);
  delete store;
  return logExit(log, 0, kUnit, __LINE__);
}

int getStoreField(int lockFlag, void* value, VorlanXML* store, int index,
                  LogContext* log) {
  const StoreField& row = store->table[index];
  return row.get(lockFlag, store, nullptr, row.tag, value, log);
}

int setStoreField(int lockFlag, void* value, VorlanXML* store, int index,
                  LogContext* log) {
  const StoreField& row = store->table[index];
  return row.set(lockFlag, store, nullptr, row.tag, value, log);
}

int getStoreFieldText(int lockFlag, VorlanXML* store, int index,
                      std::string* text, LogContext* log) {
  text->clear();
  std::optional<std::string> value;
  int rc = readField(lockFlag, store, nullptr, store->table[index].tag, &value,
                     log);
  if (rc == 0) *text = std::move(*value);
  return rc;
}

int setStoreFieldText(int lockFlag, VorlanXML* store, int index,
                      const std::string& text, LogContext* log) {
  return writeField(lockFlag, store, nullptr, store->table[index].tag,
                    text.c_str(), log);
}

int swapVorlanXML(int lockTarget, int lockSource, VorlanXML* target,
                  VorlanXML* source,
                  LogContext* log) NO_THREAD_SAFETY_ANALYSIS {
  logEntry(log, kUnit, __LINE__);
  OptionalLock targetLock(docLockIf(lockTarget, target));
  OptionalLock sourceLock(docLockIf(lockSource, source));
  target->doc = std::move(source->doc);
  target->text = std::move(source->text);
  source->text.clear();
  return logExit(log, 0, kUnit, __LINE__);
}

}  // namespace vorlan
