/*
 * Judges an incoming SOAP 1.2 request against what the client library sends, and collects every
 * deviation as an English sentence in Examined::problems instead of stopping at the first. It
 * deciphers the record carried in XMLData, reads that record into RecordFields with a digest as
 * its identity, and builds the enciphered replies and the SOAP faults sent back. examineRequest
 * runs first and fills in the operation, the library's ids and the deciphered record, which
 * readRecord then checks against. Both parse through a hardened parser kept per thread. Request
 * text enters sentences only through escaped, so every sentence stays ASCII and bounded.
 */
#include "service/protocol.h"

#include <libxml/tree.h>
// After tree.h, which defines the xmlChar it uses.
#include <libxml/dict.h>
#include <openssl/evp.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "runtime/binhex.h"
#include "runtime/helpers.h"
#include "runtime/logging.h"
#include "runtime/payloadCipher.h"
#include "soap/kestsoap.h"
#include "soap/operations.h"
#include "xml/xmlHelpers.h"

namespace vorlan::service {
namespace {

// The SOAP 1.2 envelope namespace. The request's Envelope, Header and Body must be in it, and the
// replies declare it.
constexpr std::string_view kSoapNamespace =
    "http://www.w3.org/2003/05/soap-envelope";
// A libraryID accepted as it is, with no customer or product to read from it.
constexpr std::string_view kNoLibraryId = "KESTNA";
// What RecordReader::text and childText return for an element that is missing.
constexpr std::string_view kMissing = "KESTNA";
// Two hex characters per salt digit. The salt's hex closes XMLData and is checked before
// deciphering.
constexpr std::size_t kSaltHexChars = 2 * kSaltDigits;

// The most names a thread's parser keeps from earlier documents: its
// context's dictionary holds every name it has read, so that requests
// with ever new names would grow it without bound.
constexpr int kMaxParserNames = 4096;

// What the library sends as User-Agent and libraryInformation.
const std::string& clientInfo() {
  // Built once, at first use, and compared byte for byte with User-Agent and libraryInformation.
  static const std::string info =
      std::string("KestavornKVA/") + kLibraryVersion;
  return info;
}

// A null name or namespace becomes an empty view, so comparisons with it are simply unequal.
std::string_view view(const xmlChar* s) {
  return s != nullptr ? std::string_view(reinterpret_cast<const char*>(s))
                      : std::string_view();
}

// Parses with the library's hardened settings through this thread's
// parser, made anew once its dictionary has grown large. Null when the
// text is not well-formed or is refused; *error then says why.
XmlDocPtr parseHardened(std::string_view text, std::string* error) {
  // One parser per thread, so no locking is needed. It is made lazily and made anew after a reset.
  thread_local std::optional<XmlParser> parser;
  if (!parser) parser.emplace();
  XmlDocPtr doc;
  if (parser->parse(text.data(), text.size(), &doc, nullptr) != 0) {
    if (error != nullptr) *error = parser->lastError();
    doc.reset();
  }
  // The size is read after parsing, so this document is still parsed with the old parser; only
  // later documents get a fresh dictionary.
  if (doc != nullptr && doc->dict != nullptr &&
      xmlDictSize(doc->dict) > kMaxParserNames)
    parser.reset();  // the document keeps its own reference to the names
  return doc;
}

// A text from the request as a problem's sentence tells it: printable
// ASCII as it is, any other byte as \xHH, at most 80 bytes of it. The
// sentences stay ASCII whatever a request holds.
std::string escaped(std::string_view text) {
  // The backslash is escaped as well, so that a \xHH in a sentence always stands for one byte.
  // Example: "a\nb" gives "a\x0ab". Text over 80 bytes is cut and gets "..." appended.
  constexpr std::size_t kMost = 80;
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < kMost; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (text.size() > kMost) out += "...";
  return out;
}

// The same in quotes.
std::string quoted(std::string_view text) {
  return "'" + escaped(text) + "'";
}

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Example: "  ab \n" gives "ab". Blank or empty text gives an empty view.
std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

bool isDecimal(std::string_view text) {
  return !text.empty() &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool isLowerHex(std::string_view text) {
  return !text.empty() &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A decimal number of digits only, at most `most`.
template <class Number>
std::optional<Number> decimal(std::string_view text, Number most) {
  // isDecimal first turns away signs, spaces and empty text. from_chars then turns away values too
  // big for Number, and `most` turns away the rest. Example: "00042" gives 42, and "100000" with
  // most 99999 gives none.
  if (!isDecimal(text)) return std::nullopt;
  Number value{};
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > most)
    return std::nullopt;
  return value;
}

bool isValidUtf8(std::string_view text) {
  // NUL is turned away first because the copy is read only up to its terminator, which would hide
  // any bytes after an embedded NUL.
  if (text.find('\0') != std::string_view::npos) return false;
  // utf8Check reads up to a terminator.
  thread_local std::string scratch;
  scratch.assign(text);
  return utf8Check(scratch.c_str(), nullptr) == 0;
}

bool inNamespace(const xmlNode* node, std::string_view ns) {
  return node->ns != nullptr && view(node->ns->href) == ns;
}

bool isNamed(const xmlNode* node, std::string_view name, std::string_view ns) {
  return node->type == XML_ELEMENT_NODE && view(node->name) == name &&
         inNamespace(node, ns);
}

// An element's name as a sentence tells it: the local name, with its
// namespace when that is not the service's.
std::string described(const xmlNode* node) {
  // Example: an element Foo without a namespace is told as "Foo (namespace none)".
  std::string out = escaped(view(node->name));
  if (!inNamespace(node, kServiceNamespace)) {
    out += " (namespace ";
    out += node->ns != nullptr ? escaped(view(node->ns->href)) : "none";
    out += ')';
  }
  return out;
}

// The element children of `parent`, in order, and whether anything else
// than blank text stands between them.
struct Children {
  // `other` is set by non-blank text, by any CDATA section (even a blank one), and by comments,
  // processing instructions and any other non-element node.
  std::vector<const xmlNode*> elements;
  bool other = false;
  std::size_t cdata = 0;  // CDATA sections among them
};

Children childrenOf(const xmlNode* parent) {
  Children out;
  for (const xmlNode* c = parent->children; c != nullptr; c = c->next) {
    switch (c->type) {
      case XML_ELEMENT_NODE:
        out.elements.push_back(c);
        break;
      case XML_TEXT_NODE:
        if (!isBlank(view(c->content))) out.other = true;
        break;
      case XML_CDATA_SECTION_NODE:
        ++out.cdata;
        out.other = true;
        break;
      default:
        out.other = true;
    }
  }
  return out;
}

// The text and CDATA children of an element, joined.
std::string textOf(const xmlNode* element) {
  // Only direct children are read; the text of nested elements is left out.
  std::string out;
  for (const xmlNode* c = element->children; c != nullptr; c = c->next)
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE)
      out += view(c->content);
  return out;
}

bool holdsElements(const xmlNode* element) {
  for (const xmlNode* c = element->children; c != nullptr; c = c->next)
    if (c->type == XML_ELEMENT_NODE) return true;
  return false;
}

// Checks that `parent` holds exactly the service's elements `expected`, in
// order, and nothing else but blank text. The children it holds.
Children checkChildren(const xmlNode* parent,
                       std::initializer_list<std::string_view> expected,
                       std::string_view ns, std::string_view where,
                       std::vector<std::string>* problems) {
  // The count is compared first, then each name in turn. A mismatch gives one sentence listing
  // what was found and what was expected, such as "the Envelope holds Body, expected Header,
  // Body". The children are returned even then, so callers can still find and check the ones
  // present.
  Children children = childrenOf(parent);
  bool same = children.elements.size() == expected.size();
  std::size_t i = 0;
  for (std::string_view name : expected) {
    if (!same) break;
    same = isNamed(children.elements[i++], name, ns);
  }
  if (!same) {
    std::string sentence = std::string(where) + " holds ";
    if (children.elements.empty()) sentence += "nothing";
    for (std::size_t k = 0; k < children.elements.size(); ++k) {
      if (k > 0) sentence += ", ";
      sentence += described(children.elements[k]);
    }
    sentence += ", expected ";
    bool first = true;
    for (std::string_view name : expected) {
      if (!first) sentence += ", ";
      first = false;
      sentence += name;
      if (ns != kServiceNamespace) {
        sentence += " (namespace ";
        sentence += ns;
        sentence += ')';
      }
    }
    problems->push_back(std::move(sentence));
  }
  if (children.other)
    problems->push_back(std::string(where) +
                        " holds text besides its elements");
  return children;
}

// The first element of that name, or null. An absent element was already reported by
// checkChildren.
const xmlNode* findChild(const Children& children, std::string_view name,
                         std::string_view ns) {
  for (const xmlNode* e : children.elements)
    if (isNamed(e, name, ns)) return e;
  return nullptr;
}

// Reads `<?xml version="1.x" encoding="..." standalone="..."?>` at the
// start of `text`: whether it is there, and the encoding it names.
bool readDeclaration(std::string_view text, std::string_view* encoding) {
  *encoding = {};
  // The pseudo-attributes are read in the fixed order version, encoding, standalone, and only
  // version is required. Example: `<?xml version="1.0" encoding="utf-8"?>` gives true with
  // encoding "utf-8". Without an encoding, *encoding stays empty.
  constexpr std::string_view kOpen = "<?xml";
  if (text.substr(0, kOpen.size()) != kOpen) return false;
  std::size_t at = kOpen.size();
  auto spaces = [&] {
    const std::size_t start = at;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' ||
                                text[at] == '\r' || text[at] == '\n'))
      ++at;
    return at > start;
  };
  // One pseudo-attribute `name = "value"`, when it comes next.
  auto attribute = [&](std::string_view name, std::string_view* value) -> bool {
    // On any failure `at` goes back to where the attribute began, so the next optional attribute
    // can be tried at the same place. At least one space must come before the name.
    const std::size_t start = at;
    if (!spaces() || text.substr(at, name.size()) != name) {
      at = start;
      return false;
    }
    at += name.size();
    spaces();
    if (at >= text.size() || text[at] != '=') return at = start, false;
    ++at;
    spaces();
    if (at >= text.size() || (text[at] != '"' && text[at] != '\''))
      return at = start, false;
    const char quote = text[at++];
    const std::size_t end = text.find(quote, at);
    if (end == std::string_view::npos) return at = start, false;
    *value = text.substr(at, end - at);
    at = end + 1;
    return true;
  };
  std::string_view version, standalone;
  if (!attribute("version", &version) || version.size() != 3 ||
      version.substr(0, 2) != "1." || version[2] < '0' || version[2] > '9')
    return false;
  attribute("encoding", encoding);
  if (attribute("standalone", &standalone) && standalone != "yes" &&
      standalone != "no")
    return false;
  spaces();
  return text.substr(at, 2) == "?>";
}

