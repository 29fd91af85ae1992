// Helpers over libxml2: owners for its objects, safe parsing, the
// first-match element lookup used for every keyed document, number
// conversions, serialisation and fixed-path lookups in records. None holds
// state or takes a lock; each may be called from any thread on a document
// that no other thread changes meanwhile. Each runs its libxml2 calls in a
// fork section (runtime/forkGate.h), the owners' releases too, so that
// callers need one only around libxml2 calls of their own.
#ifndef VORLAN_XML_XMLHELPERS_H
#define VORLAN_XML_XMLHELPERS_H

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/forkGate.h"
#include "runtime/status.h"

namespace vorlan {

struct XmlDocDeleter {
  void operator()(xmlDoc* d) const noexcept {
    ForkSection section;
    xmlFreeDoc(d);
  }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocDeleter>;

struct XmlCharDeleter {
  void operator()(xmlChar* s) const noexcept {
    ForkSection section;
    xmlFree(s);
  }
};
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharDeleter>;

// Parses a NUL-terminated text. Every parse of the library, this one and
// textToXml's, uses a parser context of its own: whatever libxml2 defaults,
// loader and error handlers the host set process-wide, it loads no DTD or
// entity, substitutes no entities, keeps blank text and reports to no
// handler of the host's. A document type declaration is refused as soon as
// it is read: none of our documents has one, and the entities it could
// declare would expand without bound or be loaded from anywhere. Null when
// the text is not well-formed or has a document type declaration.
XmlDocPtr parseXmlText(const char* text);
// The same; when it fails, *error says where and why (XmlParser::lastError).
XmlDocPtr parseXmlText(const char* text, std::string* error);

// The first element named `name` in document order at or below `from`
// (depth first, `from` itself first), then among the later siblings of
// `from` and their descendants. Null when there is none.
xmlNode* findFirstElement(xmlNode* from, const char* name);

// The element's text (its text and CDATA children, entity references
// replaced); empty when its children are only other markup. Nullopt for no
// element and for an element without any child.
std::optional<std::string> elementText(xmlDoc* doc, xmlNode* element);

// *out gets the first element named `name`, searched from the root. 0;
// KEST_E_XML_LOOKUP when there is none. A document without root gives 0 and
// null.
int findXmlElement(xmlDoc* doc, const char* name, xmlNode** out,
                   LogContext* log);

// *out gets the value of the first element named `tag` at or after `start`
// (null: the root), as elementText gives it. 0; KEST_E_XML_LOOKUP (out empty)
// when it is missing or has no child. A document without root gives 0 and an
// empty out.
int getXmlString(std::optional<std::string>* out, const char* tag, xmlDoc* doc,
                 xmlNode* start, LogContext* log);

// As getXmlString, converted by strToUint: KEST_E_XML_CONVERT (out 0) when the
// value is not a number; a document without root gives 0 and 0.
int getXmlUint(std::uint32_t* out, const char* tag, xmlDoc* doc, xmlNode* start,
               LogContext* log);

// Decimal text to a number with the C library's long conversions: leading
// white space and a sign are accepted, the rest must be consumed, and the
// result is truncated to 32 bits. 0, or KEST_E_XML_CONVERT with *out 0. A null
// text gives 0 and 0; "" is a valid 0.
int strToInt(const char* text, std::int32_t* out, LogContext* log);
int strToUint(const char* text, std::uint32_t* out, LogContext* log);
// The same, 64 bits wide and unsigned (strtoull).
int strToUint64(const char* text, std::uint64_t* out, LogContext* log);

// *out gets the document written as formatted UTF-8 with its declaration,
// as xmlDocDumpFormatMemoryEnc writes it with libxml2's default settings;
// empty when nothing results. Always 0.
int xmlToText(std::string* out, xmlDoc* doc, LogContext* log);

// The text xmlToText gives for a document of elements without namespaces,
// attributes and text (plain or CDATA), which is what the library makes,
// written here at a tenth of libxml2's cost. False (out then unspecified)
// for any other document; xmlToText leaves those to libxml2. Throws
// std::bad_alloc when memory runs out.
bool simpleXmlToText(xmlDoc* doc, std::string* out);

// Appends `element` and what it holds as simpleXmlToText writes it inside
// a document whose elements around it hold no text, `level` elements deep
// (1 for a child of the root): the element's own first line is not
// indented, the lines inside it are, and no line break follows it. False
// (out then unspecified) for what simpleXmlToText leaves to libxml2.
// Throws std::bad_alloc when memory runs out.
bool appendSimpleXmlElement(std::string* out, xmlNode* element, int level);

// Append `text` as libxml2 writes it into a document encoded in UTF-8:
// character data (<, >, & and CR as entities), an attribute value between
// double quotes (those, and ", LF and TAB), or CDATA sections (split
// where the text holds "]]>").
void appendXmlText(std::string* out, std::string_view text);
void appendXmlAttribute(std::string* out, std::string_view value);
void appendXmlCData(std::string* out, std::string_view text);

// The deepest nesting of elements textToXml reads (the root is at depth
// 1): libxml2's limit for a parse without XML_PARSE_HUGE. A document built
// deeper can be written but not read back.
inline constexpr int kMaxXmlDepth = 257;

// The depth of the deepest element at or below `root` (1 for an element
// without element children, 0 for null).
int elementDepth(const xmlNode* root);

// Parses `length` bytes of `text` as parseXmlText does (a document type
// declaration is refused). 0; KEST_E_XML_READ when the text does not parse
// or is refused.
int textToXml(const char* text, std::size_t length, XmlDocPtr* out,
              LogContext* log);

struct ParserContextDeleter {
  void operator()(xmlParserCtxt* c) const noexcept;
};

// Parses texts one after another as textToXml does each, through one
// parser context: setting a context up costs about as much as parsing a
// short reply. The documents it gives share the context's dictionary of
// names (whose references are counted), so the parser and its documents
// belong to one thread until the parser is gone.
class XmlParser {
 public:
  // As textToXml.
  int parse(const char* text, std::size_t length, XmlDocPtr* out,
            LogContext* log);
  // What the last failed parse ran into: "line L, column C: <libxml2's
  // message>", or "" when it left no error.
  std::string lastError() const;

