// XML lookups and conversions, and hostile documents.
#include <gtest/gtest.h>
#include <libxml/parserInternals.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "testUtil.h"
#include "xml/xmlHelpers.h"

namespace vorlan {
namespace {

// Parses through textToXml and returns whatever document it produced; a failed parse marks the
// test failed but still returns, so callers that go on must check for null themselves.
XmlDocPtr parse(const std::string& text) {
  XmlDocPtr doc;
  EXPECT_EQ(textToXml(text.data(), text.size(), &doc, nullptr), 0) << text;
  return doc;
}

// Lookups search depth-first in document order. The "tag" nested inside a/b comes before the
// later, shallower one, so it wins. Entity references in the text come back decoded.
TEST(XmlLookup, FirstMatchInDocumentOrder) {
  XmlDocPtr doc = parse(
      "<r><a><b><tag>deep first</tag></b></a><tag>shallow later</tag>"
      "<empty/><blank></blank><amp>x &amp; y</amp></r>");
  std::optional<std::string> value;
  EXPECT_EQ(getXmlString(&value, "tag", doc.get(), nullptr, nullptr), 0);
  EXPECT_EQ(value, "deep first");
  EXPECT_EQ(getXmlString(&value, "amp", doc.get(), nullptr, nullptr), 0);
  EXPECT_EQ(value, "x & y");
  // Each pass first sets value to "stale", so the check shows that a failed lookup clears the
  // output rather than leaving it alone. An empty or self-closing element fails just like a
  // missing one.
  for (const char* missing : {"empty", "blank", "nothere", "r2"}) {
    value = "stale";
    EXPECT_STATUS(getXmlString(&value, missing, doc.get(), nullptr, nullptr),
                  KEST_E_XML_LOOKUP)
        << missing;
    EXPECT_FALSE(value) << missing;
  }
  // From a start element: that element, its subtree, its later siblings.
  xmlNode* a = nullptr;
  ASSERT_EQ(findXmlElement(doc.get(), "a", &a, nullptr), 0);
  // a's next sibling is the shallow <tag> itself. Since a search includes its start element, it
  // matches at once and skips the deeper one.
  xmlNode* second = a->next;
  EXPECT_EQ(getXmlString(&value, "tag", doc.get(), second, nullptr), 0);
  EXPECT_EQ(value, "shallow later");
  // Seeded with a non-null node, so the check shows that a failed find writes null.
  xmlNode* none = a;
  EXPECT_STATUS(findXmlElement(doc.get(), "nothere", &none, nullptr),
                KEST_E_XML_LOOKUP);
  EXPECT_EQ(none, nullptr);

  // A document without a root element.
  XmlDocPtr bare(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
  value = "stale";
  EXPECT_EQ(getXmlString(&value, "tag", bare.get(), nullptr, nullptr), 0);
  EXPECT_FALSE(value);
  std::uint32_t n = 5;
  EXPECT_EQ(getXmlUint(&n, "tag", bare.get(), nullptr, nullptr), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(findXmlElement(bare.get(), "tag", &none, nullptr), 0);
  EXPECT_EQ(none, nullptr);
}

// Only an element without any child has no value; one whose children are
// all markup has the empty text.
TEST(XmlLookup, ElementsWithChildrenHaveAValue) {
  // One row per content of <v>: the status getXmlString must return and the value it must leave.
  // Text inside child elements, comments and PIs is left out, so "a<!--note-->b<inner>c</inner>d"
  // yields "abd".
  struct Case {
    const char* content;
    int rc;
    std::optional<std::string> value;
  } cases[] = {
      {"<v/>", KEST_E_XML_LOOKUP, std::nullopt},
      {"<v></v>", KEST_E_XML_LOOKUP, std::nullopt},
      {"<v><!--note--></v>", KEST_OK, ""},
      {"<v><?app data?></v>", KEST_OK, ""},
      {"<v><inner/></v>", KEST_OK, ""},
      {"<v><inner>deep</inner></v>", KEST_OK, ""},
      {"<v><![CDATA[]]></v>", KEST_OK, ""},
      {"<v>a<!--note-->b<inner>c</inner>d</v>", KEST_OK, "abd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Each fragment is wrapped in <r> so that <v> is never the root.
    XmlDocPtr doc = parse(std::string("<r>") + c.content + "</r>");
    std::optional<std::string> value = "stale";
    EXPECT_STATUS(getXmlString(&value, "v", doc.get(), nullptr, nullptr), c.rc);
    EXPECT_EQ(value, c.value);
  }
}

// Leading blanks and a sign are accepted, but trailing characters are a conversion error.
// Out-of-range values wrap modulo 2^32: 4294967296 gives 0 and -1 gives 4294967295.
TEST(XmlLookup, NumbersConvertAsTheCLibraryDoes) {
  struct Case {
    const char* text;
    int rc;
    std::uint32_t value;
  } cases[] = {
      {"12", 0, 12},
      {" 12", 0, 12},
      {"12 ", KEST_E_XML_CONVERT, 0},
      {"12a", KEST_E_XML_CONVERT, 0},
      {"4294967296", 0, 0},
      {"-1", 0, 4294967295u},
      {"+7", 0, 7},
      {"abc", KEST_E_XML_CONVERT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    XmlDocPtr doc = parse(std::string("<r><n>") + c.text + "</n></r>");
    // Starting from 99 shows the output is always written, including 0 when conversion fails.
    std::uint32_t n = 99;
    EXPECT_EQ(getXmlUint(&n, "n", doc.get(), nullptr, nullptr), c.rc);
    EXPECT_EQ(n, c.value);
  }
  std::int32_t i = 5;
  EXPECT_EQ(strToInt("-32", &i, nullptr), 0);
  EXPECT_EQ(i, -32);
  // An empty string and a null pointer both convert to 0 with status 0. i is reset to 5 in between
  // so the null case proves it writes too.
  EXPECT_EQ(strToInt("", &i, nullptr), 0);
  EXPECT_EQ(i, 0);
  i = 5;
  EXPECT_EQ(strToInt(nullptr, &i, nullptr), 0);
  EXPECT_EQ(i, 0);
  EXPECT_STATUS(strToInt("3x", &i, nullptr), KEST_E_XML_CONVERT);
  std::uint64_t big = 0;
  // The largest 64-bit unsigned value must come back exact, with no wrap.
  EXPECT_EQ(strToUint64("18446744073709551615", &big, nullptr), 0);
  EXPECT_EQ(big, 18446744073709551615ull);
}

// getRecordValue reads a field inside a named record element. getLocationValue reads the
// "location" record of a vorlanserver document. A missing field or a malformed record name gives
// status 0 and no value, not an error.
TEST(XmlLookup, RecordValuesAndPrefixedElements) {
  XmlDocPtr record = parse(
      "<vorlanserver><location><country>Utopia</country>"
      "<countryid>42</countryid></location></vorlanserver>");
  std::optional<std::string> value;
  EXPECT_EQ(
      getRecordValue(record.get(), "location", "countryid", &value, nullptr),
      0);
  EXPECT_EQ(value, "42");
  EXPECT_EQ(getLocationValue(record.get(), "country", &value, nullptr), 0);
  EXPECT_EQ(value, "Utopia");
  EXPECT_EQ(getLocationValue(record.get(), "city", &value, nullptr), 0);
  EXPECT_FALSE(value);
  EXPECT_EQ(getRecordValue(record.get(), "bad[", "x", &value, nullptr), 0);
  EXPECT_FALSE(value);

  // The same location/countryid path under a different root yields nothing. So getLocationValue
  // depends on the root, not just on the path.
  XmlDocPtr other =
      parse("<other><location><countryid>42</countryid></location></other>");
  EXPECT_EQ(getLocationValue(other.get(), "countryid", &value, nullptr), 0);
  EXPECT_FALSE(value);

  XmlDocPtr reply = parse(
      "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\">"
      "<soap:Body><soap:Fault><soap:Reason>no</soap:Reason></soap:Fault>"
      "</soap:Body></soap:Envelope>");
  xmlNode* fault = nullptr;
  // Matching goes by local name. "Fault" finds soap:Fault, and the node keeps its namespace
  // prefix.
  EXPECT_EQ(findXmlElement(reply.get(), "Fault", &fault, nullptr), 0);
  ASSERT_NE(fault, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(fault->ns->prefix), "soap");
}

TEST(XmlText, SerialisesAndParses) {
  XmlDocPtr doc = parse("<r><a>1</a><b>two</b></r>");
  std::string text;
  // Output starts with the UTF-8 XML declaration, and children are indented by two spaces.
  EXPECT_EQ(xmlToText(&text, doc.get(), nullptr), 0);
  EXPECT_EQ(
      text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r>\n  <a>", 0),
      0u)
      << text;
  XmlDocPtr back;
  EXPECT_EQ(textToXml(text.data(), text.size(), &back, nullptr), 0);
  // A null document serialises to the empty string with status 0.
  EXPECT_EQ(xmlToText(&text, nullptr, nullptr), 0);
  EXPECT_EQ(text, "");
  // Empty or unclosed input is a read error, and the result pointer is set to null.
  EXPECT_STATUS(textToXml("", 0, &back, nullptr), KEST_E_XML_READ);
  EXPECT_EQ(back, nullptr);
  EXPECT_STATUS(textToXml("<r>", 3, &back, nullptr), KEST_E_XML_READ);
  // Only the given length is read.
  EXPECT_EQ(textToXml("<r/>garbage", 4, &back, nullptr), 0);
}

// One parser for several texts gives each what a parser of its own gives:
// nothing of an earlier parse, a refused or stopped one among them,
// carries over to the next.
TEST(XmlText, AParserForSeveralTextsTreatsEachAlone) {
  // Refused texts (truncated, duplicate attribute, external DTD, empty) are mixed between good
  // ones. A refusal therefore comes right before a parse that must still succeed on its own.
  const std::string texts[] = {
      "<r><a>1</a></r>",
      "<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>",
      "<r><a>2</a></r>",
      "<r><a>",
      "<?xml version='1.0' encoding='ISO-8859-1'?><r>\xe9</r>",
      "<r>\xc3\xa9</r>",
      "<p:r xmlns:p='urn:p'><p:a/></p:r>",
      "<r a='1' a='2'/>",
      "<r><b xml:space='preserve'> </b></r>",
      "<!DOCTYPE r SYSTEM 'file:///etc/passwd'><r/>",
      "",
      "<r/>",
  };
  // A single parser is reused for the whole list and compared against a fresh textToXml each time.
  XmlParser parser;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    XmlDocPtr shared, own;
    int rc = parser.parse(text.data(), text.size(), &shared, nullptr);
    EXPECT_EQ(rc, textToXml(text.data(), text.size(), &own, nullptr));
    // The status must match, and so must whether a document came out at all. Where one did, both
    // documents must serialise to the same text.
    ASSERT_EQ(shared != nullptr, own != nullptr);
    if (own != nullptr) {
      std::string a, b;
      xmlToText(&a, shared.get(), nullptr);
      xmlToText(&b, own.get(), nullptr);
      EXPECT_EQ(a, b);
    }
  }
}

// What a scan tells, written as treeOutline writes a tree: each run of
// text or CDATA once, however many calls it came in.
class ScanOutline : public XmlScanHandler {
 public:
  // The outline built so far, in the same notation that treeOutline produces.
  std::string out;

  // Any open text run is closed before markup, so text on either side of an element stays
  // separate.
  void startElement(std::string_view name) override {
    endRun();
    out += "<" + std::string(name) + ">";
  }
  void endElement() override {
    endRun();
    out += "</>";
  }
  // Consecutive calls of the same kind join into one bracket. For example, "a", "&", "b" become
  // T[a&b], matching a single merged tree node. A change between text and CDATA closes one run and
  // opens another.
  void text(std::string_view data, bool cdata) override {
    char kind = cdata ? 'C' : 'T';
    if (run_ != kind) {
      endRun();
      out += kind;
      out += '[';
      run_ = kind;
    }
    out += data;
  }
  // Comments, processing instructions and any other node show as "?", just as in treeOutline.
  void otherNode() override {
    endRun();
    out += "?";
  }

 private:
  void endRun() {
    if (run_ != 0) out += ']';
    run_ = 0;
  }
  // 0 while no run is open, otherwise 'T' or 'C' for the kind being collected.
  char run_ = 0;
};

// Walks a sibling chain and recurses into each element's children, so the output follows document
// order. A null content is written as empty.
void outlineNodes(const xmlNode* node, std::string* out) {
  for (; node != nullptr; node = node->next) {
    const char* content = reinterpret_cast<const char*>(node->content);
    switch (node->type) {
      case XML_ELEMENT_NODE:
        *out +=
            "<" + std::string(reinterpret_cast<const char*>(node->name)) + ">";
        outlineNodes(node->children, out);
        *out += "</>";
        break;
      case XML_TEXT_NODE:
        *out += "T[" + std::string(content != nullptr ? content : "") + "]";
        break;
      case XML_CDATA_SECTION_NODE:
        *out += "C[" + std::string(content != nullptr ? content : "") + "]";
        break;
      default:
        *out += "?";
    }
  }
}

// The tree's nodes in document order: elements by name, text and CDATA
// nodes with their content, any other node as "?".
std::string treeOutline(xmlDoc* doc) {
  std::string out;
  // Starts at the document's own children, so nodes before and after the root element appear too.
  outlineNodes(doc->children, &out);
  return out;
}

// A scan tells what the tree of the same text holds, node for node, and
// refuses what the parse refuses; one scanner reads every text, each as if
// it were its first.
TEST(XmlScan, TellsWhatTheTreeHolds) {
  // Covers adjacent and empty CDATA sections, character and entity references, whitespace-only
  // text, an undeclared prefix and an undeclared entity. These are cases where the scanner could
  // split or drop nodes differently from the tree.
  const std::string texts[] = {
      "<r><a>1</a></r>",
      "<?xml version='1.0'?><!--c--><?pi x?><r><!--d--></r><?pi y?>",
      "<r>a&amp;b&#65;c<![CDATA[d]]><![CDATA[]]><![CDATA[e]]>f<!--g-->h</r>",
      "<r>\n  <a> </a>\n  <b xml:space='preserve'> </b>\n</r>",
      "<r xmlns='urn:d' xmlns:p='urn:p'><p:a/><q:b/><a/></r>",
      "<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>",
      "<r><a>2</a></r>",
      "<r><a>",
      "<r>&undeclared;</r>",
      "<?xml version='1.0' encoding='ISO-8859-1'?><r>\xe9</r>",
      "<r>\xc3\xa9</r>",
      "<r a='1' a='2'/>",
      "<!DOCTYPE r SYSTEM 'file:///etc/passwd'><r/>",
      "\xFF\xFE<\0r\0/\0>\0",
      "",
      "<r/>",
  };
  // One scanner reads every text; each scan must behave like a first scan.
  XmlScanner scanner;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    XmlDocPtr doc;
    // The tree parse's status is what the scan must return for the same bytes.
    int rc = textToXml(text.data(), text.size(), &doc, nullptr);
    ScanOutline scan;
    EXPECT_STATUS(scanner.scan(text.data(), text.size(), &scan, nullptr), rc);
    // Outlines are compared only where the tree parse produced a document.
    if (doc != nullptr) {
      EXPECT_EQ(scan.out, treeOutline(doc.get()));
    }
  }
}

// The reference output: libxml2's own formatted UTF-8 dump, copied into a string before its buffer
// is freed.
std::string libxml2Text(xmlDoc* doc) {
  xmlChar* dump = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(doc, &dump, &size, "UTF-8", 1);
  std::string text(reinterpret_cast<const char*>(dump),
                   static_cast<std::size_t>(size));
  xmlFree(dump);
  return text;
}

// Casts a C string for the libxml2 tree functions.
const xmlChar* x(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// The library's own writer gives libxml2's text for every document it
// takes, and leaves every other document to libxml2.
TEST(XmlText, WritesWhatLibxml2Writes) {
  // Nests d0 to d33 around an empty e and a text-holding t, putting those two 35 levels down to
  // test indentation at depth.
  std::string deep;
  for (int i = 0; i < 34; ++i) deep += "<d" + std::to_string(i) + ">";
  deep += "<e/><t>x</t>";
  for (int i = 33; i >= 0; --i) deep += "</d" + std::to_string(i) + ">";
  struct Case {
    const char* text;
    bool simple;
  } cases[] = {
      {"<r/>", true},
      {"<r><a>1</a><b/><c x='1' "
       "y='a&amp;&lt;&gt;&quot;&#9;&#10;&#13;\xc3\xa9'/>"
       "</r>",
       true},
      {"<?xml version='1.0' standalone='yes'?><r>\n  <a>x</a>\n</r>", true},
      {"<?xml version='1.1' standalone='no'?><r><a> </a></r>", true},
      {"<r>mixed <b>bold</b> text<i/>\n<c><d/></c></r>", true},
      {"<r><a>&lt;&amp;&gt;&#13;\r\n\t\xc3\xa9\"'</a><b a=''></b></r>", true},
      {"<r><![CDATA[a]]]]><![CDATA[>b]]><![CDATA[]]><c><![CDATA[<&>]]></c>"
       "<e><f/></e></r>",
       true},
      {"<r>text</r>", true},
      {"<r><a><b><c>1</c></b><b2/></a><a2>t<x><y/></x></a2><a3/></r>", true},
      {deep.c_str(), true},
      {"<p:r xmlns:p='urn:p'><p:a/></p:r>", false},
      {"<r xmlns='urn:r'><a/></r>", false},
      {"<r><a p:x='1' xmlns:p='urn:p'/></r>", false},
      {"<r><!-- c --><a/></r>", false},
      {"<r><?pi data?><a/></r>", false},
      {"<!-- c --><r/>", false},
      {"<r/><?pi?>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    XmlDocPtr doc = parse(c.text);
    ASSERT_NE(doc, nullptr);
    std::string own, text;
    // simpleXmlToText reports whether it handled the document. xmlToText must match libxml2 either
    // way, and when the simple writer accepts, its text must equal that output exactly.
    EXPECT_EQ(simpleXmlToText(doc.get(), &own), c.simple);
    xmlToText(&text, doc.get(), nullptr);
    EXPECT_EQ(text, libxml2Text(doc.get()));
    if (c.simple) {
      EXPECT_EQ(own, text);
    }
  }

  // Documents made with the tree functions, as the library makes them;
  // their texts are taken as they are and escaped on output.
  XmlDocPtr made(xmlNewDoc(x("1.0")));
  xmlNode* root = xmlNewDocNode(made.get(), nullptr, x("r"), nullptr);
  xmlDocSetRootElement(made.get(), root);
  // The content holds characters that must be escaped, a CR and a CDATA terminator. A null content
  // leaves the element with no child at all.
  xmlNewTextChild(root, nullptr, x("a"), x("1 < 2 & 3 > \r\n\xc3\xa9 ]]>"));
  xmlNewTextChild(root, nullptr, x("empty"), x(""));
  xmlNewTextChild(root, nullptr, x("none"), nullptr);
  xmlNewProp(root, x("v"), x("\"q\" <&> \t\n\r \xc3\xa9"));
  xmlNewProp(root, x("w"), nullptr);
  xmlNode* data = xmlNewTextChild(root, nullptr, x("data"), nullptr);
  // Seven bytes: the whole string, including both "]]>" sequences, followed by an ordinary text
  // node in the same element.
  xmlAddChild(data, xmlNewCDataBlock(made.get(), x("]]>x]]>"), 7));
  xmlAddChild(data, xmlNewText(x("after")));
  xmlNode* noenc = xmlNewTextChild(root, nullptr, x("raw"), nullptr);
  std::string own, text;
  EXPECT_TRUE(simpleXmlToText(made.get(), &own));
  xmlToText(&text, made.get(), nullptr);
  EXPECT_EQ(text, libxml2Text(made.get()));
  EXPECT_EQ(own, text);
  // Text libxml2 writes unescaped is left to it.
  xmlNode* unescaped = xmlNewText(x("<raw/>"));
  // With this name the text node is written unescaped by libxml2. The simple writer declines such
  // a document, and the raw markup shows up in the output.
  unescaped->name = xmlStringTextNoenc;
  xmlAddChild(noenc, unescaped);
  EXPECT_FALSE(simpleXmlToText(made.get(), &own));
  xmlToText(&text, made.get(), nullptr);
  EXPECT_EQ(text, libxml2Text(made.get()));
  EXPECT_NE(text.find("<raw><raw/></raw>"), std::string::npos) << text;
}

// Random documents of the kinds the writer takes: any mix of nesting,
// attributes, text, blank text, CDATA and empty elements.
TEST(XmlText, WritesWhatLibxml2WritesForRandomTrees) {
  // A fixed seed makes every run build the same 300 trees. next(n) drops the low 8 bits of the
  // state and reduces the rest modulo n.
  std::uint32_t state = 12345;
  auto next = [&state](std::uint32_t n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
  };
  const char* texts[] = {"",     " ",        "\n  ", "a",    "x<y", "&",
                         "\r\n", "\xc3\xa9", "]]>",  "q\"'", "\t"};
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    XmlDocPtr doc(xmlNewDoc(x("1.0")));
    xmlNode* root = xmlNewDocNode(doc.get(), nullptr, x("r"), nullptr);
    xmlDocSetRootElement(doc.get(), root);
    std::vector<xmlNode*> elements = {root};
    // Between 1 and 40 additions per tree. Each picks any element made so far as its parent, so
    // both depth and breadth vary.
    int count = 1 + static_cast<int>(next(40));
    for (int i = 0; i < count; ++i) {
      xmlNode* parent = elements[next(elements.size())];
      const char* text = texts[next(std::size(texts))];
      // Two choices in five add a child element. The rest add a text node, a CDATA block or an
      // attribute, with the element and attribute names alternating on i's parity.
      switch (next(5)) {
        case 0:
        case 1:
          elements.push_back(xmlNewTextChild(
              parent, nullptr, x(i % 2 ? "e" : "element"), nullptr));
          break;
        case 2:
          xmlAddChild(parent, xmlNewText(x(text)));
          break;
        case 3:
          xmlAddChild(parent,
                      xmlNewCDataBlock(doc.get(), x(text),
                                       static_cast<int>(std::strlen(text))));
          break;
        default:
          xmlNewProp(parent, x(i % 2 ? "a" : "b"), x(text));
      }
    }
    std::string own;
    // Every such tree must be accepted by the simple writer and come out byte for byte as libxml2
    // writes it.
    ASSERT_TRUE(simpleXmlToText(doc.get(), &own));
    EXPECT_EQ(own, libxml2Text(doc.get()));
  }
}

// Hostile documents: each is refused, neither loading anything from disk
// or network nor expanding without bound.
std::string hostile(const std::string& name, const std::string& secretPath) {
  // a is 10 characters, and each later entity from b to k holds ten references to the one before.
  // So &k; would expand to 10^11 characters.
  if (name == "billion laughs") {
    std::string d = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">";
    for (char e = 'b'; e <= 'k'; ++e) {
      d += std::string("<!ENTITY ") + e + " \"";
      for (int i = 0; i < 10; ++i) d += std::string("&") + char(e - 1) + ";";
      d += "\">";
    }
    return d + "]><r><v>&k;</v></r>";
  }
  if (name == "quadratic blow-up") {
    // Twenty thousand references to a 20000-character entity would give 400 000 000 characters.
    std::string d =
        "<!DOCTYPE r [<!ENTITY a \"" + std::string(20000, 'a') + "\">]><r><v>";
    for (int i = 0; i < 20000; ++i) d += "&a;";
    return d + "</v></r>";
  }
  // The three external cases point a general entity, a parameter entity and a DTD at a local file
  // or a loopback port.
  if (name == "external general entity")
    return "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secretPath +
           "\">]><r><v>&x;</v></r>";
  if (name == "external parameter entity")
    return "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + secretPath +
           "\"> %p;]><r><v>1</v></r>";
  if (name == "external DTD")
    return "<!DOCTYPE r SYSTEM \"http://127.0.0.1:9/evil.dtd\"><r><v>1</v></r>";
  if (name == "nesting deeper than 256") {
    std::string d;
    for (int i = 0; i < 300; ++i) d += "<n>";
    for (int i = 0; i < 300; ++i) d += "</n>";
    return d;
  }
  // Any other name gives the empty text, which textToXml also refuses.
  return "";
}

// The depth the parser reads is what kMaxXmlDepth says, and elementDepth
// measures documents however deep they are built.
TEST(XmlText, DepthIsMeasuredAndBounded) {
  XmlDocPtr doc;
  const std::string atLimit = test::nestedElements(kMaxXmlDepth);
  const std::string past = test::nestedElements(kMaxXmlDepth + 1);
  // Exactly kMaxXmlDepth nested elements parse and measure that depth; one more is a read error.
  ASSERT_EQ(textToXml(atLimit.data(), atLimit.size(), &doc, nullptr), 0);
  EXPECT_EQ(elementDepth(xmlDocGetRootElement(doc.get())), kMaxXmlDepth);
  EXPECT_EQ(textToXml(past.data(), past.size(), &doc, nullptr),
            KEST_E_XML_READ);
  struct Case {
    const char* text;
    int depth;
  } cases[] = {
      {"<a/>", 1},
      {"<a>text<!-- c --><?pi x?></a>", 1},
      {"<a><b/><c><d/></c><e/></a>", 3},
      {"<a><b><c/></b>tail<d/></a>", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(textToXml(c.text, std::strlen(c.text), &doc, nullptr), 0);
    EXPECT_EQ(elementDepth(xmlDocGetRootElement(doc.get())), c.depth);
  }
  // Built, not parsed: deeper than any parse, measured all the same.
  XmlDocPtr built(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
  xmlNode* node = xmlNewDocNode(built.get(), nullptr,
                                reinterpret_cast<const xmlChar*>("d"), nullptr);
  xmlDocSetRootElement(built.get(), node);
  // 100000 levels built directly with the tree functions, far past what parsing allows.
  for (int i = 1; i < 100000; ++i)
    node = xmlNewChild(node, nullptr, reinterpret_cast<const xmlChar*>("d"),
                       nullptr);
  EXPECT_EQ(elementDepth(xmlDocGetRootElement(built.get())), 100000);
  // A null node has depth 0.
  EXPECT_EQ(elementDepth(nullptr), 0);
}

TEST(XmlText, HostileDocumentsAreRefused) {
  std::string secretPath = "/etc/hostname";
  for (const char* name :
       {"billion laughs", "quadratic blow-up", "external general entity",
        "external parameter entity", "external DTD",
        "nesting deeper than 256"}) {
    SCOPED_TRACE(name);
    std::string text = hostile(name, secretPath);
    XmlDocPtr doc;
    // Every hostile text must give KEST_E_XML_READ and leave no document behind.
    EXPECT_STATUS(textToXml(text.data(), text.size(), &doc, nullptr),
                  KEST_E_XML_READ);
    EXPECT_EQ(doc, nullptr);
  }
  // The billion laughs fail in the parser itself, whatever the caller does
  // with the document afterwards.
  EXPECT_EQ(parseXmlText(hostile("billion laughs", secretPath).c_str()),
            nullptr);
}

}  // namespace
}  // namespace vorlan