// ASCII letters only. Other bytes must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The operation named by the first `action="NAMESPACE/OPERATION"` of a
// Content-Type, or none.
std::optional<std::string_view> actionOf(std::string_view contentType) {
  // Every occurrence of "action" is tried in turn. One counts only when followed by `="`, the
  // service namespace and "/", and the name runs to the next quote. Example:
  // action="NAMESPACE/FeatureStart" gives "FeatureStart".
  const std::string_view ns = kServiceNamespace;
  for (std::size_t at = contentType.find("action");
       at != std::string_view::npos; at = contentType.find("action", at + 1)) {
    std::size_t i = at + 6;
    auto skip = [&] {
      while (i < contentType.size() &&
             (contentType[i] == ' ' || contentType[i] == '\t'))
        ++i;
    };
    skip();
    if (i >= contentType.size() || contentType[i] != '=') continue;
    ++i;
    skip();
    if (i >= contentType.size() || contentType[i] != '"') continue;
    ++i;
    if (contentType.substr(i, ns.size()) != ns ||
        contentType.substr(i + ns.size(), 1) != "/")
      continue;
    i += ns.size() + 1;
    const std::size_t end = contentType.find('"', i);
    if (end == std::string_view::npos) continue;
    return contentType.substr(i, end - i);
  }
  return std::nullopt;
}