 private:
  std::unique_ptr<xmlParserCtxt, ParserContextDeleter> context_;
};

// What a scan reads, told as it is read, in document order; nothing of it
// is kept. Names are as libxml2's tree would have them: an element's local
// name, or "prefix:name" when the prefix is not declared. A callback may
// throw std::bad_alloc: the scan then stops and fails.
class XmlScanHandler {
 public:
  virtual void startElement(std::string_view name) = 0;
  virtual void endElement() = 0;
  // Character data: text with its references replaced, or a CDATA
  // section's content. One run of either may come in several calls; the
  // tree would hold each run as one node.
  virtual void text(std::string_view data, bool cdata) = 0;
  // A comment or a processing instruction.
  virtual void otherNode() = 0;

 protected:
  ~XmlScanHandler() = default;
};

// Reads texts one after another as XmlParser reads them (the same options
// and refusals: no network, no entity loaded or substituted, a document
// type declaration refused, no handler of the host's), building no tree:
// what it reads goes to a handler. One parser context serves every scan,
// so that a later text costs no set-up (it is made anew once the names it
// keeps from earlier texts grow many). One thread at a time.
class XmlScanner {
 public:
  // 0 when the text is well-formed; KEST_E_XML_READ when it is not, is
  // refused or a callback failed. The handler may have been told part of
  // the text either way.
  int scan(const char* text, std::size_t length, XmlScanHandler* handler,
           LogContext* log);

 private:
  std::unique_ptr<xmlParserCtxt, ParserContextDeleter> context_;
};

// The value of the first node selected by "/vorlanserver/SECTION/NAME", or
// an empty out (no such node, no child, or a bad expression). Always 0.
int getRecordValue(xmlDoc* doc, const char* section, const char* name,
                   std::optional<std::string>* out, LogContext* log);
// getRecordValue with the section "location".
int getLocationValue(xmlDoc* doc, const char* name,
                     std::optional<std::string>* out, LogContext* log);

}  // namespace vorlan

#endif
