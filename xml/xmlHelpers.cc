#include "xml/xmlHelpers.h"

#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>
#include <libxml/xpath.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/forkGate.h"
#include "runtime/logging.h"

namespace vorlan {
namespace {

constexpr const char* kUnit = "xmlHelpers";

// Never the network, and no error or warning callbacks; every text is read
// as the UTF-8 the library's callers hand it, whatever encoding it declares
// (converting from one reports a failure to libxml2's process-wide handler,
// which is the host's); every other option is off: no entity substitution,
// DTD loading, validation, pedantry or blank dropping.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR |
                              XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC;

void ignoreXmlError(void*, xmlErrorPtr) {}

// What one parse met, reached through its context's _private.
struct ParseState {
  bool doctype = false;
};

// The most names a scanner's context keeps from earlier texts.
constexpr int kMaxScanNames = 1024;

// What one scan met, and where it tells what it reads.
struct ScanState : ParseState {
  explicit ScanState(XmlScanHandler* h) : handler(h) {}
  XmlScanHandler* handler;
  bool failed = false;  // a callback threw
  std::string name;     // a prefixed name, as the tree would write it
};

// Called as soon as a document type declaration's name and external ID are
// read: stopping here, before the internal subset, means no entity it would
// declare is ever expanded and no external subset is ever loaded.
void refuseDoctype(void* context, const xmlChar*, const xmlChar*,
                   const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxt*>(context);
  static_cast<ParseState*>(ctxt->_private)->doctype = true;
  xmlStopParser(ctxt);
}

// A context for the library's parses. It is the library's own, so that
// nothing the host set process-wide in libxml2 reaches it: a new context
// starts from the host's global defaults, and each is overridden here;
// errors go to the context's own handler, never to the host's structured
// or generic one.
std::unique_ptr<xmlParserCtxt, ParserContextDeleter> newParserContext() {
  std::unique_ptr<xmlParserCtxt, ParserContextDeleter> ctxt(xmlNewParserCtxt());
  if (ctxt == nullptr) return nullptr;
  // Option bits copied from the host's defaults (entity substitution, DTD
  // loading, validation) survive xmlCtxtReadMemory, which only adds ours.
  ctxt->options = 0;
  // libxml2's own tree builder, which also takes blank text as text where
  // the host's keep-blanks default would have it dropped.
  xmlSAXVersion(ctxt->sax, 2);
  ctxt->sax->internalSubset = refuseDoctype;
  ctxt->sax->serror = ignoreXmlError;
  ctxt->sax->warning = nullptr;
  ctxt->sax->error = nullptr;
  ctxt->sax->fatalError = nullptr;
  ctxt->vctxt.warning = nullptr;
  ctxt->vctxt.error = nullptr;
  return ctxt;
}

// The scan's callbacks: each hands what libxml2 read to the handler. An
// exception never crosses libxml2: it stops the scan, which then fails.
ScanState* scanState(void* context) {
  return static_cast<ScanState*>(
      static_cast<ParseState*>(static_cast<xmlParserCtxt*>(context)->_private));
}

template <class Tell>
void tellHandler(void* context, Tell tell) {
  ScanState* state = scanState(context);
  try {
    tell(state);
  } catch (...) {
    state->failed = true;
    xmlStopParser(static_cast<xmlParserCtxt*>(context));
  }
}

std::string_view textOf(const xmlChar* s, int length) {
  return {reinterpret_cast<const char*>(s), static_cast<std::size_t>(length)};
}

void scanStartElement(void* context, const xmlChar* localName,
                      const xmlChar* prefix, const xmlChar* uri, int,
                      const xmlChar**, int, int, const xmlChar**) {
  tellHandler(context, [&](ScanState* state) {
    const char* local = reinterpret_cast<const char*>(localName);
    if (prefix == nullptr || uri != nullptr) {
      state->handler->startElement(local);
      return;
    }
    // An undeclared prefix stays in the name, as libxml2's tree keeps it.
    state->name.assign(reinterpret_cast<const char*>(prefix));
    state->name += ':';
    state->name += local;
    state->handler->startElement(state->name);
  });
}

void scanEndElement(void* context, const xmlChar*, const xmlChar*,
                    const xmlChar*) {
  tellHandler(context, [](ScanState* state) { state->handler->endElement(); });
}

void scanText(void* context, const xmlChar* data, int length) {
  tellHandler(context, [&](ScanState* state) {
    state->handler->text(textOf(data, length), false);
  });
}

void scanCData(void* context, const xmlChar* data, int length) {
  tellHandler(context, [&](ScanState* state) {
    state->handler->text(textOf(data, length), true);
  });
}

void scanComment(void* context, const xmlChar*) {
  tellHandler(context, [](ScanState* state) { state->handler->otherNode(); });
}

void scanInstruction(void* context, const xmlChar*, const xmlChar*) {
  tellHandler(context, [](ScanState* state) { state->handler->otherNode(); });
}

// A context for scans: as newParserContext's, with the scan's callbacks in
// place of the tree builder's and nothing else; blank text is text too.
std::unique_ptr<xmlParserCtxt, ParserContextDeleter> newScanContext() {
  std::unique_ptr<xmlParserCtxt, ParserContextDeleter> ctxt(xmlNewParserCtxt());
  if (ctxt == nullptr) return nullptr;
  ctxt->options = 0;
  xmlSAXHandler* sax = ctxt->sax;
  *sax = xmlSAXHandler{};
  sax->initialized = XML_SAX2_MAGIC;
  sax->startElementNs = scanStartElement;
  sax->endElementNs = scanEndElement;
  sax->characters = scanText;
  sax->ignorableWhitespace = scanText;
  sax->cdataBlock = scanCData;
  sax->comment = scanComment;
  sax->processingInstruction = scanInstruction;
  sax->internalSubset = refuseDoctype;
  sax->serror = ignoreXmlError;
  ctxt->vctxt.warning = nullptr;
  ctxt->vctxt.error = nullptr;
  return ctxt;
}

// The one parse of the library, through a context from newParserContext.
// xmlCtxtReadMemory resets the context before it reads, so that nothing of
// an earlier parse, a stopped one among them, carries over; the handlers
// set above stay.
// Whether a text starts as libxml2 would read in another encoding than
// UTF-8: a byte-order mark of UTF-16, a NUL among the first four bytes
// (UTF-16 and UCS-4 without a mark) or EBCDIC's "<?xm". None of these
// starts UTF-8 XML, and converting from them reports failures to libxml2's
// process-wide handler, the host's.
bool startsInAnotherEncoding(const char* text, std::size_t length) {
  auto at = [&](std::size_t i) {
    return i < length ? static_cast<unsigned char>(text[i]) : 0x20u;
  };
  if ((at(0) == 0xFE && at(1) == 0xFF) || (at(0) == 0xFF && at(1) == 0xFE))
    return true;
  if (at(0) == 0x4C && at(1) == 0x6F && at(2) == 0xA7 && at(3) == 0x94)
    return true;
  return at(0) == 0 || at(1) == 0 || at(2) == 0 || at(3) == 0;
}

// Whether a text may be handed to libxml2 at all.
bool parseable(const char* text, std::size_t length) {
  return text != nullptr && length != 0 && length <= INT_MAX &&
         !startsInAnotherEncoding(text, length);
}

XmlDocPtr parseDocument(xmlParserCtxt* ctxt, const char* text,
                        std::size_t length) {
  if (!parseable(text, length)) return nullptr;
  ParseState state;
  ctxt->_private = &state;
  // No URL: the library never asks a document where it came from, and
  // libxml2 would parse the name as a URI for every document.
  XmlDocPtr doc(xmlCtxtReadMemory(ctxt, text, static_cast<int>(length), nullptr,
                                  nullptr, kParseOptions));
  ctxt->_private = nullptr;
  // A stopped parse still hands back the part read so far.
  if (state.doctype || !ctxt->wellFormed) return nullptr;
  return doc;
}

struct XPathContextDeleter {
  void operator()(xmlXPathContext* c) const noexcept {
    ForkSection section;
    xmlXPathFreeContext(c);
  }
};
struct XPathObjectDeleter {
  void operator()(xmlXPathObject* o) const noexcept {
    ForkSection section;
    xmlXPathFreeObject(o);
  }
};

// Converts with `convert` (strtol and the like), requiring the whole text.
template <class Long, class Convert>
bool convertWhole(const char* text, Convert convert, Long* value) {
  errno = 0;
  char* end = nullptr;
  *value = convert(text, &end, 10);
  return *end == '\0';
}

template <class Out, class Long, class Convert>
int convertNumber(const char* text, Out* out, Convert convert,
                  const char* message, LogContext* log) {
  *out = 0;
  logEntry(log, kUnit, __LINE__);
  if (text == nullptr) {
    writeLog(kLogExit, log, "Empty value %s: %d", kUnit, __LINE__);
    return 0;
  }
  Long value = 0;
  if (!convertWhole(text, convert, &value)) {
    writeLog(kLogError, log, message, kUnit, __LINE__);
    return logExit(log, KEST_E_XML_CONVERT, kUnit, __LINE__);
  }
  *out = static_cast<Out>(value);
  return logExit(log, 0, kUnit, __LINE__);
}

// Character data as libxml2 escapes it: the entity for a character, or
// null.
const char* textEntity(char c) {
  switch (c) {
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '&':
      return "&amp;";
    case '\r':
      return "&#13;";
    default:
      return nullptr;
  }
}

// An attribute value as libxml2 escapes it between double quotes.
const char* attributeEntity(char c) {
  switch (c) {
    case '"':
      return "&quot;";
    case '\n':
      return "&#10;";
    case '\t':
      return "&#9;";
    default:
      return textEntity(c);
  }
}

// Appends `text` with each character that Entity names an entity for
// replaced by it; the runs between are copied whole. (A template, so that
// the test of each character is inlined.)
template <const char* (*Entity)(char)>
void appendEscaped(std::string* out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (const char* entity = Entity(text[i])) {
      out->append(text, run, i - run);
      *out += entity;
      run = i + 1;
    }
  }
  out->append(text, run);
}

std::string_view textOf(const xmlChar* s) {
  return s != nullptr ? reinterpret_cast<const char*>(s) : "";
}

// libxml2's indentation: two spaces a level, at most 30 levels.
void appendIndent(std::string* out, int level) {
  out->append(2 * static_cast<std::size_t>(std::min(level, 30)), ' ');
}

// Whether the text of `node`'s children goes out unindented: libxml2 stops
// indenting inside an element that holds any text.
bool holdsText(const xmlNode* node) {
  for (const xmlNode* c = node->children; c != nullptr; c = c->next)
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE ||
        c->type == XML_ENTITY_REF_NODE)
      return true;
  return false;
}