// The exact Content-Type the library sends; examineHead compares against it byte for byte.
std::string contentTypeOf(std::string_view operation) {
  std::string out = "application/soap+xml; charset=utf-8; action=\"";
  out += kServiceNamespace;
  out += '/';
  out += operation;
  out += '"';
  return out;
}

void examineHead(const RequestHead& head, std::string_view operation,
                 std::vector<std::string>* problems) {
  // A head without a header lookup is read as having no headers at all.
  auto header = [&](std::string_view name) -> std::optional<std::string_view> {
    return head.header ? head.header(name) : std::nullopt;
  };
  // A Via or X-Forwarded-For header marks the request as proxied. That allows HTTP/1.0 and lets
  // the Connection header pass unchecked.
  const bool proxied =
      header("Via").has_value() || header("X-Forwarded-For").has_value();
  if (head.method != "POST")
    problems->push_back("the method is " + quoted(head.method) +
                        ", expected POST");
  if (!proxied) {
    if (head.version != "HTTP/1.1")
      problems->push_back("the HTTP version is " + quoted(head.version) +
                          ", expected HTTP/1.1");
  } else if (head.version != "HTTP/1.0" && head.version != "HTTP/1.1") {
    problems->push_back("the HTTP version is " + quoted(head.version) +
                        " through a proxy, expected HTTP/1.0 or HTTP/1.1");
  }
  const std::optional<std::string_view> agent = header("User-Agent");
  if (!agent) {
    problems->push_back("no User-Agent header");
  } else if (*agent != clientInfo()) {
    problems->push_back("User-Agent is " + quoted(*agent) + ", expected " +
                        quoted(clientInfo()));
  }
  // A client that keeps its connections sends none; through a proxy, the
  // proxy's own choice arrives.
  if (const std::optional<std::string_view> connection = header("Connection");
      connection && !proxied && *connection != "close")
    problems->push_back("Connection is " + quoted(*connection) +
                        ", expected 'close' or none");
  // Host is required only of HTTP/1.1 requests.
  if (head.version == "HTTP/1.1" && !header("Host"))
    problems->push_back("no Host header");
  if (const std::optional<std::string_view> expect = header("Expect"))
    problems->push_back("an Expect header is present (" + quoted(*expect) +
                        ")");
  const std::optional<std::string_view> contentType = header("Content-Type");
  if (!contentType) {
    problems->push_back("no Content-Type header");
    return;
  }
  const std::optional<std::string_view> action = actionOf(*contentType);
  if (!action)
    problems->push_back("Content-Type " + quoted(*contentType) +
                        " carries no action of the service");
  // The expected value is built from the action when there is one, otherwise from the body's
  // operation, otherwise from a placeholder, so the sentence still shows the required form.
  const std::string expected =
      contentTypeOf(action               ? *action
                    : !operation.empty() ? operation
                                         : "OPERATION");
  if (*contentType != expected)
    problems->push_back("Content-Type is " + quoted(*contentType) +
                        ", expected " + quoted(expected));
  if (action && !operation.empty() && *action != operation)
    problems->push_back("the action names " + quoted(*action) +
                        " but the body holds " + quoted(operation));
}

