#include "analytics/gethostloc.h"

#include <cstring>
#include <new>

#include "runtime/forkGate.h"
#include "runtime/logging.h"
#include "xml/xmlHelpers.h"

namespace vorlan {
namespace {

constexpr const char* kUnit = "gethostloc";
constexpr char kUnknown[] = "KESTNA";

const xmlChar* x(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// A location is a handful of short fields. One much larger (a broken or
// hostile service) would be copied into every record and swell each past
// what the offline cache keeps: it is refused like a reply without one.
constexpr int kMaxLocationBytes = 2048;

bool locationWithinBounds(xmlNode* location) {
  ForkSection section;
  xmlBufferPtr buffer = xmlBufferCreate();
  if (buffer == nullptr) return false;
  const int written = xmlNodeDump(buffer, location->doc, location, 0, 0);
  xmlBufferFree(buffer);
  return written >= 0 && written <= kMaxLocationBytes;
}

int setLocationText(VorlanXML* store, HostLocationField field, const char* text,
                    LogContext* log) REQUIRES(store->docLock) {
  return setHostLocationField(0, const_cast<char*>(text), store, field, log);
}

bool knownInStore(VorlanXML* store, LogContext* log) REQUIRES(store->docLock) {
  if (store->doc == nullptr) return false;
  char* text = nullptr;
  int rc = getHostLocationField(0, &text, store, kHlCountryId, log);
  bool known = rc == 0 && std::strcmp(text, kUnknown) != 0;
  std::free(text);
  return known;
}

// Publishes what the store holds now. Called with the document lock held
// after every change of the store, so that publications come in the order
// of the changes. Without memory for the copy the previous publication
// stays, and with it, at worst, an older location in records.
void publishLocation(HostLocation* location, VorlanXML* store, LogContext* log)
    REQUIRES(store->docLock) {
  std::shared_ptr<LocationSnapshot> snapshot(new (std::nothrow)
                                                 LocationSnapshot);
  if (snapshot == nullptr) return;
  snapshot->known = knownInStore(store, log);
  xmlNode* found =
      store->doc != nullptr
          ? findFirstElement(xmlDocGetRootElement(store->doc.get()), "location")
          : nullptr;
  if (store->doc == nullptr) {
    snapshot->status = KEST_E_LOCATION_INVALID;
  } else if (found == nullptr) {
    snapshot->status = KEST_E_XML_LOOKUP;
  } else {
    ForkSection section;
    snapshot->doc.reset(xmlNewDoc(x("1.0")));
    xmlNode* copy = snapshot->doc != nullptr
                        ? xmlDocCopyNode(found, snapshot->doc.get(), 1)
                        : nullptr;
    if (copy == nullptr) return;
    xmlDocSetRootElement(snapshot->doc.get(), copy);
    try {
      if (!appendSimpleXmlElement(&snapshot->recordText, copy, 1))
        snapshot->recordText.clear();
    } catch (const std::bad_alloc&) {
      snapshot->recordText.clear();  // records carry it as a tree
    }
  }
  // The publication replaced goes once the lock is given back: its
  // document's release runs in a fork section, which never starts under
  // publishedLock.
  LocationRef replaced;
  MutexLock lock(location->publishedLock);
  replaced = std::move(location->published);
  location->published = std::move(snapshot);
  location->known.store(location->published->known);
}

}  // namespace

int createHostLocation(std::unique_ptr<HostLocation>* out, LogContext* log) {
  out->reset();
  std::unique_ptr<HostLocation> location(new (std::nothrow) HostLocation);
  if (location == nullptr) return KEST_E_MEMORY;
  VorlanXML* store = nullptr;
  if (int rc = createHostLocationStore(&store, log); rc != 0) return rc;
  location->store.reset(store);
  *out = std::move(location);
  return 0;
}

int resetHostLocation(HostLocation* location, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  if (location == nullptr || location->store == nullptr)
    return logExit(log, KEST_E_RT_MEMORY, kUnit, __LINE__);
  VorlanXML* store = location->store.get();
  MutexLock lock(store->docLock);
  if (store->doc == nullptr) {
    ForkSection section;
    XmlDocPtr doc(xmlNewDoc(x("1.0")));
    xmlNode* root =
        doc ? xmlNewDocNode(doc.get(), nullptr, x("location"), nullptr)
            : nullptr;
    if (root == nullptr) return logExit(log, KEST_E_RT_MEMORY, kUnit, __LINE__);
    xmlDocSetRootElement(doc.get(), root);
    store->doc = std::move(doc);
  }
  int rc = 0;
  for (HostLocationField field :
       {kHlCountry, kHlCountryId, kHlRegion, kHlCity, kHlZipcode}) {
    if ((rc = setLocationText(store, field, kUnknown, log)) != 0) break;
  }
  publishLocation(location, store, log);
  return logExit(log, rc, kUnit, __LINE__);
}

bool isLocationKnown(HostLocation* location, LogContext* log) {
  if (location == nullptr) {
    writeLog(kLogExit, log, "No location store %s: %d", kUnit, __LINE__);
    return false;
  }
  return location->known.load();
}

LocationRef currentLocation(HostLocation* location) {
  if (location == nullptr) return nullptr;
  MutexLock lock(location->publishedLock);
  return location->published;
}

int storeLocationReply(HostLocation* location, XmlDocPtr* reply,
                       LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  if (location == nullptr || location->store == nullptr || reply == nullptr ||
      *reply == nullptr)
    return logExit(log, KEST_E_COUNTRY_CODE, kUnit, __LINE__);
  // A reply without its location says nothing of where the machine is:
  // the store keeps what it holds.
  xmlNode* found =
      findFirstElement(xmlDocGetRootElement(reply->get()), "location");
  if (found == nullptr) {
    writeLog(kLogExit, log, "Location reply without location %s: %d", kUnit,
             __LINE__);
    return KEST_E_LOCATION_INVALID;
  }
  if (!locationWithinBounds(found)) {
    writeLog(kLogExit, log,
             "Location reply with a location over %d bytes %s: %d",
             kMaxLocationBytes, kUnit, __LINE__);
    return KEST_E_LOCATION_INVALID;
  }
  VorlanXML* store = location->store.get();
  MutexLock lock(store->docLock);
  store->doc = std::move(*reply);
  std::optional<std::string> id, country;
  getLocationValue(store->doc.get(), "countryid", &id, log);
  if (!id || id->compare(0, 2, "99") == 0) {
    setLocationText(store, kHlCountryId, kUnknown, log);
    publishLocation(location, store, log);
    writeLog(kLogExit, log, "Country unknown %s: %d", kUnit, __LINE__);
    return KEST_E_COUNTRY_CODE;
  }
  setLocationText(store, kHlCountryId, id->c_str(), log);
  getLocationValue(store->doc.get(), "country", &country, log);
  setLocationText(store, kHlCountry, country ? country->c_str() : kUnknown,
                  log);
  publishLocation(location, store, log);
  return logExit(log, 0, kUnit, __LINE__);
}

int appendLocationCopy(xmlNode* recordRoot, const char* name,
                       const LocationSnapshot* snapshot, LogContext* log) {
  if (snapshot == nullptr || snapshot->status != 0) {
    writeLog(kLogExit, log, "%s: %d", kUnit, __LINE__);
    return snapshot != nullptr ? snapshot->status : KEST_E_LOCATION_INVALID;
  }
  ForkSection section;
  xmlNode* copy = xmlDocCopyNode(xmlDocGetRootElement(snapshot->doc.get()),
                                 recordRoot->doc, 1);
  if (copy == nullptr) return KEST_E_XML_SET;
  xmlNodeSetName(copy, x(name));
  if (xmlAddChild(recordRoot, copy) == nullptr) {
    xmlFreeNode(copy);
    return KEST_E_XML_SET;
  }
  return 0;
}

int addLocationElement(xmlNode* recordRoot, const char* name,
                       HostLocation* location, LogContext* log) {
  LocationRef snapshot = currentLocation(location);
  return appendLocationCopy(recordRoot, name, snapshot.get(), log);
}

}  // namespace vorlan