// Writes the element `root` at `start` levels of indentation and what it
// holds as xmlDocDumpFormatMemoryEnc does with libxml2's default settings,
// walking the tree in the same order and without recursion. False (out
// then unspecified) at the first node it does not write: namespaces,
// entity references, comments and the rest, which are left to libxml2.
bool appendSimpleElement(std::string* out, xmlNode* root, int start) {
  xmlNode* node = root;
  int level = start;
  bool format = true;
  const xmlNode* unformatted = nullptr;  // where indentation stopped
  while (true) {
    switch (node->type) {
      case XML_ELEMENT_NODE:
        if (node->ns != nullptr || node->nsDef != nullptr) return false;
        if (node != root && format) appendIndent(out, level);
        *out += '<';
        *out += textOf(node->name);
        for (xmlAttr* a = node->properties; a != nullptr; a = a->next) {
          if (a->ns != nullptr) return false;
          *out += ' ';
          *out += textOf(a->name);
          *out += "=\"";
          for (xmlNode* t = a->children; t != nullptr; t = t->next) {
            if (t->type != XML_TEXT_NODE) return false;
            appendXmlAttribute(out, textOf(t->content));
          }
          *out += '"';
        }
        if (node->children == nullptr) {
          *out += "/>";
          break;
        }
        if (format && holdsText(node)) {
          format = false;
          unformatted = node;
        }
        *out += format ? ">\n" : ">";
        ++level;
        node = node->children;
        continue;
      case XML_TEXT_NODE:
        // Text that is not to be escaped (a name libxml2 marks it with).
        if (node->name == xmlStringTextNoenc) return false;
        appendXmlText(out, textOf(node->content));
        break;
      case XML_CDATA_SECTION_NODE:
        appendXmlCData(out, textOf(node->content));
        break;
      default:
        return false;
    }
    // Up to the next node to write, closing the elements left.
    while (true) {
      if (node == root) return true;
      if (format) *out += '\n';
      if (node->next != nullptr) {
        node = node->next;
        break;
      }
      node = node->parent;
      if (level > 0) --level;
      if (format) appendIndent(out, level);
      *out += "</";
      *out += textOf(node->name);
      *out += '>';
      if (node == unformatted) {
        format = true;
        unformatted = nullptr;
      }
    }
  }
}

}  // namespace