// Checks XMLData's shape and the form of its hex. Only when everything passes is the deciphered
// text stored in out->record, so an empty record means nothing deciphered.
void examineXmlData(const xmlNode* xmlData, std::string_view body,
                    Examined* out) {
  std::vector<std::string>* problems = &out->problems;
  const Children children = childrenOf(xmlData);
  if (!children.elements.empty()) {
    problems->push_back("XMLData holds elements");
    return;
  }
  // The library sends one CDATA section; plain text reads the same.
  std::string text;
  bool textBesides = false;
  for (const xmlNode* c = xmlData->children; c != nullptr; c = c->next) {
    if (c->type == XML_TEXT_NODE && !isBlank(view(c->content)))
      textBesides = true;
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE)
      text += view(c->content);
  }
  // libxml2 joins adjacent CDATA sections into one node: they are counted
  // in the text, where the library writes its one section.
  std::size_t sections = 0;
  // The count runs over the whole body, inside XMLData or not.
  for (std::size_t at = body.find("<![CDATA["); at != std::string_view::npos;
       at = body.find("<![CDATA[", at + 9))
    ++sections;
  if (sections > 1)
    problems->push_back("the request holds " + std::to_string(sections) +
                        " CDATA sections, expected one in XMLData");
  else if (children.cdata > 0 && textBesides)
    problems->push_back("XMLData holds text besides its CDATA section");
  const std::string_view data = trimmed(text);
  if (data.empty()) {
    problems->push_back("XMLData is empty");
    return;
  }
  bool fine = true;
  if (!isLowerHex(data)) {
    problems->push_back("XMLData is not lower-case hex");
    fine = false;
  }
  if (data.size() % 2 != 0) {
    problems->push_back("XMLData has an odd number of hex characters");
    fine = false;
  }
  if (!fine) return;
  // The salt's hex takes the last kSaltHexChars characters, so at least one more byte must come
  // before it for anything to decipher.
  if (data.size() <= kSaltHexChars) {
    problems->push_back("XMLData does not decipher (36 characters or fewer)");
    return;
  }
  const std::string_view saltHex = data.substr(data.size() - kSaltHexChars);
  for (std::size_t i = 0; i < saltHex.size(); i += 2) {
    // Each pair the hex of an ASCII digit: "30" to "39".
    if (saltHex[i] != '3' || saltHex[i + 1] < '0' || saltHex[i + 1] > '9') {
      problems->push_back("the salt of XMLData is not 18 decimal digits");
      return;
    }
  }
  std::string plain;
  if (payloadDecipher(data, &plain) != 0) {
    problems->push_back("XMLData does not decipher");
    return;
  }
  if (!isValidUtf8(plain)) {
    problems->push_back("the deciphered record is not valid UTF-8");
    return;
  }
  out->record = std::move(plain);
}

// Checks the parameter block: its namespace declaration, its three children in order, and each
// child's value. Customer and product ids are set only when libraryID decodes.
void examineParms(const xmlNode* parms, Examined* out) {
  std::vector<std::string>* problems = &out->problems;
  const std::string_view ns = kServiceNamespace;
  bool defaultNamespace = false;
  // Only the element's own declarations are scanned, so a default namespace declared on an
  // ancestor does not count.
  if (parms->ns != nullptr && parms->ns->prefix == nullptr)
    for (const xmlNs* d = parms->nsDef; d != nullptr; d = d->next)
      if (d->prefix == nullptr && view(d->href) == ns) defaultNamespace = true;
  if (!defaultNamespace)
    problems->push_back(
        "SOAPKestParms is not unprefixed with the service namespace as its "
        "default namespace");
  const Children children = checkChildren(
      parms, {"libraryInformation", "libraryID", "headerInformation"}, ns,
      "SOAPKestParms", problems);
  // None when the element is absent; checkChildren has already reported that. Text is still
  // returned when the element holds elements, with that reported too.
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    const xmlNode* e = findChild(children, name, ns);
    if (e == nullptr) return std::nullopt;
    if (holdsElements(e))
      problems->push_back(std::string(name) + " holds elements");
    return textOf(e);
  };
  if (const std::optional<std::string> info = value("libraryInformation");
      info && *info != clientInfo())
    problems->push_back("libraryInformation is " + quoted(*info) +
                        ", expected " + quoted(clientInfo()));
  if (std::optional<std::string> id = value("libraryID")) {
    std::uint32_t customer = 0, product = 0;
    // This value is accepted and gives no ids. Any other value must be 20 lower-case hex
    // characters that readLibraryId decodes. The libraryID is kept in out->libraryId whichever
    // case applies.
    if (*id == kNoLibraryId) {
    } else if (id->size() != 20 || !isLowerHex(*id)) {
      problems->push_back("libraryID " + quoted(*id) +
                          " is neither 20 lower-case hex characters nor "
                          "KESTNA");
    } else if (readLibraryId(*id, &customer, &product) != 0) {
      problems->push_back("libraryID " + quoted(*id) +
                          " does not decode to customer and product");
    } else {
      out->customerId = customer;
      out->productId = product;
    }
    out->libraryId = std::move(*id);
  }
  if (const std::optional<std::string> number = value("headerInformation");
      number && !isDecimal(*number))
    problems->push_back("headerInformation " + quoted(*number) +
                        " is not a decimal number");
}

