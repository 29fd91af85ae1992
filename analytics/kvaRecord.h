// The analytics record: the "vorlanserver" document of one event, which is
// both what the service receives and what the offline cache keeps.
//
// What a record holds is taken when the event is reported, on the
// application's thread (captureKvaRecord): the time, the user, the third
// machine identifier, the location of the moment and the client data,
// checked. The record is made from that capture later, by the thread
// that first needs it, and holds the same as if it had been made at once:
// written as text directly (writeCapturedRecord), or built as a document
// (buildCapturedRecord) where a tree is wanted; the text is the one
// xmlToText writes for the document.
#ifndef VORLAN_ANALYTICS_KVARECORD_H
#define VORLAN_ANALYTICS_KVARECORD_H

#include <libxml/tree.h>

#include <array>
#include <cstdint>
#include <string>

#include "analytics/gethostloc.h"
#include "analytics/kvaP.h"
#include "xml/xmlHelpers.h"

namespace vorlan {

// The values of one record besides its type and transaction. Belongs to
// one thread at a time, with its job.
struct KvaRecordCapture {
  std::int64_t seconds = 0;  // "clientdate"
  std::string computerId3;   // "KESTNA" when none is set
  std::string user;          // "KESTNA" when none was given
  LocationRef location;      // never null once captured
  XmlDocPtr clientData;      // root "kvaclientdata"; null when none was given
  // The event's own elements, in order; each name is a constant.
  struct Element {
    const char* name = nullptr;
    std::string value;
  };
  std::array<Element, 2> elements;
  std::size_t elementCount = 0;
};

// Takes what a record made now holds: the time, the third machine
// identifier (under its lock), `user` (may be null), the published
// location and `clientData` (may be null), parsed as XML content. 0;
// KEST_E_REGISTRATION_XML for client data that is not well-formed content;
// the location's status when there is no location to carry (the capture is
// then incomplete). Throws std::bad_alloc when memory runs out.
int captureKvaRecord(KvaContext* ctx, const char* user, const char* clientData,
                     KvaRecordCapture* out, LogContext* log);

// Adds an event-specific element `name` (a constant) holding `value`
// ("KESTNA" for null), after those added before; at most two. Throws
// std::bad_alloc when memory runs out.
void addCapturedElement(KvaRecordCapture* capture, const char* name,
                        const char* value);

// Builds the record of `type` from a complete capture into *out: the 16
// common children (the transaction, identifiers, time, user, host, product,
// machine and location), "kvaclientdata" when client data was given, then
// the event's own elements. 0 with *out set; KEST_E_SOAP_MEMORY,
// KEST_E_MEMORY or KEST_E_XML_SET when memory runs out (*out then holds
// what was built, or nothing). Any thread that owns the capture.
int buildCapturedRecord(const char* transaction, const char* type,
                        const KvaRecordCapture& capture, KvaContext* ctx,
                        XmlDocPtr* out, LogContext* log);

// Writes the record buildCapturedRecord builds as text into *out, byte for
// byte what xmlToText writes for that document, without building it. True
// with *out set; false (*out then unspecified) for a capture whose location
// or client data only libxml2's serialiser writes (namespaces, comments,
// processing instructions): its record is built as a tree. Reads the
// capture and the context's settings and identifiers only; any thread
// that owns the capture. Throws std::bad_alloc when memory runs out.
bool writeCapturedRecord(const char* transaction, const char* type,
                         const KvaRecordCapture& capture, const KvaContext& ctx,
                         std::string* out);

// Captures and builds at once, on the calling thread, without event
// elements. The codes of both.
int buildKvaRecord(const char* transaction, XmlDocPtr* out, const char* type,
                   const char* user, const char* clientData, KvaContext* ctx,
                   LogContext* log);

// Whether `root` is a record as this library writes it for this build,
// read back from the shared cache file (anyone may have written there): a
// "vorlanserver" whose one attribute is "type", one of the record
// operations it caches; children that are elements (and the white space
// between them), among them one "transactionid" and the build's own
// "productid" and "customerid". Reads only.
bool isOwnCachedRecord(const xmlNode* root, const KvaSettings& settings);

// Appends a text element `name` holding `value` ("KESTNA" for null) to the
// record's root. 0; KEST_E_PARAMS_XML without a root; KEST_E_MEMORY.
int addRecordChild(xmlDoc* record, const char* name, const char* value,
                   LogContext* log);

}  // namespace vorlan

#endif
