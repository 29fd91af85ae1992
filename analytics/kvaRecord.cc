/*
 * Turns one reported event into a "vorlanserver" record in two stages. captureKvaRecord takes the
 * time, user, third identifier, location and parsed client data on the reporting thread. Later,
 * buildCapturedRecord builds a libxml2 tree from that capture, or writeCapturedRecord writes the
 * same record straight into a string. Both take the fifteen leading children from one
 * CommonChildren list, so their order and values cannot drift apart. isOwnCachedRecord checks a
 * root read back from the cache against the same product and customer text that BuildIds produces
 * for writing.
 */
#include "analytics/kvaRecord.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "analytics/gethostloc.h"
#include "analytics/kvasoap.h"
#include "runtime/forkGate.h"
#include "runtime/logging.h"

namespace vorlan {
namespace {

constexpr const char* kUnit = "kvaRecord";
// Placeholder text for any null or empty value, so every child element carries text.
constexpr char kMissing[] = "KESTNA";

// libxml2 takes strings as unsigned xmlChar; this only reinterprets the pointer.
const xmlChar* x(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// Appends <name>value</name>; false when memory runs out.
bool appendText(xmlNode* root, const char* name, const char* value) {
  ForkSection section;
  return xmlNewTextChild(root, nullptr, x(name),
                         x(value != nullptr ? value : kMissing)) != nullptr;
}

const char* orMissing(const std::string& s) {
  return s.empty() ? kMissing : s.c_str();
}

// The client data as the content of a "kvaclientdata" element, parsed by
// the library's own parser (no entity, no DTD, errors kept to itself).
// KEST_E_REGISTRATION_XML when it is not well-formed content.
int parseClientData(const char* clientData, XmlDocPtr* out, LogContext* log) {
  // The wrapper lets client data be several siblings or bare text, e.g. "<a/><b/>" becomes
  // "<kvaclientdata><a/><b/></kvaclientdata>", one well-formed document.
  std::string text = "<kvaclientdata>";
  text += clientData;
  text += "</kvaclientdata>";
  if (textToXml(text.data(), text.size(), out, nullptr) != 0) {
    writeLog(kLogExit, log, "%s: %d - client data not well-formed", kUnit,
             __LINE__);
    return KEST_E_REGISTRATION_XML;
  }
  // The record holds it one level down, and must read back from the cache.
  if (elementDepth(xmlDocGetRootElement(out->get())) + 1 > kMaxXmlDepth) {
    out->reset();
    writeLog(kLogExit, log, "%s: %d - client data nested too deep", kUnit,
             __LINE__);
    return KEST_E_REGISTRATION_XML;
  }
  return 0;
}

// Copies the parsed client data into the record.
int appendClientData(xmlNode* root, xmlDoc* parsed) {
  ForkSection section;
  // The third argument 1 makes a deep copy owned by the record's document; if linking fails, the
  // unlinked copy is freed here, since nothing else owns it.
  xmlNode* copy = xmlDocCopyNode(xmlDocGetRootElement(parsed), root->doc, 1);
  if (copy == nullptr || xmlAddChild(root, copy) == nullptr) {
    xmlFreeNode(copy);
    return KEST_E_SOAP_MEMORY;
  }
  return 0;
}

}  // namespace

int captureKvaRecord(KvaContext* ctx, const char* user, const char* clientData,
                     KvaRecordCapture* out, LogContext* log) {
  // Integer division keeps whole seconds: 5 250 000 µs gives 5.
  out->seconds = nowMicros() / 1000000;
  {
    // Copied under the lock because setComputerId3 may replace the value from another thread.
    MutexLock lock(ctx->computerId3Lock);
    out->computerId3 = ctx->computerId3.value_or(kMissing);
  }
  out->user = user != nullptr ? user : kMissing;
  out->location = currentLocation(ctx->hostLocation.get());
  // A null snapshot reports KEST_E_LOCATION_INVALID, otherwise its own status; the capture stops
  // before parsing client data and stays incomplete.
  if (out->location == nullptr || out->location->status != 0) {
    int rc = out->location != nullptr ? out->location->status
                                      : KEST_E_LOCATION_INVALID;
    writeLog(kLogExit, log, "%s: %d - no location", kUnit, __LINE__);
    return rc;
  }
  if (clientData != nullptr)
    return parseClientData(clientData, &out->clientData, log);
  return 0;
}

void addCapturedElement(KvaRecordCapture* capture, const char* name,
                        const char* value) {
  // at() throws std::out_of_range on a third element instead of writing past the two-slot array.
  KvaRecordCapture::Element& e = capture->elements.at(capture->elementCount);
  e.name = name;
  e.value = value != nullptr ? value : kMissing;
  ++capture->elementCount;
}

namespace {

// The product and customer as records carry them.
struct BuildIds {
  // Sixteen bytes hold any uint32 in decimal plus the terminator. The product is zero-padded to
  // five digits (42 gives "00042") and the customer is not; writing and checking both use this
  // text.
  char product[16];
  char customer[16];
  explicit BuildIds(const KvaSettings& s) {
    std::snprintf(product, sizeof product, "%05" PRIu32, s.endpoint.productId);
    std::snprintf(customer, sizeof customer, "%" PRIu32, s.endpoint.customerId);
  }
};

bool isNamed(const xmlNode* node, const char* name) {
  return xmlStrEqual(node->name, x(name));
}

// The text of a child element, which must hold nothing else.
bool holdsText(const xmlNode* element, const char* text) {
  // Exactly one text child: text split by an entity reference or CDATA section does not match.
  const xmlNode* child = element->children;
  return child != nullptr && child->next == nullptr &&
         child->type == XML_TEXT_NODE && xmlStrEqual(child->content, x(text));
}

}  // namespace

bool isOwnCachedRecord(const xmlNode* root, const KvaSettings& settings) {
  // The root must be an un-namespaced "vorlanserver" whose only attribute is an un-namespaced
  // "type" with one text node.
  if (root == nullptr || root->type != XML_ELEMENT_NODE ||
      !isNamed(root, "vorlanserver") || root->ns != nullptr)
    return false;
  const xmlAttr* type = root->properties;
  if (type == nullptr || type->next != nullptr || type->ns != nullptr ||
      !xmlStrEqual(type->name, x("type")) || type->children == nullptr ||
      type->children->next != nullptr)
    return false;
  // The type must be one of the six cached operations.
  bool known = false;
  for (const char* op :
       {kFeatureStart, kFeatureEnd, kException, kLogIn, kLogOut, kSystemInfo})
    known = known || xmlStrEqual(type->children->content, x(op));
  if (!known) return false;
  const BuildIds ids(settings);
  int transactions = 0, products = 0, customers = 0;
  for (const xmlNode* child = root->children; child != nullptr;
       child = child->next) {
    // White space between elements is allowed; any other text, comment or instruction rejects the
    // record.
    if (child->type == XML_TEXT_NODE && xmlIsBlankNode(child)) continue;
    if (child->type != XML_ELEMENT_NODE) return false;
    // Other element names pass unchecked; a repeated transactionid, productid or customerid makes
    // its count 2 and rejects the record.
    if (isNamed(child, "transactionid")) {
      ++transactions;
    } else if (isNamed(child, "productid")) {
      if (!holdsText(child, ids.product)) return false;
      ++products;
    } else if (isNamed(child, "customerid")) {
      if (!holdsText(child, ids.customer)) return false;
      ++customers;
    }
  }
  return transactions == 1 && products == 1 && customers == 1;
}

namespace {

// The 15 common children before "location", in their order, with their
// values: one list for both ways of writing a record.
class CommonChildren {
 public:
  static constexpr std::size_t kCount = 15;
  using Child = std::pair<const char*, const char*>;