// Checks run from the raw bytes up to the operation. Emptiness and size end the examination at
// once. Invalid UTF-8, a byte order mark or a bad declaration are reported but parsing still goes
// on, so that later problems are also listed.
void examineEnvelope(std::string_view body, Examined* out) {
  std::vector<std::string>* problems = &out->problems;
  if (body.empty()) {
    problems->push_back("the request body is empty");
    return;
  }
  if (body.size() > kMaxBodyBytes) {
    problems->push_back("the request body is larger than " +
                        std::to_string(kMaxBodyBytes) + " bytes");
    return;
  }
  if (!isValidUtf8(body))
    problems->push_back("the request body is not valid UTF-8");
  std::string_view text = body;
  // The mark is skipped only for the declaration check; the parser still reads the whole body.
  if (text.substr(0, 3) == "\xef\xbb\xbf") {
    problems->push_back("the request body starts with a byte order mark");
    text.remove_prefix(3);
  }
  std::string_view encoding;
  if (!readDeclaration(text, &encoding))
    problems->push_back(
        "the request body does not start with an XML declaration");
  else if (!equalsIgnoringCase(encoding, "UTF-8"))
    problems->push_back("the XML declaration names encoding " +
                        quoted(encoding) + ", expected UTF-8");

  std::string error;
  XmlDocPtr doc = parseHardened(body, &error);
  if (doc == nullptr) {
    // A failed parse of a body that contains <!DOCTYPE is reported as carrying a document type
    // declaration instead of as malformed XML.
    if (body.find("<!DOCTYPE") != std::string_view::npos)
      problems->push_back("the request carries a document type declaration");
    else
      problems->push_back("the request body is not well-formed XML" +
                          (error.empty() ? "" : ": " + quoted(error)));
    return;
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  // Depth is checked before any walk of the tree.
  if (elementDepth(root) > kMaxDepth) {
    problems->push_back("the request body nests elements deeper than " +
                        std::to_string(kMaxDepth));
    return;
  }
  if (!isNamed(root, "Envelope", kSoapNamespace)) {
    problems->push_back("the root element is " + described(root) +
                        ", expected a SOAP 1.2 Envelope");
    return;
  }
  const Children envelope = checkChildren(
      root, {"Header", "Body"}, kSoapNamespace, "the Envelope", problems);
  const std::string_view ns = kServiceNamespace;
  // The Header is examined only when present; its absence was reported by checkChildren.
  if (const xmlNode* header = findChild(envelope, "Header", kSoapNamespace)) {
    const Children parms =
        checkChildren(header, {"SOAPKestParms"}, ns, "the Header", problems);
    if (const xmlNode* p = findChild(parms, "SOAPKestParms", ns))
      examineParms(p, out);
  }
  const xmlNode* soapBody = findChild(envelope, "Body", kSoapNamespace);
  if (soapBody == nullptr) return;
  const Children ops = childrenOf(soapBody);
  if (ops.elements.size() != 1)
    problems->push_back("the Body holds " +
                        std::to_string(ops.elements.size()) +
                        " elements, expected one operation");
  if (ops.other)
    problems->push_back("the Body holds text besides its elements");
  // The operation is taken from the first element even when the Body holds more, so the head
  // checks and readRecord still have a name to compare.
  if (ops.elements.empty()) return;
  const xmlNode* op = ops.elements.front();
  out->operation = view(op->name);
  if (!inNamespace(op, ns))
    problems->push_back(
        "the operation " + quoted(out->operation) + " is in namespace " +
        (op->ns != nullptr ? quoted(view(op->ns->href)) : std::string("none")) +
        ", expected " + std::string(ns));
  // GetLocation carries no XMLData, so its checks end here and out->record stays empty.
  if (out->operation == kGetLocation) {
    const Children inside = childrenOf(op);
    if (!inside.elements.empty() || inside.other)
      problems->push_back("GetLocation is not empty");
    return;
  }
  // An operation outside the library's set still goes on to the XMLData checks, so every problem
  // of the request is listed.
  if (!carriesRecord(out->operation))
    problems->push_back("the operation " + quoted(out->operation) +
                        " is none the library sends");
  const Children data =
      checkChildren(op, {"XMLData"}, ns, out->operation, problems);
  if (const xmlNode* xmlData = findChild(data, "XMLData", ns))
    examineXmlData(xmlData, body, out);
}

}  // namespace

