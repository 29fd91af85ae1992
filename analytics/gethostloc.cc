#include "analytics/gethostloc.h"

#include <cstring>

#include "runtime/logging.h"
#include "xml/xmlHelpers.h"

namespace vorlan {
namespace {

constexpr const char* kUnit = "gethostloc";
constexpr char kUnknown[] = "KESTNA";

const xmlChar* x(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

int setLocationText(VorlanXML* store, HostLocationField field, const char* text,
                    LogContext* log) REQUIRES(store->docLock) {
  return setHostLocationField(0, const_cast<char*>(text), store, field, log);
}

}  // namespace

int resetHostLocation(VorlanXML* store, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  if (store == nullptr) return logExit(log, KEST_E_RT_MEMORY, kUnit, __LINE__);
  MutexLock lock(store->docLock);
  if (store->doc == nullptr) {
    XmlDocPtr doc(xmlNewDoc(x("1.0")));
    xmlNode* root =
        doc ? xmlNewDocNode(doc.get(), nullptr, x("location"), nullptr)
            : nullptr;
    if (root == nullptr) return logExit(log, KEST_E_RT_MEMORY, kUnit, __LINE__);
    xmlDocSetRootElement(doc.get(), root);
    store->doc = std::move(doc);
  }
  for (HostLocationField field :
       {kHlCountry, kHlCountryId, kHlRegion, kHlCity, kHlZipcode}) {
    if (int rc = setLocationText(store, field, kUnknown, log); rc != 0)
      return logExit(log, rc, kUnit, __LINE__);
  }
  return logExit(log, 0, kUnit, __LINE__);
}

int isLocationKnown(VorlanXML* store, LogContext* log) {
  if (store == nullptr) {
    writeLog(kLogExit | kLogWarning, log, "No location store %s: %d", kUnit,
             __LINE__);
    return KEST_E_COUNTRY_CODE;
  }
  std::string id;
  MutexLock lock(store->docLock);
  if (store->doc == nullptr) return KEST_E_COUNTRY_CODE;
  char* text = nullptr;
  int rc = getHostLocationField(0, &text, store, kHlCountryId, log);
  bool known = rc == 0 && std::strcmp(text, kUnknown) != 0;
  std::free(text);
  return known ? 0 : KEST_E_COUNTRY_CODE;
}

int storeLocationReply(VorlanXML* store, XmlDocPtr* reply, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  if (store == nullptr || reply == nullptr || *reply == nullptr)
    return logExit(log, KEST_E_COUNTRY_CODE, kUnit, __LINE__);
  MutexLock lock(store->docLock);
  store->doc = std::move(*reply);
  std::optional<std::string> id, country;
  getLocationValue(store->doc.get(), "countryid", &id, log);
  if (!id || id->compare(0, 2, "99") == 0) {
    setLocationText(store, kHlCountryId, kUnknown, log);
    writeLog(kLogExit | kLogWarning, log, "Country unknown %s: %d", kUnit,
             __LINE__);
    return KEST_E_COUNTRY_CODE;
  }
  setLocationText(store, kHlCountryId, id->c_str(), log);
  getLocationValue(store->doc.get(), "country", &country, log);
  setLocationText(store, kHlCountry, country ? country->c_str() : kUnknown,
                  log);
  return logExit(log, 0, kUnit, __LINE__,
                 country ? kLogExit : kLogExit | kLogError);
}

int addLocationElement(xmlNode* recordRoot, const char* name, VorlanXML* store,
                       LogContext* log) {
  if (store == nullptr) {
    writeLog(kLogExit | kLogError, log, "%s: %d", kUnit, __LINE__);
    return KEST_E_LOCATION_INVALID;
  }
  xmlNode* copy = nullptr;
  {
    MutexLock lock(store->docLock);
    if (store->doc == nullptr) {
      writeLog(kLogExit | kLogError, log, "%s: %d", kUnit, __LINE__);
      return KEST_E_LOCATION_INVALID;
    }
    xmlNode* location =
        findFirstElement(xmlDocGetRootElement(store->doc.get()), "location");
    if (location == nullptr) return KEST_E_XML_LOOKUP;
    copy = xmlDocCopyNode(location, recordRoot->doc, 1);
  }
  if (copy == nullptr) return KEST_E_XML_SET;
  xmlNodeSetName(copy, x(name));
  if (xmlAddChild(recordRoot, copy) == nullptr) {
    xmlFreeNode(copy);
    return KEST_E_XML_SET;
  }
  return 0;
}

}  // namespace vorlan
