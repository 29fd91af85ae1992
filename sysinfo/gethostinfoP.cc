/*
 * Keeps an installation's system-information document, which holds its kvaid, its privacy choice
 * and a description of the machine and application, in a store backed by a file. The store's
 * document lock guards its in-memory document. Every file write runs under a StoreFileHold and,
 * unless told otherwise, first copies the file's systemprivacy and kvaid into the store, so a
 * choice written by another process wins. A refresh has two stages: prepareSysInfo builds and
 * compares a fresh store without touching the stored one, then commitSysInfo carries the choice
 * over again and swaps it in under the document lock. A process-wide swap hook lets tests run code
 * at the moment of the swap.
 */
#include "sysinfo/gethostinfoP.h"

#include <apr_time.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "runtime/binhex.h"
#include "runtime/forkGate.h"
#include "runtime/helpers.h"
#include "runtime/kestMem.h"
#include "runtime/logging.h"
#include "sysinfo/graphicinfo.h"
#include "sysinfo/osSysCalls.h"
#include "xml/xmlHelpers.h"

namespace vorlan {
namespace {

constexpr const char* kUnit = "gethostinfoP";
// 16 random bytes print as 32 hex characters, which is the length isKvaId demands.
constexpr int kKvaIdBytes = 16;
constexpr const char* kRootName = "KVASysInfo";

// Atomic, so setSysInfoSwapHook and commitSysInfo may run on different threads without a data
// race.
std::atomic<SysInfoSwapHook> swapHook{nullptr};

// What may go into the document: text that is acceptable UTF-8 (which also
// keeps out every character XML 1.0 cannot carry); anything else would make
// the saved file unreadable, and with it the installation's identifier and
// privacy choice.
std::string storable(std::string value) {
  // The whole value is replaced rather than trimmed: one bad byte turns the entire text into
  // kNotAvailable.
  if (utf8Check(value.c_str(), nullptr) != 0) return kNotAvailable;
  return value;
}

bool isKvaId(const std::string& id) {
  // Only lower-case digits pass, so a 32-character id containing "A" counts as malformed and its
  // file as another document.
  if (id.size() != 2 * kKvaIdBytes) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::uint64_t nowSeconds() {
  // Microseconds truncated to whole seconds, e.g. 2,500,000 becomes 2.
  return static_cast<std::uint64_t>(apr_time_now()) / APR_USEC_PER_SEC;
}

int setNow(VorlanXML* store, int lockFlag, LogContext* log) {
  std::uint64_t now = nowSeconds();
  return setSysInfoField(lockFlag, &now, store, kSiSysInfoDate, log);
}

// A new document "KVASysInfo" with sysinfoDate set to now.
int newDocument(VorlanXML* store, LogContext* log) REQUIRES(store->docLock) {
  ForkSection section;  // setNow takes no lock: the caller holds it
  XmlDocPtr doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
  xmlNode* root =
      doc ? xmlNewDocNode(doc.get(), nullptr,
                          reinterpret_cast<const xmlChar*>(kRootName), nullptr)
          : nullptr;
  // A failure to make the document and a failure to make its root are both reported as memory.
  if (root == nullptr) return KEST_E_RT_MEMORY;
  xmlDocSetRootElement(doc.get(), root);
  store->doc = std::move(doc);
  // lockFlag 0 because the caller already holds docLock, as REQUIRES states.
  return setNow(store, 0, log);
}

// Whether the store's document is a system-information document: its root
// is "KVASysInfo" and its kvaid, when it has one, is well-formed.
bool isSysInfoDocument(VorlanXML* store, LogContext* log)
    REQUIRES(store->docLock) {
  xmlNode* root =
      store->doc != nullptr ? xmlDocGetRootElement(store->doc.get()) : nullptr;
  if (root == nullptr ||
      std::strcmp(reinterpret_cast<const char*>(root->name), kRootName) != 0)
    return false;
  std::string id;
  int rc = getSysInfoText(0, store, kSiKvaId, &id, log);
  // A missing kvaid still passes, since loadHeld makes one. Any other read failure, or a malformed
  // id, rejects the document.
  return rc == KEST_E_XML_LOOKUP || (rc == 0 && isKvaId(id));
}

// A store of its own holding `doc`, a document read from a file: 0, or
// KEST_E_XML_READ when it is not a system-information document.
int storeOfFile(XmlDocPtr doc, StorePtr* out, LogContext* log) {
  VorlanXML* raw = nullptr;
  // A separate store, so the file's contents are checked without touching the caller's document.
  if (int rc = createSysInfoStore(&raw, log); rc != 0) return rc;
  StorePtr disk(raw);
  MutexLock lock(disk->docLock);
  disk->doc = std::move(doc);
  // On this return *out is left as it was and the local store takes the document with it.
  if (!isSysInfoDocument(disk.get(), log)) return KEST_E_XML_READ;
  *out = std::move(disk);
  return 0;
}

// With the file held: puts the file's systemprivacy and kvaid into the
// store, when the file holds a system-information document with them.
void keepStoredChoice(int encoding, VorlanXML* store, LogContext* log)
    REQUIRES(store->fileLock) EXCLUDES(store->docLock) {
  XmlDocPtr onDisk;
  StorePtr disk;
  // If the file cannot be read or is not a system-information document, the store keeps its own
  // values and is written as it is.
  if (peekVorlanXML(encoding, store, &onDisk, log) != 0 ||
      storeOfFile(std::move(onDisk), &disk, log) != 0)
    return;
  // The choice as the file holds it, not cut to 16 bits on the way.
  std::string privacy, id;
  // lockFlag 1: the disk store is local, so its own lock is taken and nobody else can hold it.
  bool chosen =
      getStoreFieldText(1, disk.get(), kSiSystemPrivacy, &privacy, log) == 0;
  bool identified = getSysInfoText(1, disk.get(), kSiKvaId, &id, log) == 0;
  // The caller's document lock is taken only after the disk reads, for just the two sets.
  MutexLock lock(store->docLock);
  if (chosen) setStoreFieldText(0, store, kSiSystemPrivacy, privacy, log);
  if (identified) setSysInfoText(0, store, kSiKvaId, id, log);
}

// With the file held: writes the store, the file's choice kept unless
// `keepChoice` is false.
int writeSysInfo(int encoding, VorlanXML* store, bool keepChoice,
                 LogContext* log) REQUIRES(store->fileLock)
    EXCLUDES(store->docLock) {
  if (keepChoice) keepStoredChoice(encoding, store, log);
  MutexLock lock(store->docLock);
  // Every write failure becomes KEST_E_FILE_WRITE; writeVorlanXML's own code is not passed on.
  return writeVorlanXML(encoding, store, log) == 0 ? 0 : KEST_E_FILE_WRITE;
}

// Ends a sequence under `hold`: releases the file, an unlock failure
// winning over `rc`.
int releaseHold(StoreFileHold& hold, int rc) NO_THREAD_SAFETY_ANALYSIS {
  // For example, rc KEST_E_FILE_WRITE with a failed unlock yields KEST_E_FILE_UNLOCK, while a
  // successful unlock passes rc through unchanged.
  return hold.release() != 0 ? KEST_E_FILE_UNLOCK : rc;
}

// The fields compared to decide whether the description is sent.
constexpr SysInfoField kCompared[] = {
    kSiOperatingSystem, kSiBitAge,       kSiScreenResX,
    kSiScreenResY,      kSiProc,         kSiCores,
    kSiMemory,          kSiOsLanguage,   kSiAppLanguage,
    kSiProfile,         kSiComputerName, kSiVersion,
    kSiBuild,           kSiEdition,      kSiProductStatus};

}  // namespace

void setSysInfoSwapHook(SysInfoSwapHook hook) { swapHook.store(hook); }

int newKvaId(std::string* out, LogContext* log) {
  out->clear();
  logEntry(log, kUnit, __LINE__);
  unsigned char bytes[kKvaIdBytes];
  if (!kernelRandomBytes(bytes, sizeof bytes))
    return logExit(log, KEST_E_ENCRYPTION, kUnit, __LINE__);
  appendHex(
      std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes),
      out);
  // A check on appendHex's output: anything other than 32 lower-case digits is reported as an
  // encryption failure.
  if (!isKvaId(*out)) return logExit(log, KEST_E_ENCRYPTION, kUnit, __LINE__);
  return logExit(log, 0, kUnit, __LINE__);
}

int buildSysInfo(VorlanXML** slot, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  // The slot must be empty, so an existing store is never overwritten.
  if (*slot != nullptr)
    return logExit(log, KEST_E_SYSINFO_EXISTS, kUnit, __LINE__);
  VorlanXML* raw = nullptr;
  if (int rc = createSysInfoStore(&raw, log); rc != 0)
    return logExit(log, rc, kUnit, __LINE__);
  // Owns the new store until the final release into *slot, so every early return frees it.
  StorePtr store(raw);
  {
    MutexLock lock(store->docLock);
    if (int rc = newDocument(store.get(), log); rc != 0)
      return logExit(log, rc, kUnit, __LINE__);
  }

  // A probe the machine cannot answer (no lscpu, no display) leaves its
  // value unknown: worth knowing, nothing to act on.
  auto probed = [&](int probeRc, const char* what) {
    if (probeRc != 0)
      writeLog(kLogInfo, log, "%s probe failed (%s) %s: %d", what,
               statusName(probeRc), kUnit, __LINE__);
  };
  std::string os, memory, bitAge, language, width, height, profile, name;
  CpuFacts cpu;
  // Only the operating-system probe is fatal; the others just log and leave their value as probed.
  if (int rc = probeOperatingSystem(&os, log); rc != 0)
    return logExit(log, rc, kUnit, __LINE__);
  probed(probeMemory(&memory, log), "memory");
  probed(probeCpu(&cpu, log), "processor");
  probed(processBitAge.probe(&bitAge, log), "word size");
  probed(probeOsLanguage(&language, log), "language");
  probed(probeScreen(&width, &height, log), "screen");
  probed(probeProfile(&profile, log), "profile");
  probed(probeComputerName(&name, log), "host name");
  // kSiCpuInfo has a value only when the CPU probe gave ARM details; a null pointer is stored as
  // kNotAvailable.
  const std::pair<SysInfoField, const std::string*> facts[] = {
      {kSiOperatingSystem, &os},
      {kSiMemory, &memory},
      {kSiProc, &cpu.processor},
      {kSiCores, &cpu.count},
      {kSiCpuInfo, cpu.armDetails ? &*cpu.armDetails : nullptr},
      {kSiBitAge, &bitAge},
      {kSiOsLanguage, &language},
      {kSiScreenResX, &width},
      {kSiScreenResY, &height},
      {kSiProfile, &profile},
      {kSiComputerName, &name},
  };
  for (const auto& [field, value] : facts) {
    // Probe text that is not acceptable UTF-8 is stored as kNotAvailable.
    if (int rc = setSysInfoText(1, store.get(), field,
                                value ? storable(*value) : kNotAvailable, log);
        rc != 0)
      return logExit(log, rc, kUnit, __LINE__);
  }
  *slot = store.release();
  return logExit(log, 0, kUnit, __LINE__);
}

int defaultSysInfo(VorlanXML* store, std::string* kvaid, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  kvaid->clear();
  MutexLock lock(store->docLock);
  // An existing document is kept and overwritten field by field; only a store without one gets a
  // new document, dated now.
  if (store->doc == nullptr) {
    if (int rc = newDocument(store, log); rc != 0)
      return logExit(log, rc, kUnit, __LINE__);
  }
  // Written as a 16-bit value, the same width storePrivacyChoice and storePrivacyInFile pass for
  // systemprivacy.
  std::uint16_t notChosen = 2;
  if (int rc = setSysInfoField(0, &notChosen, store, kSiSystemPrivacy, log);
      rc != 0)
    return logExit(log, rc, kUnit, __LINE__);
  // kSiProductStatus and kSiCpuInfo are not in this list, so an existing document keeps whatever
  // it had for them.
  for (SysInfoField field :
       {kSiOperatingSystem, kSiBitAge, kSiScreenResX, kSiScreenResY, kSiProc,
        kSiCores, kSiMemory, kSiOsLanguage, kSiAppLanguage, kSiProfile,
        kSiComputerName, kSiVersion, kSiBuild, kSiEdition}) {
    if (int rc = setSysInfoText(0, store, field, kNotAvailable, log); rc != 0)
      return logExit(log, rc, kUnit, __LINE__);
  }
  std::string id;
  // A new identifier every time: the default document stands for a new installation.
  if (int rc = newKvaId(&id, log); rc != 0)
    return logExit(log, rc, kUnit, __LINE__);
  if (int rc = setSysInfoText(0, store, kSiKvaId, id, log); rc != 0)
    return logExit(log, rc, kUnit, __LINE__);
  *kvaid = id;
  return logExit(log, 0, kUnit, __LINE__);
}

// With lockFlag 0 the caller holds the file, which the analysis cannot
// see.
int saveSysInfo(int encoding, VorlanXML* store, int lockFlag,
                LogContext* log) NO_THREAD_SAFETY_ANALYSIS {
  logEntry(log, kUnit, __LINE__);
  // Without taking the hold, writeSysInfo still merges the file's choice before writing.
  if (lockFlag == 0)
    return logExit(log, writeSysInfo(encoding, store, true, log), kUnit,
                   __LINE__);
  // Any lockFlag other than 0 takes the file lock here. A failed hold returns the hold's own code.
  StoreFileHold hold(store, log);
  if (hold.status() != 0) return logExit(log, hold.status(), kUnit, __LINE__);
  int rc = writeSysInfo(encoding, store, true, log);
  return logExit(log, releaseHold(hold, rc), kUnit, __LINE__);
}

int storePrivacyChoice(int encoding, VorlanXML* store, std::uint16_t privacy,
                       LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  StoreFileHold hold(store, log);
  if (hold.status() != 0) return logExit(log, hold.status(), kUnit, __LINE__);
  // keepChoice is false so the file's older choice cannot overwrite the one just set.
  int rc = setSysInfoField(1, &privacy, store, kSiSystemPrivacy, log);
  if (rc == 0) rc = writeSysInfo(encoding, store, false, log);
  return logExit(log, releaseHold(hold, rc), kUnit, __LINE__);
}

int peekStoredPrivacy(int encoding, const std::string& path,
                      apr_interval_time_t patience, std::string* text,
                      LogContext* log) {
  text->clear();
  XmlDocPtr onDisk;
  StorePtr disk;
  if (int rc = peekStoreFile(encoding, path, patience, &onDisk, log); rc != 0)
    return rc;
  if (int rc = storeOfFile(std::move(onDisk), &disk, log); rc != 0) return rc;
  // lockFlag 1, since the disk store is local to this call.
  return getStoreFieldText(1, disk.get(), kSiSystemPrivacy, text, log);
}

namespace {

// The load with the file held.
int loadHeld(int encoding, VorlanXML* store, std::string* kvaid,
             LogContext* log) REQUIRES(store->fileLock)
    EXCLUDES(store->docLock) {
  // readVorlanXML fills store->doc; the check that follows runs under docLock.
  int rc = readVorlanXML(encoding, store, log);
  if (rc == 0) {
    MutexLock lock(store->docLock);
    if (!isSysInfoDocument(store, log)) {
      // Dropped so that defaultSysInfo builds a new document instead of filling a foreign one.
      store->doc.reset();
      rc = KEST_E_XML_READ;
    }
  }
  if (rc != 0) {
    // An empty file is a first run, nothing to tell a user; anything else
    // loses the installation's identifier.
    apr_finfo_t info;
    // If the size cannot be read, the file counts as non-empty and the case is logged as a
    // warning.
    bool empty =
        apr_file_info_get(&info, APR_FINFO_SIZE, store->file) == APR_SUCCESS &&
        info.size == 0;
    if (empty)
      writeLog(kLogInfo, log, "System information made for a first run %s: %d",
               kUnit, __LINE__);
    else
      writeLog(kLogWarning, log,
               "System information unreadable (%s), replaced by a new "
               "document and identifier %s: %d",
               statusName(rc), kUnit, __LINE__);
    if (int drc = defaultSysInfo(store, kvaid, log); drc != 0) return drc;
    // keepChoice is false: the file was unreadable, so there is nothing to merge, and the default
    // is written whole.
    return writeSysInfo(encoding, store, false, log);
  }
  bool changed = false;
  std::uint64_t date = 0;
  // A missing date and a date of 0 are treated alike: both become now.
  if (getSysInfoField(1, &date, store, kSiSysInfoDate, log) != 0 || date == 0) {
    if ((rc = setNow(store, 1, log)) != 0) return rc;
    changed = true;
  }
  rc = getSysInfoText(1, store, kSiKvaId, kvaid, log);
  // Only a lookup failure means "missing"; any other error returns without writing.
  if (rc == KEST_E_XML_LOOKUP) {
    if ((rc = newKvaId(kvaid, log)) != 0) return rc;
    if ((rc = setSysInfoText(1, store, kSiKvaId, *kvaid, log)) != 0) return rc;
    changed = true;
  } else if (rc != 0) {
    return rc;
  }
  // The file is rewritten only when something was made; an intact file is left untouched.
  return changed ? writeSysInfo(encoding, store, false, log) : 0;
}

}  // namespace

int loadSysInfo(int encoding, VorlanXML* store, std::string* kvaid,
                LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  kvaid->clear();
  StoreFileHold hold(store, log);
  // Any hold failure is reported as KEST_E_FILE_LOCK, unlike saveSysInfo, which returns the hold's
  // own code.
  if (hold.status() != 0)
    return logExit(log, KEST_E_FILE_LOCK, kUnit, __LINE__);
  int rc = loadHeld(encoding, store, kvaid, log);
  return logExit(log, releaseHold(hold, rc), kUnit, __LINE__);
}

int inspectSysInfoFile(int encoding, VorlanXML* store, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  XmlDocPtr doc;
  // An empty path is passed when the store has none, and peekStoreFile's result decides.
  int rc = peekStoreFile(encoding, store->filePath.value_or(""),
                         store->lockPatience, &doc, log);
  MutexLock lock(store->docLock);
  // The document is replaced by whatever was read, whatever rc is, and the store's text is
  // cleared.
  store->doc = std::move(doc);
  store->text.clear();
  if (rc == 0 && !isSysInfoDocument(store, log)) {
    store->doc.reset();
    rc = KEST_E_XML_READ;
  }
  return logExit(log, rc, kUnit, __LINE__);
}

int storePrivacyInFile(int encoding, VorlanXML* store, std::uint16_t privacy,
                       LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  StoreFileHold hold(store, log);
  if (hold.status() != 0)
    return logExit(log, KEST_E_FILE_LOCK, kUnit, __LINE__);
  std::string kvaid;
  // loadHeld has already rewritten a default when the file was unusable; the choice is then set
  // and written without a merge.
  int rc = loadHeld(encoding, store, &kvaid, log);
  if (rc == 0) rc = setSysInfoField(1, &privacy, store, kSiSystemPrivacy, log);
  if (rc == 0) rc = writeSysInfo(encoding, store, false, log);
  return logExit(log, releaseHold(hold, rc), kUnit, __LINE__);
}

int compareSysInfo(VorlanXML* stored, VorlanXML* fresh, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  // sysinfoDate, kvaid, systemprivacy and kSiCpuInfo are not in kCompared, so a new date or
  // identifier alone never marks the description changed.
  for (SysInfoField field : kCompared) {
    std::string before, after;
    // A field missing from stored reads as kNotAvailable, but fresh must hold every compared
    // field.
    int rc = getSysInfoText(1, stored, field, &before, log);
    if (rc == KEST_E_XML_LOOKUP)
      before = kNotAvailable;
    else if (rc != 0)
      return logExit(log, rc, kUnit, __LINE__);
    if ((rc = getSysInfoText(1, fresh, field, &after, log)) != 0)
      return logExit(log, rc, kUnit, __LINE__);
    // The first differing field ends the loop with 0.
    if (before != after) return logExit(log, 0, kUnit, __LINE__);
  }
  return logExit(log, 1, kUnit, __LINE__);
}

namespace {

// Puts the stored systemprivacy and kvaid into `fresh`, this call's alone;
// the caller holds the stored document lock.
int carryChoice(VorlanXML* stored, VorlanXML* fresh, LogContext* log)
    REQUIRES(stored->docLock) {
  std::string privacy, kvaid;
  if (int rc = getStoreFieldText(0, stored, kSiSystemPrivacy, &privacy, log);
      rc != 0)
    return rc;
  if (int rc = getSysInfoText(0, stored, kSiKvaId, &kvaid, log); rc != 0)
    return rc;
  if (int rc = setStoreFieldText(1, fresh, kSiSystemPrivacy, privacy, log);
      rc != 0)
    return rc;
  return setSysInfoText(1, fresh, kSiKvaId, kvaid, log);
}

}  // namespace

int prepareSysInfo(VorlanXML* stored, const char* appLanguage,
                   const char* version, const char* edition, const char* build,
                   const char* productStatus, StorePtr* fresh, int* changed,
                   LogContext* log) {
  // Outputs are reset first, so any failure leaves a null store and 0.
  fresh->reset();
  *changed = 0;
  logEntry(log, kUnit, __LINE__);
  VorlanXML* raw = nullptr;
  if (int rc = buildSysInfo(&raw, log); rc != 0)
    return logExit(log, rc, kUnit, __LINE__);
  StorePtr made(raw);
  const std::pair<SysInfoField, const char*> strings[] = {
      {kSiAppLanguage, appLanguage},
      {kSiVersion, version},
      {kSiEdition, edition},
      {kSiBuild, build},
      {kSiProductStatus, productStatus}};
  for (const auto& [field, value] : strings) {
    std::string text =
        value != nullptr && *value != '\0' ? storable(value) : kNotAvailable;
    if (int rc = setSysInfoText(1, made.get(), field, text, log); rc != 0)
      return logExit(log, rc, kUnit, __LINE__);
  }
  int same = compareSysInfo(stored, made.get(), log);
  // Only negative values are errors; 0 and 1 are the comparison result.
  if (same < 0) return logExit(log, same, kUnit, __LINE__);
  {
    MutexLock lock(stored->docLock);
    // Stored fields are read with lockFlag 0 under this lock; fresh is local and takes its own.
    if (int rc = carryChoice(stored, made.get(), log); rc != 0)
      return logExit(log, rc, kUnit, __LINE__);
  }
  *fresh = std::move(made);
  *changed = same == 0 ? 1 : 0;
  return logExit(log, 0, kUnit, __LINE__);
}

int commitSysInfo(int encoding, VorlanXML* stored, StorePtr fresh,
                  LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  {
    // Carried again, from the reads through the replacement, so that a
    // privacy choice stored since the description was prepared is not
    // undone by the swap.
    MutexLock lock(stored->docLock);
    // If the carry fails, nothing is swapped and fresh is freed on return.
    if (int rc = carryChoice(stored, fresh.get(), log); rc != 0)
      return logExit(log, rc, kUnit, __LINE__);
    // The hook runs under the same lock, so a test sees the stored document just as it is
    // replaced.
    if (SysInfoSwapHook hook = swapHook.load()) hook(stored);
    swapVorlanXML(0, 0, stored, fresh.get(), log);
  }
  fresh.reset();
  // lockFlag 1 takes the file lock, and the save merges the file's choice first. A failed save is
  // only logged, and commit still returns 0.
  if (int rc = saveSysInfo(encoding, stored, 1, log); rc != 0)
    writeLog(kLogError, log, "System information not saved (%s) %s: %d",
             statusName(rc), kUnit, __LINE__);
  return logExit(log, 0, kUnit, __LINE__);
}

int refreshSysInfo(int encoding, VorlanXML* stored, const char* appLanguage,
                   const char* version, const char* edition, const char* build,
                   const char* productStatus, int* changed, LogContext* log) {
  StorePtr fresh;
  if (int rc = prepareSysInfo(stored, appLanguage, version, edition, build,
                              productStatus, &fresh, changed, log);
      rc != 0)
    return rc;
  // Commits whether or not *changed is set.
  return commitSysInfo(encoding, stored, std::move(fresh), log);
}

int attachSysInfo(xmlDoc* record, VorlanXML* store, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  MutexLock lock(store->docLock);
  ForkSection section;
  xmlNode* root =
      store->doc != nullptr ? xmlDocGetRootElement(store->doc.get()) : nullptr;
  xmlNode* info = findFirstElement(root, kRootName);
  if (info == nullptr) return logExit(log, KEST_E_XML_LOOKUP, kUnit, __LINE__);
  xmlNode* recordRoot =
      record != nullptr ? xmlDocGetRootElement(record) : nullptr;
  // A deep copy made for record's document; a record without a root yields KEST_E_XML_COPY.
  xmlNode* copy =
      recordRoot != nullptr ? xmlDocCopyNode(info, record, 1) : nullptr;
  if (copy == nullptr) return logExit(log, KEST_E_XML_COPY, kUnit, __LINE__);
  if (xmlAddChild(recordRoot, copy) == nullptr) {
    // Freed here, since a copy that was not attached belongs to no tree.
    xmlFreeNode(copy);
    return logExit(log, KEST_E_XML_COPY, kUnit, __LINE__);
  }
  return logExit(log, 0, kUnit, __LINE__);
}

}  // namespace vorlan