// The envelope is examined first, because examineHead compares the Content-Type's action with the
// operation found in the body.
void examineRequest(const RequestHead& head, std::string_view body,
                    Examined* out) {
  *out = Examined();
  examineEnvelope(body, out);
  examineHead(head, out->operation, &out->problems);
}

// ---------------------------------------------------------------------------
// The record

namespace {

// Reads the root's children in the order the library writes them: each
// expected name takes the next element when that is the one, else it is
// missing (or out of order) and the element waits for a later name.
class RecordReader {
 public:
  // Holds a reference to children.elements, so the Children it is given must outlive the reader;
  // readRecord keeps them in a local that lasts for the whole read.
  RecordReader(const Children& children, std::vector<std::string>* problems)
      : elements_(children.elements), problems_(problems) {}

  // The next element when it is `name`, else null.
  const xmlNode* take(std::string_view name) {
    // A mismatch leaves the position where it is, so the same element can still be taken by a
    // later name. Only elements without a namespace match.
    if (next_ < elements_.size() && isPlain(elements_[next_], name))
      return elements_[next_++];
    return nullptr;
  }

  // The next element, which must be `name`.
  const xmlNode* expect(std::string_view name) {
    if (const xmlNode* e = take(name)) return e;
    // Example: when transactionid is missing and kvaid stands first, the sentence reads "the
    // record lacks transactionid where it holds kvaid".
    std::string sentence = "the record lacks " + std::string(name);
    if (next_ < elements_.size())
      sentence +=
          " where it holds " + std::string(view(elements_[next_]->name));
    problems_->push_back(std::move(sentence));
    return nullptr;
  }

  // The text of the next element, which must be `name` and hold text
  // only; "KESTNA" when it is missing.
  std::string text(std::string_view name) {
    const xmlNode* e = expect(name);
    if (e == nullptr) return std::string(kMissing);
    if (holdsElements(e))
      problems_->push_back("the record's " + std::string(name) +
                           " holds elements, expected text");
    return textOf(e);
  }

  // Any element not taken by then is reported, one sentence each.
  void finish() {
    for (; next_ < elements_.size(); ++next_)
      problems_->push_back("the record holds " +
                           std::string(view(elements_[next_]->name)) +
                           " where none is expected");
  }

 private:
  static bool isPlain(const xmlNode* e, std::string_view name) {
    return e->ns == nullptr && view(e->name) == name;
  }

  const std::vector<const xmlNode*>& elements_;
  std::size_t next_ = 0;
  std::vector<std::string>* problems_;
};

// The record's content as its identity reads it, in document order: each
// element's name, attributes and content, and text that is not blank; the
// root's "cacheloc" left out. Every part carries its length, so that no two
// contents read alike.
void appendCanonical(const xmlNode* element, std::string* out) {
  // Each part is its kind letter, the text's length in decimal, ':' and the text: an element "ab"
  // gives "E2:ab". The length prefix keeps "E1:a" followed by "T1:b" apart from "E2:ab". '/'
  // closes each element.
  auto part = [out](char kind, std::string_view text) {
    out->push_back(kind);
    out->append(std::to_string(text.size()));
    out->push_back(':');
    out->append(text);
  };
  part('E', view(element->name));
  for (const xmlAttr* a = element->properties; a != nullptr; a = a->next) {
    part('A', view(a->name));
    std::string value;
    for (const xmlNode* t = a->children; t != nullptr; t = t->next)
      if (t->content != nullptr) value += view(t->content);
    part('V', value);
  }
  // cacheloc is left out only among the root's children. readRecord reads its presence into
  // `cached`, so a record with or without cacheloc gets the same identity.
  const bool root = element->parent != nullptr &&
                    element->parent->type == XML_DOCUMENT_NODE;
  for (const xmlNode* n = element->children; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE) {
      if (root && view(n->name) == "cacheloc") continue;
      appendCanonical(n, out);
    } else if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) &&
               n->content != nullptr && !isBlank(view(n->content))) {
      part('T', view(n->content));
    }
  }
  out->push_back('/');
}

// The digest is made with cipherDigest() over the canonical text and returned as hex. It is empty
// when no digest is available or digesting fails, which readRecord reports.
std::string identityOf(const xmlNode* root) {
  std::string canonical;
  appendCanonical(root, &canonical);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (cipherDigest() == nullptr ||
      EVP_Digest(canonical.data(), canonical.size(), digest, &length,
                 cipherDigest(), nullptr) != 1)
    return "";
  std::string hex;
  appendHex(std::string_view(reinterpret_cast<char*>(digest), length), &hex);
  return hex;
}

