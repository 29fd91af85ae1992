// Where the machine is, as the analytics service last said: the
// host-location store's document and the operations on it. The store is
// made with the analytics context and lives in memory only; every open
// starts with the location unknown. Each operation takes the store's
// document lock for its own length; any thread.
#ifndef VORLAN_ANALYTICS_GETHOSTLOC_H
#define VORLAN_ANALYTICS_GETHOSTLOC_H

#include <libxml/tree.h>

#include "runtime/status.h"
#include "xml/HLAccess.h"

namespace vorlan {

// Makes the location unknown: a document "location" whose children
// "country", "countryid", "region", "city" and "zipcode" hold "KESTNA".
// 0; KEST_E_RT_MEMORY without a store; the store's status otherwise.
int resetHostLocation(VorlanXML* store, LogContext* log)
    EXCLUDES(store->docLock);

// 0 when the location is known ("countryid" readable and not "KESTNA");
// KEST_E_COUNTRY_CODE otherwise, also without a store or a document.
int isLocationKnown(VorlanXML* store, LogContext* log) EXCLUDES(store->docLock);

// Takes over a location reply (*reply becomes null) as the store's
// document, rewriting its "countryid" (to "KESTNA" when missing or when it
// begins with "99", the service's word for an unknown country) and
// "country" (to "KESTNA" when missing). 0 when a usable "countryid" was
// stored; KEST_E_COUNTRY_CODE otherwise.
int storeLocationReply(VorlanXML* store, XmlDocPtr* reply, LogContext* log)
    EXCLUDES(store->docLock);

// Appends to `recordRoot` a deep copy of the stored "location" element,
// named `name` ("location" or "cacheloc"). 0; KEST_E_LOCATION_INVALID
// without a store or document; KEST_E_XML_LOOKUP when the document holds
// no "location"; KEST_E_XML_SET when the copy cannot be appended.
int addLocationElement(xmlNode* recordRoot, const char* name, VorlanXML* store,
                       LogContext* log) EXCLUDES(store->docLock);

}  // namespace vorlan

#endif
