// Where the machine is, as the analytics service last said: the
// host-location store's document and the operations on it. The store is
// made with the analytics context and lives in memory only; every open
// starts with the location unknown.
//
// Reporting calls read the location often and change it never: whenever
// the store changes, the location is also published as an immutable copy
// (a LocationSnapshot) with whether it is known, which readers take without
// the store's lock. Lock order: the store's document lock, then
// publishedLock.
#ifndef VORLAN_ANALYTICS_GETHOSTLOC_H
#define VORLAN_ANALYTICS_GETHOSTLOC_H

#include <libxml/tree.h>

#include <atomic>
#include <memory>
#include <string>

#include "runtime/kestMem.h"
#include "runtime/status.h"
#include "xml/HLAccess.h"

namespace vorlan {

// The "location" element as the store held it when it last changed, or
// the status a record gets for want of one. Never changed once published:
// any number of threads may copy from it at once.
struct LocationSnapshot {
  XmlDocPtr doc;   // root: the copy of "location"; null when status is not 0
  int status = 0;  // KEST_E_LOCATION_INVALID, KEST_E_XML_LOOKUP
  bool known = false;
  // The copy as a record's child writes it (appendSimpleXmlElement at
  // level 1), made once here rather than for every record; empty when
  // only libxml2's serialiser writes it (a record then carries it as a
  // tree).
  std::string recordText;
};
using LocationRef = std::shared_ptr<const LocationSnapshot>;

struct HostLocation {
  StorePtr store;
  // The published location: `known` mirrors published->known for readers
  // that need nothing else.
  std::atomic<bool> known{false};
  Mutex publishedLock;
  LocationRef published GUARDED_BY(publishedLock);
};

// Makes the host location with an empty store and nothing published.
// 0; KEST_E_MEMORY; the store's status.
int createHostLocation(std::unique_ptr<HostLocation>* out, LogContext* log);

// Makes the location unknown: a document "location" whose children
// "country", "countryid", "region", "city" and "zipcode" hold "KESTNA".
// 0; KEST_E_RT_MEMORY without a store; the store's status otherwise.
int resetHostLocation(HostLocation* location, LogContext* log);

// Whether the location is known: "countryid" readable and not "KESTNA".
// False also without a location. Takes no lock.
bool isLocationKnown(HostLocation* location, LogContext* log);

// The published location, for a record to carry later; null without a
// location or before anything was published. Any thread.
LocationRef currentLocation(HostLocation* location);

// Takes over a location reply (*reply becomes null) as the store's
// document, rewriting its "countryid" (to "KESTNA" when missing or when it
// begins with "99", the service's word for an unknown country) and
// "country" (to "KESTNA" when missing). 0 when a usable "countryid" was
// stored; KEST_E_COUNTRY_CODE otherwise; KEST_E_LOCATION_INVALID, the reply
// left to the caller and the store as it was, when the reply holds no
// "location" at all or one over 2 KiB as text (a location is a handful of
// short fields; every record carries a copy).
int storeLocationReply(HostLocation* location, XmlDocPtr* reply,
                       LogContext* log);

// Appends to `recordRoot` a deep copy of the snapshot's "location" element,
// named `name` ("location" or "cacheloc"). 0; the snapshot's status
// (KEST_E_LOCATION_INVALID for none at all); KEST_E_XML_SET when the copy
// cannot be appended.
int appendLocationCopy(xmlNode* recordRoot, const char* name,
                       const LocationSnapshot* snapshot, LogContext* log);

// appendLocationCopy with the location published now.
int addLocationElement(xmlNode* recordRoot, const char* name,
                       HostLocation* location, LogContext* log);

}  // namespace vorlan

#endif