// The text of the first child element `name` of `parent`, "KESTNA" when
// there is none.
std::string childText(const xmlNode* parent, std::string_view name) {
  // A null parent, such as a missing location or KVASysInfo, gives the missing value. Only the
  // first matching child without a namespace is read.
  if (parent != nullptr)
    for (const xmlNode* c = parent->children; c != nullptr; c = c->next)
      if (c->type == XML_ELEMENT_NODE && c->ns == nullptr &&
          view(c->name) == name)
        return textOf(c);
  return std::string(kMissing);
}

// The type attribute without a namespace. An empty value gives an empty view. A value made of
// several nodes, or of a node that is not text, gives none and is reported as no type.
std::optional<std::string_view> typeOf(const xmlNode* root) {
  for (const xmlAttr* a = root->properties; a != nullptr; a = a->next)
    if (a->ns == nullptr && view(a->name) == "type") {
      if (a->children == nullptr) return std::string_view();
      if (a->children->next == nullptr && a->children->type == XML_TEXT_NODE)
        return view(a->children->content);
      return std::nullopt;
    }
  return std::nullopt;
}

void readIds(RecordReader* reader, const Examined& request, RecordFields* out,
             std::vector<std::string>* problems) {
  // Read in the record's order, productid first. Each id must be a decimal of at most 99999 and
  // must agree with the libraryID when that decoded. Example: libraryID gives product 12 and the
  // record says 13: the field is set to 13 and the disagreement is reported.
  const struct {
    const char* name;
    std::uint32_t* field;
    const std::optional<std::uint32_t>& fromLibraryId;
  } ids[] = {{"productid", &out->productId, request.productId},
             {"customerid", &out->customerId, request.customerId}};
  for (const auto& [name, field, fromLibraryId] : ids) {
    const std::string text = reader->text(name);
    const std::optional<std::uint32_t> value =
        decimal<std::uint32_t>(text, 99999);
    if (!value) {
      problems->push_back(std::string("the record's ") + name + " " +
                          quoted(text) +
                          " is not a decimal number up to 99999");
      continue;
    }
    *field = *value;
    if (fromLibraryId && *fromLibraryId != *value)
      problems->push_back(std::string("the record's ") + name + " " +
                          std::to_string(*value) + " is not the libraryID's " +
                          std::to_string(*fromLibraryId));
  }
}

}  // namespace

// The reader calls below follow the order in which the library writes the record's elements;
// moving one makes every element after it report as missing. Elements read and thrown away, such
// as password, are still needed to keep that order. The text is stored even when it does not
// parse.
void readRecord(std::string_view text, std::string_view operation,
                const Examined& request, RecordFields* out,
                std::vector<std::string>* problems) {
  *out = RecordFields();
  out->text = text;
  std::string error;
  XmlDocPtr doc = text.empty() ? nullptr : parseHardened(text, &error);
  if (doc == nullptr) {
    problems->push_back("the record is not well-formed XML" +
                        (error.empty() ? "" : ": " + quoted(error)));
    return;
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root->ns != nullptr || view(root->name) != "vorlanserver") {
    problems->push_back("the record's root is " + described(root) +
                        ", expected vorlanserver");
    return;
  }
  if (const std::optional<std::string_view> type = typeOf(root)) {
    out->type = *type;
    if (*type != operation)
      problems->push_back("the record's type is " + quoted(*type) +
                          ", expected " + quoted(operation));
  } else {
    problems->push_back("the record has no type");
  }
  out->identity = identityOf(root);
  if (out->identity.empty())
    problems->push_back("the service cannot digest the record");
  const Children children = childrenOf(root);
  if (children.other)
    problems->push_back("the record holds text besides its elements");
  RecordReader reader(children, problems);

  out->transactionId = reader.text("transactionid");
  {
    // The expected form is a uint32, '_' and a uint64, such as "42_123456", which gives
    // transactionNumber 42. Without '_', the whole text is read as the number, and the failed '_'
    // check rejects it.
    const std::string_view id = out->transactionId;
    const std::size_t bar = id.find('_');
    const std::optional<std::uint32_t> number = decimal<std::uint32_t>(
        id.substr(0, bar), std::numeric_limits<std::uint32_t>::max());
    const bool fine =
        number && bar != std::string_view::npos &&
        decimal<std::uint64_t>(id.substr(bar + 1),
                               std::numeric_limits<std::uint64_t>::max());
    if (fine)
      out->transactionNumber = *number;
    else
      problems->push_back("the record's transactionid " + quoted(id) +
                          " is not a number, '_' and a time in microseconds");
  }
  out->computerId3 = reader.text("computerid3");
  out->kvaid = reader.text("kvaid");
  // kvaid must be exactly 32 lower-case hex characters; the field is kept even when it is not.
  if (out->kvaid.size() != 32 || !isLowerHex(out->kvaid))
    problems->push_back("the record's kvaid " + quoted(out->kvaid) +
                        " is not 32 lower-case hex digits");
  {
    const std::string date = reader.text("clientdate");
    if (const std::optional<std::int64_t> seconds = decimal<std::int64_t>(
            date, std::numeric_limits<std::int64_t>::max()))
      out->clientTime = *seconds;
    else
      problems->push_back("the record's clientdate " + quoted(date) +
                          " is not a decimal number of seconds");
  }
  reader.text("virtualMachine");
  out->userName = reader.text("username");
  out->clientHostname = reader.text("ClientHostname");
  reader.text("password");
  readIds(&reader, request, out, problems);
  out->computerId1 = reader.text("computerid1");
  out->computerId2 = reader.text("computerid2");
  out->computerId = reader.text("computerid");
  reader.text("licensecode");
  out->libraryVersion = reader.text("kestversion");
  const xmlNode* location = reader.expect("location");
  out->country = childText(location, "country");
  out->countryId = childText(location, "countryid");
  // kvaclientdata is optional: take reports nothing when it is absent.
  reader.take("kvaclientdata");

  // The operation-specific elements come after location and before the optional cacheloc.
  // Operations not named here read none.
  if (operation == kFeatureStart || operation == kFeatureEnd) {
    out->code = reader.text("featurecode");
  } else if (operation == kException) {
    out->code = reader.text("exceptioncode");
    out->description = reader.text("description");
  } else if (operation == kSystemInfo) {
    const xmlNode* info = reader.expect("KVASysInfo");
    out->operatingSystem = childText(info, "operatingsystem");
    out->appVersion = childText(info, "version");
  }
  // The presence of cacheloc alone sets `cached`; its content is not read.
  out->cached = reader.take("cacheloc") != nullptr;
  reader.finish();
}