bool simpleXmlToText(xmlDoc* doc, std::string* out) {
  out->clear();
  if (doc == nullptr) return false;
  std::string_view version =
      doc->version != nullptr ? textOf(doc->version) : "1.0";
  // libxml2 changes its quotes around a version holding one.
  if (doc->type != XML_DOCUMENT_NODE ||
      version.find('"') != std::string_view::npos)
    return false;
  // Room for the library's records and stores (one to two kilobytes) at
  // once, instead of growing by doubling.
  out->reserve(2048);
  *out += "<?xml version=\"";
  *out += version;
  *out += "\" encoding=\"UTF-8\"";
  if (doc->standalone == 0) *out += " standalone=\"no\"";
  if (doc->standalone == 1) *out += " standalone=\"yes\"";
  *out += "?>\n";
  for (xmlNode* child = doc->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE || !appendSimpleElement(out, child, 0))
      return false;
    *out += '\n';
  }
  return true;
}

bool appendSimpleXmlElement(std::string* out, xmlNode* element, int level) {
  return element != nullptr && element->type == XML_ELEMENT_NODE &&
         appendSimpleElement(out, element, level);
}

void appendXmlText(std::string* out, std::string_view text) {
  appendEscaped<textEntity>(out, text);
}

void appendXmlAttribute(std::string* out, std::string_view value) {
  appendEscaped<attributeEntity>(out, value);
}

