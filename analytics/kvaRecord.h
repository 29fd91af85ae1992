// The analytics record: the "vorlanserver" document of one event, which is
// both what the service receives and what the offline cache keeps.
// Built once on the application's thread when the event is reported.
#ifndef VORLAN_ANALYTICS_KVARECORD_H
#define VORLAN_ANALYTICS_KVARECORD_H

#include <libxml/tree.h>

#include "analytics/kvaP.h"
#include "xml/xmlHelpers.h"

namespace vorlan {

// Builds the record of `type` into *out: the 16 common children (the
// transaction, identifiers, time, user, host, product, machine and the
// location of the moment), then "kvaclientdata" when client data is given
// (parsed as XML content). `user` and `clientData` may be null. 0 with *out
// set; KEST_E_REGISTRATION_XML for client data that is not well-formed
// content; KEST_E_SOAP_MEMORY; a location status (*out then holds what was
// built, for the caller to free).
int buildKvaRecord(const char* transaction, XmlDocPtr* out, const char* type,
                   const char* user, const char* clientData, KvaContext* ctx,
                   LogContext* log);

// Appends a text element `name` holding `value` ("KESTNA" for null) to the
// record's root. 0; KEST_E_PARAMS_XML without a root; KEST_E_MEMORY.
int addRecordChild(xmlDoc* record, const char* name, const char* value,
                   LogContext* log);

}  // namespace vorlan

#endif