// ---------------------------------------------------------------------------
// Replies

namespace {

// Text for a reply's element: characters XML cannot hold become '?',
// the rest is escaped.
void appendReplyText(std::string* out, std::string_view text) {
  // Control bytes other than tab, LF and CR become '?'. Bytes of 0x80 and above pass through
  // unchanged.
  std::string clean;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    clean += u < 0x20 && c != '\t' && c != '\n' && c != '\r' ? '?' : c;
  }
  appendXmlText(out, clean);
}

void appendTextElement(std::string* out, std::string_view name,
                       std::string_view text) {
  *out += '<';
  *out += name;
  *out += '>';
  appendReplyText(out, text);
  *out += "</";
  *out += name;
  *out += '>';
}

// Begins every reply: the declaration and the opened soap:Envelope and soap:Body, with the soap
// prefix bound to the SOAP 1.2 namespace.
void appendEnvelopeHead(std::string* out) {
  *out +=
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"";
  *out += kSoapNamespace;
  *out += "\"><soap:Body>";
}

}  // namespace

// The inner vorlanserver document is built first, then enciphered into the operation's Result
// element. errormessage is left out only when returnValue begins with '0': "0" omits it, while "1"
// or an empty value includes it. location appears only for callers that pass one.
std::string replyEnvelope(std::string_view operation,
                          std::string_view returnValue,
                          std::string_view errorMessage,
                          const Location* location) {
  std::string inner =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><vorlanserver>";
  appendTextElement(&inner, "returnvalue", returnValue);
  if (returnValue.substr(0, 1) != "0")
    appendTextElement(&inner, "errormessage", errorMessage);
  if (location != nullptr) {
    inner += "<location>";
    appendTextElement(&inner, "country", location->country);
    appendTextElement(&inner, "countryid", location->countryId);
    appendTextElement(&inner, "region", location->region);
    appendTextElement(&inner, "city", location->city);
    appendTextElement(&inner, "zipcode", location->zipcode);
    inner += "</location>";
  }
  inner += "</vorlanserver>";

  std::string out;
  // The reserve allows for the hex form doubling the inner document, plus the salt and the
  // envelope's own markup.
  out.reserve(512 + 2 * inner.size() + kSaltHexChars);
  appendEnvelopeHead(&out);
  out += '<';
  out += operation;
  out += "Response xmlns=\"";
  out += kServiceNamespace;
  out += "\"><";
  out += operation;
  out += "Result>";
  // The inner document is far longer than the cipher's two bytes.
  appendEnciphered(inner, &out);
  out += "</";
  out += operation;
  out += "Result></";
  out += operation;
  out += "Response></soap:Body></soap:Envelope>";
  return out;
}

// `sender` chooses soap:Sender, which blames the request, and false chooses soap:Receiver, which
// blames the service. The reason goes through appendReplyText like any reply text.
std::string faultEnvelope(bool sender, std::string_view reason) {
  std::string out;
  appendEnvelopeHead(&out);
  out += "<soap:Fault><soap:Code><soap:Value>";
  out += sender ? "soap:Sender" : "soap:Receiver";
  out += "</soap:Value></soap:Code><soap:Reason><soap:Text xml:lang=\"en\">";
  appendReplyText(&out, reason);
  out +=
      "</soap:Text></soap:Reason><soap:Detail /></soap:Fault></soap:Body>"
      "</soap:Envelope>";
  return out;
}

}  // namespace vorlan::service