void appendXmlCData(std::string* out, std::string_view text) {
  if (text.empty()) {
    *out += "<![CDATA[]]>";
    return;
  }
  std::size_t start = 0;
  for (std::size_t at; (at = text.find("]]>", start)) != text.npos;) {
    *out += "<![CDATA[";
    out->append(text, start, at + 2 - start);
    *out += "]]>";
    start = at + 2;
  }
  *out += "<![CDATA[";
  out->append(text, start);
  *out += "]]>";
}

void ParserContextDeleter::operator()(xmlParserCtxt* c) const noexcept {
  ForkSection section;
  xmlFreeParserCtxt(c);
}

XmlDocPtr parseXmlText(const char* text) {
  std::string error;
  return parseXmlText(text, &error);
}

XmlDocPtr parseXmlText(const char* text, std::string* error) {
  error->clear();
  if (text == nullptr) return nullptr;
  XmlParser parser;
  XmlDocPtr doc;
  if (parser.parse(text, std::strlen(text), &doc, nullptr) != 0)
    *error = parser.lastError();
  return doc;
}

std::string XmlParser::lastError() const {
  if (context_ == nullptr) return "";
  ForkSection section;
  const xmlError* e = xmlCtxtGetLastError(context_.get());
  if (e == nullptr || e->code == XML_ERR_OK) return "";
  std::string message = e->message != nullptr ? e->message : "";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
    message.pop_back();
  return "line " + std::to_string(e->line) + ", column " +
         std::to_string(e->int2) + ": " + message;
}