  // children_ points into seconds_, ids_, the capture and the context, so the object cannot be
  // copied and must not outlive either.
  CommonChildren(const char* transaction, const KvaRecordCapture& capture,
                 const KvaContext& ctx)
      : ids_(ctx.settings) {
    // Twenty-four bytes fit any int64 in decimal, sign included.
    std::snprintf(seconds_, sizeof seconds_, "%" PRId64, capture.seconds);
    const KvaSettings& s = ctx.settings;
    // Both writers walk this array in order, which keeps the text and the tree identical.
    children_ = {{
        {"transactionid", transaction},
        {"computerid3", capture.computerId3.c_str()},
        {"kvaid", orMissing(ctx.kvaid)},
        {"clientdate", seconds_},
        {"virtualMachine", orMissing(ctx.machine.virtualMachine)},
        {"username", capture.user.c_str()},
        {"ClientHostname",
         s.clientHostname ? s.clientHostname->c_str() : kMissing},
        {"password", kMissing},
        {"productid", ids_.product},
        {"customerid", ids_.customer},
        {"computerid1", orMissing(ctx.machine.computerId1)},
        {"computerid2", orMissing(ctx.machine.computerId2)},
        {"computerid", orMissing(ctx.machine.computerId)},
        {"licensecode", kMissing},
        {"kestversion", kLibraryVersion},
    }};
  }
  CommonChildren(const CommonChildren&) = delete;
  CommonChildren& operator=(const CommonChildren&) = delete;

  const std::array<Child, kCount>& children() const { return children_; }

