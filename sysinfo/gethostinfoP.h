// The system-information document: the installation's identifier (kvaid),
// the privacy choice and the last description of the machine and of the
// application, kept in a SysInfoStore and its ".sinfo" file.
//
// `encoding` is handed to the store's file read and write (1: the payload
// cipher). Field accesses take the store's document lock one at a time;
// file writes also take its file lock, which serialises processes.
#ifndef VORLAN_SYSINFO_GETHOSTINFOP_H
#define VORLAN_SYSINFO_GETHOSTINFOP_H

#include <libxml/tree.h>

#include <cstdint>
#include <string>

#include "runtime/status.h"
#include "xml/SIAccess.h"

namespace vorlan {

// 32 lower-case hex digits from OpenSSL's random generator. 0;
// KEST_E_ENCRYPTION when the generator fails.
int newKvaId(std::string* out, LogContext* log);

// A new store in *slot (which must be empty: KEST_E_SYSINFO_EXISTS otherwise)
// whose document "KVASysInfo" holds sysinfoDate and the probes' facts.
int buildSysInfo(VorlanXML** slot, LogContext* log);

// Fills the store with the default document: systemprivacy 2, every fact
// "KESTNA", a new kvaid (also handed to *kvaid).
int defaultSysInfo(VorlanXML* store, std::string* kvaid, LogContext* log)
    EXCLUDES(store->docLock);

// Loads the store from its file (path set), under the file lock. A
// missing or unreadable file, or one that holds another document (its root
// is not "KVASysInfo", or its kvaid is not 32 lower-case hexadecimal
// digits), is replaced by the default document; a missing or zero
// sysinfoDate, or a missing kvaid, is made and the file rewritten. *kvaid
// gets the installation's identifier. 0; KEST_E_FILE_LOCK the file cannot
// be locked; KEST_E_FILE_UNLOCK not unlocked; KEST_E_FILE_WRITE not
// written.
int loadSysInfo(int encoding, VorlanXML* store, std::string* kvaid,
                LogContext* log) EXCLUDES(store->fileLock, store->docLock);

// Collects a fresh description with the five application strings (null or
// empty: "KESTNA") and compares it with the stored one, changing nothing:
// *fresh receives it, carrying the stored systemprivacy and kvaid as they
// are now, and *changed is 1 when it must be sent. A stored document
// without systemprivacy or kvaid fails with KEST_E_XML_LOOKUP. Any text
// that is not acceptable UTF-8 is stored as "KESTNA".
int prepareSysInfo(VorlanXML* stored, const char* appLanguage,
                   const char* version, const char* edition, const char* build,
                   const char* productStatus, StorePtr* fresh, int* changed,
                   LogContext* log) EXCLUDES(stored->docLock);

// Makes a description from prepareSysInfo the stored one and saves it (a
// failed save is logged). The stored document lock is held from the reads
// of systemprivacy and kvaid, carried over again, through the replacement,
// so a privacy choice set since the preparation is never undone. 0;
// KEST_E_XML_LOOKUP, the store left as it was.
int commitSysInfo(int encoding, VorlanXML* stored, StorePtr fresh,
                  LogContext* log) EXCLUDES(stored->fileLock, stored->docLock);

// prepareSysInfo, then commitSysInfo, whatever the comparison says.
int refreshSysInfo(int encoding, VorlanXML* stored, const char* appLanguage,
                   const char* version, const char* edition, const char* build,
                   const char* productStatus, int* changed, LogContext* log)
    EXCLUDES(stored->fileLock, stored->docLock);

// 1 when the fifteen compared fields are equal, 0 when one differs,
// negative when a read fails. A field missing from `stored` counts as
// "KESTNA".
int compareSysInfo(VorlanXML* stored, VorlanXML* fresh, LogContext* log);

// Writes the store to its file, taking the file lock when `lockFlag` is 1
// (with 0 the caller holds it). The choice kept in the file wins: when the
// file holds a readable document, its systemprivacy and kvaid are put into
// the store first, so that a privacy choice another process made since this
// one read the file is never written over. 0; KEST_E_FILE_WRITE write;
// KEST_E_FILE_UNLOCK unlock (which wins); the lock's code.
int saveSysInfo(int encoding, VorlanXML* store, int lockFlag, LogContext* log);

// Stores a privacy choice: sets systemprivacy and writes the file, both
// under the file lock, so that no other write of the file comes between.
// Same codes as saveSysInfo.
int storePrivacyChoice(int encoding, VorlanXML* store, std::uint16_t privacy,
                       LogContext* log)
    EXCLUDES(store->fileLock, store->docLock);

// Reads the store's file into its document, changing nothing (see
// peekStoreFile: read-only, shared lock, waits up to the store's lock
// patience). 0; KEST_E_XML_READ also for a file that holds another
// document, which loadSysInfo() would replace by a default one; the other
// codes of peekStoreFile. The store has no document unless the result is 0.
int inspectSysInfoFile(int encoding, VorlanXML* store, LogContext* log)
    EXCLUDES(store->fileLock, store->docLock);

// Loads the store's file and stores a privacy choice in it, as an open
// library followed by KVASetPrivacy() would, all under one hold of the file
// lock: a missing or unreadable file becomes a default document with the
// choice. Same codes as loadSysInfo() and saveSysInfo().
int storePrivacyInFile(int encoding, VorlanXML* store, std::uint16_t privacy,
                       LogContext* log)
    EXCLUDES(store->fileLock, store->docLock);

// Reads the systemprivacy of the ".sinfo" file at `path` as the text it
// holds, without a store and changing nothing (peekStoreFile: a shared
// lock, waiting up to `patience` for a writer). 0 with *text the value;
// KEST_E_XML_LOOKUP when the document holds none; KEST_E_XML_READ also when
// the file holds another document; the other codes of peekStoreFile.
int peekStoredPrivacy(int encoding, const std::string& path,
                      apr_interval_time_t patience, std::string* text,
                      LogContext* log);

// Called by commitSysInfo, for tests, with the stored document lock held
// just before the fresh document replaces the stored one. Null: none.
using SysInfoSwapHook = void (*)(VorlanXML* stored);
void setSysInfoSwapHook(SysInfoSwapHook hook);

// Appends a copy of the store's "KVASysInfo" element to the root of
// `record`. 0; KEST_E_XML_LOOKUP not found; KEST_E_XML_COPY the copy fails.
int attachSysInfo(xmlDoc* record, VorlanXML* store, LogContext* log)
    EXCLUDES(store->docLock);

}  // namespace vorlan

#endif