int XmlParser::parse(const char* text, std::size_t length, XmlDocPtr* out,
                     LogContext* log) {
  out->reset();
  logEntry(log, kUnit, __LINE__);
  XmlDocPtr doc;
  {
    ForkSection section;
    if (context_ == nullptr) context_ = newParserContext();
    if (context_ != nullptr) doc = parseDocument(context_.get(), text, length);
  }
  if (doc == nullptr) {
    writeLog(kLogError, log, "Unable to read buf %s: %d", kUnit, __LINE__);
    return logExit(log, KEST_E_XML_READ, kUnit, __LINE__);
  }
  *out = std::move(doc);
  return logExit(log, 0, kUnit, __LINE__);
}

int XmlScanner::scan(const char* text, std::size_t length,
                     XmlScanHandler* handler, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  bool read = false;
  if (parseable(text, length)) {
    ForkSection section;
    // The context's dictionary keeps every name it has read, from one text
    // to the next: one that has gathered many is made anew, so that texts
    // with ever new names cannot grow it without bound.
    if (context_ != nullptr && (context_->dict == nullptr ||
                                xmlDictSize(context_->dict) > kMaxScanNames))
      context_.reset();
    if (context_ == nullptr) context_ = newScanContext();
    if (xmlParserCtxt* ctxt = context_.get(); ctxt != nullptr) {
      ScanState state(handler);
      ctxt->_private = static_cast<ParseState*>(&state);
      // Builds nothing: what it would hand back is null.
      XmlDocPtr none(xmlCtxtReadMemory(ctxt, text, static_cast<int>(length),
                                       nullptr, nullptr, kParseOptions));
      ctxt->_private = nullptr;
      read = !state.doctype && !state.failed && ctxt->wellFormed != 0;
    }
  }
  if (!read) {
    writeLog(kLogError, log, "Unable to read buf %s: %d", kUnit, __LINE__);
    return logExit(log, KEST_E_XML_READ, kUnit, __LINE__);
  }
  return logExit(log, 0, kUnit, __LINE__);
}

int elementDepth(const xmlNode* root) {
  if (root == nullptr) return 0;
  // Iterative, as findFirstElement: the depth is what is being measured.
  int depth = 1, deepest = 1;
  const xmlNode* node = root;
  for (;;) {
    const xmlNode* child = node->children;
    while (child != nullptr && child->type != XML_ELEMENT_NODE)
      child = child->next;
    if (child != nullptr) {
      node = child;
      deepest = std::max(deepest, ++depth);
      continue;
    }
    // No element below: the next element sibling, here or further up.
    for (;;) {
      if (node == root) return deepest;
      const xmlNode* next = node->next;
      while (next != nullptr && next->type != XML_ELEMENT_NODE)
        next = next->next;
      if (next != nullptr) {
        node = next;
        break;
      }
      node = node->parent;
      --depth;
    }
  }
}

xmlNode* findFirstElement(xmlNode* from, const char* name) {
  if (from == nullptr || name == nullptr) return nullptr;
  // Iterative pre-order walk: a deep document must not exhaust the stack.
  xmlNode* const stop = from->parent;
  xmlNode* node = from;
  while (node != nullptr) {
    if (node->type == XML_ELEMENT_NODE &&
        std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0)
      return node;
    if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
      node = node->children;
      continue;
    }
    while (node->next == nullptr) {
      node = node->parent;
      if (node == stop || node == nullptr) return nullptr;
    }
    node = node->next;
  }
  return nullptr;
}

std::optional<std::string> elementText(xmlDoc* doc, xmlNode* element) {
  if (element == nullptr || element->children == nullptr) return std::nullopt;
  // Null also when the children are only comments, processing instructions
  // or elements: the element has children, so its value is the empty text.
  ForkSection section;
  XmlCharPtr text(xmlNodeListGetString(doc, element->children, 1));
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text.get()));
}

int findXmlElement(xmlDoc* doc, const char* name, xmlNode** out,
                   LogContext* log) {
  *out = nullptr;
  logEntry(log, kUnit, __LINE__);
  xmlNode* root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
  if (root == nullptr) {
    writeLog(kLogWarning, log, "Empty XML %s: %d", kUnit, __LINE__);
    return logExit(log, 0, kUnit, __LINE__);
  }
  *out = findFirstElement(root, name);
  return logExit(log, *out != nullptr ? 0 : KEST_E_XML_LOOKUP, kUnit, __LINE__);
}