 private:
  char seconds_[24];
  BuildIds ids_;
  std::array<Child, kCount> children_;
};

// One child of the root holding text, on its own line.
void appendTextChild(std::string* out, std::string_view name,
                     std::string_view value) {
  *out += "  <";
  *out += name;
  *out += '>';
  appendXmlText(out, value);
  *out += "</";
  *out += name;
  *out += ">\n";
}

}  // namespace

int buildCapturedRecord(const char* transaction, const char* type,
                        const KvaRecordCapture& capture, KvaContext* ctx,
                        XmlDocPtr* out, LogContext* log) {
  // Cleared first, so a failure before the document is moved out leaves *out empty.
  out->reset();
  // One section for the whole build: it only computes.
  ForkSection section;
  // The smart pointer frees the document on every early return before the move.
  XmlDocPtr doc(xmlNewDoc(x("1.0")));
  xmlNode* root =
      doc ? xmlNewDocNode(doc.get(), nullptr, x("vorlanserver"), nullptr)
          : nullptr;
  if (root == nullptr) return logExit(log, KEST_E_SOAP_MEMORY, kUnit, __LINE__);
  xmlDocSetRootElement(doc.get(), root);
  const CommonChildren common(transaction, capture, *ctx);
  if (xmlSetProp(root, x("type"), x(type)) == nullptr)
    return logExit(log, KEST_E_SOAP_MEMORY, kUnit, __LINE__);
  for (const auto& [name, value] : common.children()) {
    if (!appendText(root, name, value))
      return logExit(log, KEST_E_SOAP_MEMORY, kUnit, __LINE__);
  }
  *out = std::move(doc);
  // From here *out owns the document and root still points into it, so later failures leave the
  // partly built record in *out.
  if (int rc =
          appendLocationCopy(root, "location", capture.location.get(), log);
      rc != 0)
    return logExit(log, rc, kUnit, __LINE__);
  if (capture.clientData != nullptr) {
    if (int rc = appendClientData(root, capture.clientData.get()); rc != 0)
      return logExit(log, rc, kUnit, __LINE__);
  }
  // Event elements come last, after location and client data, in the order they were added.
  for (std::size_t i = 0; i < capture.elementCount; ++i) {
    const KvaRecordCapture::Element& e = capture.elements[i];
    if (!appendText(root, e.name, e.value.c_str()))
      return logExit(log, KEST_E_MEMORY, kUnit, __LINE__);
  }
  return 0;
}

// The text xmlToText writes for the document buildCapturedRecord builds,
// written at once: the tree and its walk cost several times the text. The
// root holds elements only, so that every child is one indented line (or
// lines, for the location and client data, which only this function writes
// from their trees).
bool writeCapturedRecord(const char* transaction, const char* type,
                         const KvaRecordCapture& capture, const KvaContext& ctx,
                         std::string* out) {
  out->clear();
  const LocationSnapshot* location = capture.location.get();
  // Without a usable location text the caller must build the record as a tree instead.
  if (location == nullptr || location->status != 0 ||
      location->recordText.empty())
    return false;
  const CommonChildren common(transaction, capture, ctx);
  // A record without client data, its location included, is some 1 KB.
  out->reserve(1024 + location->recordText.size());
  *out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<vorlanserver type=\"";
  // The type is written as attribute text, as xmlSetProp stores it in the tree.
  appendXmlAttribute(out, type);
  *out += "\">\n";
  for (const auto& [name, value] : common.children())
    appendTextChild(out, name, value);
  *out += "  ";
  *out += location->recordText;
  *out += '\n';
  if (capture.clientData != nullptr) {
    *out += "  ";
    // False when the client data holds something this writer cannot reproduce; the caller then
    // builds a tree.
    if (!appendSimpleXmlElement(
            out, xmlDocGetRootElement(capture.clientData.get()), 1))
      return false;
    *out += '\n';
  }
  // Same position and order as in buildCapturedRecord.
  for (std::size_t i = 0; i < capture.elementCount; ++i)
    appendTextChild(out, capture.elements[i].name, capture.elements[i].value);
  *out += "</vorlanserver>\n";
  return true;
}

int buildKvaRecord(const char* transaction, XmlDocPtr* out, const char* type,
                   const char* user, const char* clientData, KvaContext* ctx,
                   LogContext* log) {
  out->reset();
  logEntry(log, kUnit, __LINE__);
  // Capture and build run back to back on this thread, with no event elements added.
  KvaRecordCapture capture;
  if (int rc = captureKvaRecord(ctx, user, clientData, &capture, log); rc != 0)
    return logExit(log, rc, kUnit, __LINE__);
  return logExit(log,
                 buildCapturedRecord(transaction, type, capture, ctx, out, log),
                 kUnit, __LINE__);
}

int addRecordChild(xmlDoc* record, const char* name, const char* value,
                   LogContext* log) {
  // A null record and a record without a root both give KEST_E_PARAMS_XML.
  xmlNode* root = record != nullptr ? xmlDocGetRootElement(record) : nullptr;
  if (root == nullptr) {
    writeLog(kLogExit, log, "%s: %d", kUnit, __LINE__);
    return KEST_E_PARAMS_XML;
  }
  if (!appendText(root, name, value)) {
    writeLog(kLogExit, log, "%s: %d", kUnit, __LINE__);
    return KEST_E_MEMORY;
  }
  return 0;
}

}  // namespace vorlan