int getXmlString(std::optional<std::string>* out, const char* tag, xmlDoc* doc,
                 xmlNode* start, LogContext* log) {
  out->reset();
  logEntry(log, kUnit, __LINE__);
  xmlNode* from = start;
  if (from == nullptr) {
    from = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (from == nullptr) {
      writeLog(kLogWarning, log, "Empty XML %s: %d", kUnit, __LINE__);
      return logExit(log, 0, kUnit, __LINE__);
    }
  }
  *out = elementText(doc, findFirstElement(from, tag));
  return logExit(log, *out ? 0 : KEST_E_XML_LOOKUP, kUnit, __LINE__);
}

int getXmlUint(std::uint32_t* out, const char* tag, xmlDoc* doc, xmlNode* start,
               LogContext* log) {
  *out = 0;
  std::optional<std::string> text;
  if (int rc = getXmlString(&text, tag, doc, start, log); rc != 0) return rc;
  return strToUint(text ? text->c_str() : nullptr, out, log);
}

int strToInt(const char* text, std::int32_t* out, LogContext* log) {
  return convertNumber<std::int32_t, long>(
      text, out, std::strtol, "string to int conversion error %s: %d", log);
}

int strToUint(const char* text, std::uint32_t* out, LogContext* log) {
  return convertNumber<std::uint32_t, unsigned long>(
      text, out, std::strtoul, "string to uint conversion error %s: %d", log);
}

int strToUint64(const char* text, std::uint64_t* out, LogContext* log) {
  return convertNumber<std::uint64_t, unsigned long long>(
      text, out, std::strtoull, "string to uint conversion error %s: %d", log);
}

// libxml2's serialiser costs about ten times as much as simpleXmlToText
// (a buffer write for each name and bracket, through an encoder): it only
// writes what that one does not.
int xmlToText(std::string* out, xmlDoc* doc, LogContext* log) {
  out->clear();
  logEntry(log, kUnit, __LINE__);
  bool written = false;
  try {
    written = simpleXmlToText(doc, out);
  } catch (const std::bad_alloc&) {
    out->clear();
    return logExit(log, 0, kUnit, __LINE__);
  }
  if (!written && doc != nullptr) {
    out->clear();
    xmlChar* dump = nullptr;
    int size = 0;
    ForkSection section;
    xmlDocDumpFormatMemoryEnc(doc, &dump, &size, "UTF-8", 1);
    XmlCharPtr owner(dump);
    if (dump != nullptr && size > 0)
      out->assign(reinterpret_cast<const char*>(dump),
                  static_cast<std::size_t>(size));
  }
  return logExit(log, 0, kUnit, __LINE__);
}

int textToXml(const char* text, std::size_t length, XmlDocPtr* out,
              LogContext* log) {
  XmlParser parser;
  return parser.parse(text, length, out, log);
}

int getRecordValue(xmlDoc* doc, const char* section, const char* name,
                   std::optional<std::string>* out, LogContext* log) {
  out->reset();
  logEntry(log, kUnit, __LINE__);
  if (doc == nullptr || section == nullptr || name == nullptr)
    return logExit(log, 0, kUnit, __LINE__);
  std::string path = std::string("/vorlanserver/") + section + "/" + name;
  ForkSection forkSection;
  std::unique_ptr<xmlXPathContext, XPathContextDeleter> context(
      xmlXPathNewContext(doc));
  if (context == nullptr) return logExit(log, 0, kUnit, __LINE__);
  context->error = ignoreXmlError;  // a bad expression must not print
  std::unique_ptr<xmlXPathObject, XPathObjectDeleter> result(
      xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(path.c_str()),
                             context.get()));
  if (result != nullptr && result->type == XPATH_NODESET &&
      result->nodesetval != nullptr && result->nodesetval->nodeNr > 0) {
    *out = elementText(doc, result->nodesetval->nodeTab[0]);
  }
  return logExit(log, 0, kUnit, __LINE__);
}

int getLocationValue(xmlDoc* doc, const char* name,
                     std::optional<std::string>* out, LogContext* log) {
  return getRecordValue(doc, "location", name, out, log);
}

}  // namespace vorlan
