// The SOAP envelope, the library ID and the reading of replies.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "runtime/logging.h"
#include "runtime/payloadCipher.h"
#include "soap/clientSoap.h"
#include "soap/kestsoap.h"
#include "testUtil.h"

namespace vorlan {
namespace {

// Parses `text` with textToXml and records a non-fatal failure when the status is not 0, so a
// caller still gets back whatever textToXml stored and can go on to its own checks.
XmlDocPtr parse(const std::string& text) {
  XmlDocPtr doc;
  EXPECT_EQ(textToXml(text.data(), text.size(), &doc, nullptr), 0);
  return doc;
}

// Collects the names of direct element children only, skipping text, comment and other node kinds,
// so the whitespace between elements in indented output never shows up. Prefixed elements read
// from parsed text come back by their local name, as the Header and Body check below relies on.
std::vector<std::string> elementNames(xmlNode* parent) {
  std::vector<std::string> names;
  for (xmlNode* n = parent->children; n != nullptr; n = n->next)
    if (n->type == XML_ELEMENT_NODE)
      names.push_back(reinterpret_cast<const char*>(n->name));
  return names;
}

// makeLibraryId must be deterministic, always 20 characters long, carry each ID as five decimal
// digits, and refuse any ID that needs a sixth digit.
TEST(LibraryId, IsStableAndBounded) {
  std::string id, again;
  ASSERT_EQ(makeLibraryId(42, 7, &id), 0);
  ASSERT_EQ(makeLibraryId(42, 7, &again), 0);
  EXPECT_EQ(id, again);
  // Twenty characters are ten bytes written as two hex digits each, which is why the loop below
  // reads the pairs at 2*i.
  ASSERT_EQ(id.size(), 20u);
  // Undoing the exclusive or gives the IDs back.
  const char key[] = "Vn4rQ8zKt2Lw7Xp1Hc9MbS";
  std::string plain;
  // Each hex pair, parsed in base 16 and XORed with the key byte at the same index, gives back one
  // plain character. Customer 42 and product 7 become "00042" followed by "00007".
  for (int i = 0; i < 10; ++i)
    plain +=
        static_cast<char>(std::stoi(id.substr(2 * i, 2), nullptr, 16) ^ key[i]);
  EXPECT_EQ(plain, "0004200007");
  // 100000 needs six digits and cannot fit the five-digit field, in either position.
  EXPECT_STATUS(makeLibraryId(100000, 7, &id), KEST_E_CIPHER_DATA);
  EXPECT_STATUS(makeLibraryId(7, 100000, &id), KEST_E_CIPHER_DATA);
  // After a refusal the output is cleared, not left holding the ID from the earlier successful
  // call.
  EXPECT_TRUE(id.empty());
  // 99999 is the largest value that fits both fields, so the boundary itself must still pass.
  EXPECT_EQ(makeLibraryId(99999, 99999, &id), 0);
}

// readLibraryId must invert makeLibraryId for the extremes and for ordinary pairs. The outputs
// start at 1, so a reader that left them untouched would fail the 0, 0 row.
TEST(LibraryId, ReadsBackWhatItMakesAndNothingElse) {
  for (auto [customer, product] :
       {std::pair<std::uint32_t, std::uint32_t>{0, 0},
        {42, 7},
        {12345, 1},
        {99999, 99999}}) {
    std::string id;
    ASSERT_EQ(makeLibraryId(customer, product, &id), 0);
    // Non-zero starting values let the test tell a real read of 0 from an output that was never
    // written.
    std::uint32_t c = 1, p = 1;
    EXPECT_EQ(readLibraryId(id, &c, &p), 0) << id;
    EXPECT_EQ(c, customer);
    EXPECT_EQ(p, product);
  }
  std::string good;
  ASSERT_EQ(makeLibraryId(42, 7, &good), 0);
  // makeLibraryId writes lowercase hex, as the ASSERT_NE proves that at least one letter changes.
  // The uppercase form must then be refused, so the reader does not fold case.
  std::string upper = good;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  ASSERT_NE(upper, good);
  std::string notHex = good;
  // 'g' is just past the hex letters, so this form is the right length but not hex.
  notHex[3] = 'g';
  // Refused forms, in order: empty, the placeholder ID the envelope uses when none is given, one
  // character short, one character long, uppercase, a non-hex character, and two forms that are
  // valid hex but whose XOR is not all digits.
  const std::string refused[] = {
      "",
      "KESTNA",
      good.substr(0, 19),
      good + "0",
      upper,
      notHex,
      // Hex, but the exclusive or gives no digits.
      std::string(20, '0'),
      // Every byte a digit XORed with the key but the last, which gives
      // the character after '9'.
      [&] {
        // Writes the last two hex digits so that XOR with kLibraryKey[9] gives ':', the character
        // just after '9'. The first 18 characters stay valid, so only the upper bound of the digit
        // check on the last byte can reject this ID.
        char last[3];
        std::snprintf(last, sizeof last, "%02x", ':' ^ kLibraryKey[9]);
        return good.substr(0, 18) + last;
      }(),
  };
  // On every refusal both outputs are reset to 0, overwriting the 1s set just before.
  for (const std::string& id : refused) {
    std::uint32_t c = 1, p = 1;
    EXPECT_STATUS(readLibraryId(id, &c, &p), KEST_E_CIPHER_DATA) << id;
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(p, 0u);
  }
}

// An envelope with encoding 1, no library ID (null with number 0) and no payload must start with
// the UTF-8 declaration and declare seven namespaces in a fixed order. It must also parse back
// into exactly a Header followed by a Body.
TEST(Envelope, HasItsFixedShape) {
  std::string text;
  ASSERT_EQ(buildSoapEnvelope(1, &text, "KestavornKVA/4.0.0.29", nullptr, 0,
                              "GetLocation", nullptr, nullptr),
            0);
  // rfind with a start position of 0 only matches at the very beginning, so this is a starts-with
  // check.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
  EXPECT_NE(
      text.find("<SOAP-ENV:Envelope "
                "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
                "xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\" "
                "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
                "xmlns:KestActServ=\"http://services.kestavorn.example/"
                "KestActServ\" "
                "xmlns:KestActServ2=\"http://services.kestavorn.example/"
                "KestActServSoap\" "
                "xmlns:KestActServ3=\"http://services.kestavorn.example/"
                "KestActServSoap12\">"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("<SOAPKestParms "
                      "xmlns=\"http://services.kestavorn.example/"
                      "KestActServ\">"),
            std::string::npos);
  // Parsing the text back proves it is well-formed, which the string searches above cannot show.
  XmlDocPtr doc = parse(text);
  xmlNode* root = xmlDocGetRootElement(doc.get());
  EXPECT_EQ(elementNames(root), (std::vector<std::string>{"Header", "Body"}));
  std::optional<std::string> value;
  // With a null library ID the envelope carries "KESTNA", and headerInformation holds the number
  // argument in decimal, here 0.
  getXmlString(&value, "libraryID", doc.get(), nullptr, nullptr);
  EXPECT_EQ(value, "KESTNA");
  getXmlString(&value, "headerInformation", doc.get(), nullptr, nullptr);
  EXPECT_EQ(value, "0");
  getXmlString(&value, "libraryInformation", doc.get(), nullptr, nullptr);
  EXPECT_EQ(value, "KestavornKVA/4.0.0.29");
  xmlNode* op = nullptr;
  // Without a payload the operation element has no children at all, not even an empty XMLData.
  ASSERT_EQ(findXmlElement(doc.get(), "GetLocation", &op, nullptr), 0);
  EXPECT_EQ(op->children, nullptr);
  // A null operation name is refused with KEST_E_SOAP_FUNCTION, whatever the other arguments are.
  EXPECT_STATUS(
      buildSoapEnvelope(1, &text, "x", nullptr, 0, nullptr, nullptr, nullptr),
      KEST_E_SOAP_FUNCTION);
  // With encoding 1 the one-byte payload "a" is refused with KEST_E_CIPHER_TOO_LONG, while the
  // case table below shows "ab" accepted under the same encoding.
  EXPECT_STATUS(
      buildSoapEnvelope(1, &text, "x", nullptr, 0, "Op", "a", nullptr),
      KEST_E_CIPHER_TOO_LONG);
}

// Casts a narrow string to libxml2's xmlChar pointer so literals can be passed straight to its
// tree functions.
const xmlChar* x(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// The envelope as a libxml2 tree serialised by libxml2, with `cdata` as
// XMLData's content (null: no XMLData): the reference the envelope's text
// must equal byte for byte.
std::string libxml2Envelope(const char* clientInfo, const char* libraryId,
                            const char* number, const std::string& operation,
                            const char* cdata) {
  // Builds the tree in the same order the envelope writes it. libxml2 serialises children and
  // attributes in insertion order, so the order of these calls fixes the order of the reference
  // text.
  XmlDocPtr doc(xmlNewDoc(x("1.0")));
  xmlNode* root =
      xmlNewDocNode(doc.get(), nullptr, x("SOAP-ENV:Envelope"), nullptr);
  xmlDocSetRootElement(doc.get(), root);
  // The three service namespaces are kServiceNamespace itself plus the "Soap" and "Soap12"
  // suffixes, matching the KestActServ, KestActServ2 and KestActServ3 declarations checked in the
  // shape test.
  std::string ns = kServiceNamespace;
  std::string soap = ns + "Soap", soap12 = ns + "Soap12";
  const std::pair<const char*, const char*> namespaces[] = {
      {"xmlns:SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope"},
      {"xmlns:SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding"},
      {"xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance"},
      {"xmlns:xsd", "http://www.w3.org/2001/XMLSchema"},
      {"xmlns:KestActServ", ns.c_str()},
      {"xmlns:KestActServ2", soap.c_str()},
      {"xmlns:KestActServ3", soap12.c_str()},
  };
  // The declarations are added through xmlNewProp as ordinary attributes named "xmlns:...", so
  // libxml2 writes them back in exactly this order.
  for (const auto& [name, value] : namespaces)
    xmlNewProp(root, x(name), x(value));
  xmlNode* header =
      xmlNewTextChild(root, nullptr, x("SOAP-ENV:Header"), nullptr);
  xmlNode* parms =
      xmlNewTextChild(header, nullptr, x("SOAPKestParms"), nullptr);
  // The header parameters element carries a default namespace, which is the xmlns attribute the
  // shape test finds on SOAPKestParms.
  xmlNewProp(parms, x("xmlns"), x(ns.c_str()));
  // A null clientInfo gives an element with no content. xmlNewTextChild escapes markup characters
  // in its content, which the case table exercises with "<", "&", quotes and CR.
  xmlNewTextChild(parms, nullptr, x("libraryInformation"),
                  clientInfo != nullptr ? x(clientInfo) : nullptr);
  // libraryId and number go in unchanged; the caller supplies "KESTNA" and the decimal text for
  // the defaults.
  xmlNewTextChild(parms, nullptr, x("libraryID"), x(libraryId));
  xmlNewTextChild(parms, nullptr, x("headerInformation"), x(number));
  xmlNode* body = xmlNewTextChild(root, nullptr, x("SOAP-ENV:Body"), nullptr);
  // The operation element takes the KestActServ prefix, while Header and Body take the SOAP-ENV
  // prefix.
  std::string name = "KestActServ:" + operation;
  xmlNode* op = xmlNewTextChild(body, nullptr, x(name.c_str()), nullptr);
  // A null cdata means no XMLData element at all. An empty string still produces XMLData holding
  // an empty CDATA section, as the "" payload case expects.
  if (cdata != nullptr) {
    xmlNode* data =
        xmlNewTextChild(op, nullptr, x("KestActServ:XMLData"), nullptr);
    // The CDATA block is given an explicit length from strlen. It is never escaped, so whatever
    // libxml2 writes for contents holding "]]>" is what the envelope must match.
    xmlAddChild(data, xmlNewCDataBlock(doc.get(), x(cdata),
                                       static_cast<int>(std::strlen(cdata))));
  }
  xmlChar* dump = nullptr;
  int size = 0;
  // The format flag 1 makes libxml2 indent the tree, and the "UTF-8" encoding puts
  // encoding="UTF-8" into the declaration. The envelope must reproduce both byte for byte.
  xmlDocDumpFormatMemoryEnc(doc.get(), &dump, &size, "UTF-8", 1);
  // The buffer and size come from libxml2. The text is copied into a std::string before xmlFree
  // releases the buffer.
  std::string text(reinterpret_cast<const char*>(dump),
                   static_cast<std::size_t>(size));
  xmlFree(dump);
  return text;
}

// The envelope's text is what libxml2 writes for the envelope's tree, for
// any texts in it: the service expects that shape, down to the order of
// the namespace declarations.
TEST(Envelope, IsWhatLibxml2WritesForItsTree) {
  // The record holds an escaped ampersand, so the payload carries both markup and an entity
  // through the envelope.
  const std::string record =
      "<?xml version=\"1.0\"?>\n<vorlanserver><a>b &amp; c</a>"
      "</vorlanserver>\n";
  // Encoding 1 enciphers the payload. Encoding 0 puts the payload into the CDATA section as it is,
  // which is why only encoding-1 cases take their CDATA from the envelope itself.
  struct Case {
    int encoding;
    const char* clientInfo;
    const char* libraryId;
    std::uint64_t number;
    const char* operation;
    const char* payload;
  } cases[] = {
      {1, "KestavornKVA/4.0.0.29", "00ff", 7, "RecordFeatureStart",
       record.c_str()},
      {1, "KestavornKVA/4.0.0.29", nullptr, 0, "GetLocation", nullptr},
      {1, nullptr, "", UINT64_MAX, "Op", "ab"},
      {1, "", "id", 1, "Op", nullptr},
      {1, "a<b>&c\r\n\t\"d'\xc3\xa9", "<&>\r", 42, "Op", nullptr},
      {0, "KestavornKVA/4.0.0.29", "00ff", 3, "RecordLogin", record.c_str()},
      {0, "x", "y", 0, "Op", "]]>a]]>]]]>b]]"},
      {0, "x", "y", 0, "Op", "]]>"},
      {0, "x", "y", 0, "Op", "x\r<&>\xc3\xa9"},
      {0, "x", "y", 0, "Op", ""},
  };
  // Each case is traced by its operation and payload, so a failing row can be told apart from the
  // others.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " +
                 (c.payload != nullptr ? c.payload : "(no payload)"));
    std::string text;
    ASSERT_STATUS(
        buildSoapEnvelope(c.encoding, &text, c.clientInfo, c.libraryId,
                          c.number, c.operation, c.payload, nullptr),
        KEST_OK);
    // The enciphered payload has a salt of its own: the reference takes
    // the envelope's, which the other tests prove deciphers to the record.
    std::string cdata = c.payload != nullptr ? c.payload : "";
    // For encoding 1, the CDATA contents are cut from the envelope's own text. They start 9
    // characters after "<![CDATA[" (its length) and run up to the next "]]>", so the reference
    // reuses the envelope's salt.
    if (c.encoding == 1 && c.payload != nullptr) {
      std::size_t start = text.find("<![CDATA[") + 9;
      cdata = text.substr(start, text.find("]]>", start) - start);
    }
    // The reference replaces a null library ID with "KESTNA" and writes the number in decimal.
    // UINT64_MAX therefore becomes its full twenty-digit form.
    EXPECT_EQ(text,
              libxml2Envelope(c.clientInfo,
                              c.libraryId != nullptr ? c.libraryId : "KESTNA",
                              std::to_string(c.number).c_str(), c.operation,
                              c.payload != nullptr ? cdata.c_str() : nullptr));
  }
}

// An enciphered record must sit in XMLData as the operation's only element, held in exactly one
// CDATA node, and must decipher back to the record byte for byte.
TEST(Envelope, CarriesTheRecordEnciphered) {
  std::string record =
      "<?xml version=\"1.0\"?>\n<vorlanserver><a>b &amp; c</a>"
      "</vorlanserver>\n";
  std::string text;
  ASSERT_EQ(buildSoapEnvelope(1, &text, "KestavornKVA/4.0.0.29", "00ff", 7,
                              "RecordFeatureStart", record.c_str(), nullptr),
            0);
  XmlDocPtr doc = parse(text);
  xmlNode* op = nullptr;
  ASSERT_EQ(findXmlElement(doc.get(), "RecordFeatureStart", &op, nullptr), 0);
  EXPECT_EQ(elementNames(op), std::vector<std::string>{"XMLData"});
  xmlNode* data = op->children;
  while (data->type != XML_ELEMENT_NODE) data = data->next;
  ASSERT_NE(data->children, nullptr);
  // A single CDATA child with no sibling means the cipher text was not split across nodes.
  EXPECT_EQ(data->children->type, XML_CDATA_SECTION_NODE);
  EXPECT_EQ(data->children->next, nullptr);
  std::string plain;
  // payloadDecipher reverses the envelope's encipherment, so equality with the record proves the
  // round trip.
  ASSERT_EQ(payloadDecipher(
                reinterpret_cast<const char*>(data->children->content), &plain),
            0);
  EXPECT_EQ(plain, record);
  std::optional<std::string> value;
  getXmlString(&value, "headerInformation", doc.get(), nullptr, nullptr);
  EXPECT_EQ(value, "7");
}

// A reply as the service sends it, around an inner document.
std::string reply(const std::string& operation, const std::string& inner) {
  // Enciphers `inner` with payloadEncipher and places the cipher text in <operation>Result inside
  // <operation>Response, under a default namespace in a SOAP 1.2 Body. The C string from
  // payloadEncipher is released with free once it has been copied in.
  char* cipher = nullptr;
  EXPECT_EQ(payloadEncipher(inner.c_str(), &cipher), 0);
  std::string text =
      "<?xml version=\"1.0\"?><soap:Envelope "
      "xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body><" +
      operation + "Response xmlns=\"urn:x\"><" + operation + "Result>" +
      cipher + "</" + operation + "Result></" + operation +
      "Response></soap:Body></soap:Envelope>";
  std::free(cipher);
  return text;
}

// Wraps `body` in a vorlanserver root after an XML declaration, the form the tests treat as the
// service's inner document.
std::string inner(const std::string& body) {
  return "<?xml version=\"1.0\"?><vorlanserver>" + body + "</vorlanserver>";
}

// parseSoapReply(1, "Op", ...) must return the expected status and hand back a document only when
// the inner document parsed. Any return value starting with "0" is a success, even "0abc". A -5
// maps to the customer-ID status unless a KestavornDaemon element marks a relay, in which case the
// raw -5 comes back. A missing returnvalue gives KEST_E_SERVER_NO_INFO but still returns the
// document.
TEST(SoapReplyParsing, MapsEachReplyToItsStatus) {
  struct Case {
    const char* name;
    std::string bytes;
    int rc;
    bool document;
  } cases[] = {
      {"0", reply("Op", inner("<returnvalue>0</returnvalue>")), 0, true},
      {"00", reply("Op", inner("<returnvalue>00</returnvalue>")), 0, true},
      {"0abc", reply("Op", inner("<returnvalue>0abc</returnvalue>")), 0, true},
      {"-5", reply("Op", inner("<returnvalue>-5</returnvalue>")),
       KEST_E_SERVER_CUSTOMER_ID, true},
      {"-5 from a relay",
       reply("Op", inner("<returnvalue>-5</returnvalue>"
                         "<KestavornDaemon>1</KestavornDaemon>")),
       -5, true},
      {"abc", reply("Op", inner("<returnvalue>abc</returnvalue>")),
       KEST_E_SERVER_FAILURE, true},
      {"-32", reply("Op", inner("<returnvalue>-32</returnvalue>")),
       KEST_E_SERVER_INTERNAL, true},
      {"no returnvalue", reply("Op", inner("<other>1</other>")),
       KEST_E_SERVER_NO_INFO, true},
      {"wrong operation", reply("Other", inner("<returnvalue>0</returnvalue>")),
       KEST_E_SERVER_FUNCTION, false},
      {"fault",
       "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\">"
       "<soap:Body><soap:Fault><soap:Reason><soap:Text>bad</soap:Text>"
       "</soap:Reason></soap:Fault></soap:Body></soap:Envelope>",
       KEST_E_SERVER_FUNCTION, false},
      {"empty body", "", KEST_E_SERVER_XML, false},
      {"not xml", "HTTP garbage <", KEST_E_SERVER_XML, false},
      {"empty result", "<r><OpResult/></r>", KEST_E_SERVER_XML, false},
      {"undecipherable", "<r><OpResult>zz</OpResult></r>", KEST_E_CIPHER_KEY,
       false},
      {"inner not xml", reply("Op", "not xml"), KEST_E_XML_READ, false},
      {"inner doctype",
       reply("Op",
             "<!DOCTYPE v [<!ENTITY a \"aaaa\">]><vorlanserver>"
             "<returnvalue>&a;</returnvalue></vorlanserver>"),
       KEST_E_XML_READ, false},
      {"doctype envelope",
       "<!DOCTYPE r [<!ENTITY a \"" + std::string(1000, 'a') +
           "\">]><r><OpResult>&a;&a;&a;</OpResult></r>",
       KEST_E_SERVER_XML, false},
  };
  // Every case uses a fresh document pointer, so a document left over from an earlier case cannot
  // satisfy the check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XmlDocPtr doc;
    EXPECT_EQ(
        parseSoapReply(1, "Op", c.bytes.data(), c.bytes.size(), &doc, nullptr),
        c.rc);
    // Envelope-level failures, faults and wrong operations return no document. Failures read from
    // the inner document's contents still return it.
    EXPECT_EQ(doc != nullptr, c.document);
  }
}

// A return value other than one starting with "0" is a refusal, and must
// never read as a success, whatever number the server puts there.
TEST(SoapReplyParsing, NoReturnValueReadsAsASuccessUnlessItIsOne) {
  // Success needs a leading "0". Values from 1 upward, values outside the int range and text
  // without a number all map to KEST_E_SERVER_FAILURE. A relay passes a negative number through,
  // but a positive "5" or an out-of-range "-2147483649" from a relay still gets the failure
  // status.
  struct Case {
    const char* value;
    bool relay;
    int rc;
  } cases[] = {
      {"0", false, KEST_OK},
      {"00", false, KEST_OK},
      {"-5", false, KEST_E_SERVER_CUSTOMER_ID},
      {"-5", true, -5},
      {"-32", false, KEST_E_SERVER_INTERNAL},
      {"4200", false, KEST_E_SERVER_FAILURE},
      {"5000", false, KEST_E_SERVER_FAILURE},
      {"5", true, KEST_E_SERVER_FAILURE},
      {"2147483648", false, KEST_E_SERVER_FAILURE},
      {"-2147483649", false, KEST_E_SERVER_FAILURE},
      {"-2147483649", true, KEST_E_SERVER_FAILURE},
      {"99999999999999999999", false, KEST_E_SERVER_FAILURE},
      {"abc", false, KEST_E_SERVER_FAILURE},
      {"<!-- nothing -->", false, KEST_E_SERVER_FAILURE},  // the empty text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + (c.relay ? " from a relay" : ""));
    // The relay mark, when asked for, follows returnvalue inside the same vorlanserver root.
    std::string body = std::string("<returnvalue>") + c.value +
                       "</returnvalue>" +
                       (c.relay ? "<KestavornDaemon>1</KestavornDaemon>" : "");
    std::string bytes = reply("Op", inner(body));
    XmlDocPtr doc;
    EXPECT_STATUS(
        parseSoapReply(1, "Op", bytes.data(), bytes.size(), &doc, nullptr),
        c.rc);
    // Every case here has a well-formed inner document, so a document always comes back whatever
    // the status.
    EXPECT_NE(doc, nullptr);
  }
}

// Some checks of libxml2 grow faster than the text (duplicate attributes
// are looked for pairwise): shapes the service never sends are refused
// before it parses them, so that no reply can pin a worker.
TEST(SoapReplyParsing, HostileShapesAreRefusedCheaply) {
  // Each attribute is " aN=''", e.g. " a0=''" is 6 characters. The loop runs until the text passes
  // 60 KiB, which gives several thousand distinct attributes.
  std::string attributes;
  for (int i = 0; attributes.size() < 60 * 1024; ++i)
    attributes += " a" + std::to_string(i) + "=''";
  // Two hundred nested d elements, a depth far beyond any reply the service sends.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "<d>";
  for (int i = 0; i < 200; ++i) deep += "</d>";
  // Shapes in the envelope fail with KEST_E_SERVER_XML. The same shapes inside the deciphered
  // result fail with KEST_E_XML_READ, so each stage has its own status.
  struct Case {
    const char* name;
    std::string bytes;
    int rc;
  } cases[] = {
      {"attributes on the envelope", "<r" + attributes + "/>",
       KEST_E_SERVER_XML},
      {"nesting in the envelope", "<r>" + deep + "</r>", KEST_E_SERVER_XML},
      {"attributes in the result",
       reply("Op", inner("<returnvalue a" + attributes + ">0</returnvalue>")),
       KEST_E_XML_READ},
      {"nesting in the result",
       reply("Op", inner(deep + "<returnvalue>0</returnvalue>")),
       KEST_E_XML_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timespec before, after;
    // Thread CPU time leaves out waiting and scheduling, so only the work the parse does counts
    // against the 50 ms bound.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    XmlDocPtr doc;
    EXPECT_STATUS(
        parseSoapReply(1, "Op", c.bytes.data(), c.bytes.size(), &doc, nullptr),
        c.rc);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    // Seconds become milliseconds and nanoseconds are divided by 1e6. A negative nanosecond
    // difference when the second rolls over is absorbed by the sum.
    double ms = (after.tv_sec - before.tv_sec) * 1e3 +
                (after.tv_nsec - before.tv_nsec) / 1e6;
    EXPECT_LT(ms, 50.0);
  }
  // What the service does send stays well inside.
  std::string normal = reply("Op", inner("<returnvalue>0</returnvalue>"));
  // The ordinary reply must still parse to KEST_OK.
  XmlDocPtr doc;
  EXPECT_STATUS(
      parseSoapReply(1, "Op", normal.data(), normal.size(), &doc, nullptr),
      KEST_OK);
}

// `text` enciphered as the service enciphers a result.
std::string enciphered(const std::string& text) {
  // Enciphers `text` as reply does, but returns an empty string when payloadEncipher leaves no
  // cipher, then frees the C string.
  char* cipher = nullptr;
  EXPECT_EQ(payloadEncipher(text.c_str(), &cipher), 0);
  std::string out = cipher != nullptr ? cipher : "";
  std::free(cipher);
  return out;
}

// A reply whose result element holds `content` as it is.
std::string replyHolding(const std::string& content) {
  // `content` goes in unescaped, so callers can place markup, comments, CDATA or references
  // directly inside OpResult.
  return "<?xml version=\"1.0\"?><soap:Envelope "
         "xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>"
         "<OpResponse xmlns=\"urn:x\"><OpResult>" +
         content + "</OpResult></OpResponse></soap:Body></soap:Envelope>";
}

// `open` nested `n` times, closed again around `middle`.
std::string nested(int n, const std::string& middle) {
  // nested(2, "x") gives "<d><d>x</d></d>": the opening tags, the middle, then as many closing
  // tags.
  std::string text;
  for (int i = 0; i < n; ++i) text += "<d>";
  text += middle;
  for (int i = 0; i < n; ++i) text += "</d>";
  return text;
}

// An element with `n` attributes.
std::string withAttributes(const std::string& name, int n,
                           const std::string& content) {
  // Attributes are a0 to a(n-1), each with the value '1'. withAttributes("v", 2, "c") gives "<v
  // a0='1' a1='1'>c</v>".
  std::string text = "<" + name;
  for (int i = 0; i < n; ++i) text += " a" + std::to_string(i) + "='1'";
  return text + ">" + content + "</" + name + ">";
}

// Each way a reply can miss what the protocol says, and each way it can
// say it, with the code it gets and whether a reply document comes back.
// The markup around the result and the inner document (comments,
// processing instructions, CDATA, character references, split text,
// namespaces) matters only where the tree libxml2 builds for it differs.
TEST(SoapReplyParsing, EveryShapeOfReplyGetsItsCode) {
  // One successful and one refused inner document are enciphered once and reused across the cases.
  const std::string ok = enciphered(inner("<returnvalue>0</returnvalue>"));
  const std::string refused =
      enciphered(inner("<returnvalue>-5</returnvalue>"));
  // half and rest split the success cipher at its midpoint, so cases can spread it over two CDATA
  // sections or break it with a character reference.
  const std::string half = ok.substr(0, ok.size() / 2);
  const std::string rest = ok.substr(ok.size() / 2);
  struct Case {
    const char* name;
    std::string bytes;
    int rc;
    bool document;
  } cases[] = {
      // The envelope.
      {"envelope not well-formed", "<r><OpResult>" + ok + "</OpResult>",
       KEST_E_SERVER_XML, false},
      {"envelope with a NUL first", std::string("\0<r/>", 5), KEST_E_SERVER_XML,
       false},
      {"envelope in UTF-16", "\xFF\xFE<r/>", KEST_E_SERVER_XML, false},
      {"envelope with an undeclared entity",
       "<r><OpResult>&a;" + ok + "</OpResult></r>", KEST_E_SERVER_XML, false},
      {"envelope with a document type",
       "<!DOCTYPE r><r><OpResult>" + ok + "</OpResult></r>", KEST_E_SERVER_XML,
       false},
      {"envelope with an entity declared",
       "<!DOCTYPE r [<!ENTITY a \"" + ok +
           "\">]><r><OpResult>&a;</OpResult>"
           "</r>",
       KEST_E_SERVER_XML, false},
      {"envelope in another declared encoding",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><OpResult>" + ok +
           "</OpResult></r>",
       0, true},
      {"no result", "<r><Other>" + ok + "</Other></r>", KEST_E_SERVER_FUNCTION,
       false},
      {"a longer name only", "<r><OpResultX>" + ok + "</OpResultX></r>",
       KEST_E_SERVER_FUNCTION, false},
      {"result under an undeclared prefix",
       "<r><x:OpResult>" + ok + "</x:OpResult></r>", KEST_E_SERVER_FUNCTION,
       false},
      {"result under a declared prefix",
       "<r xmlns:x=\"urn:x\"><x:OpResult>" + ok + "</x:OpResult></r>", 0, true},
      {"result as the root", "<OpResult>" + ok + "</OpResult>", 0, true},
      {"fault with text", "<r><Fault><Reason>bad</Reason></Fault></r>",
       KEST_E_SERVER_FUNCTION, false},
      {"fault without text", "<r><Fault/></r>", KEST_E_SERVER_FUNCTION, false},
      {"fault before the result",
       "<r><Fault>bad</Fault><OpResult>" + ok + "</OpResult></r>", 0, true},
      {"the first of two results counts",
       "<r><OpResult>zz</OpResult><OpResult>" + ok + "</OpResult></r>",
       KEST_E_CIPHER_KEY, false},
      {"the second of two results is not read",
       "<r><OpResult>" + ok + "</OpResult><OpResult>zz</OpResult></r>", 0,
       true},
      {"result deep in the envelope",
       "<r>" + nested(40, "<OpResult>" + ok + "</OpResult>") + "</r>", 0, true},
      // The result's text.
      {"result empty", replyHolding(""), KEST_E_SERVER_XML, false},
      {"result closed at once", "<r><OpResult/></r>", KEST_E_SERVER_XML, false},
      {"result holding an element", replyHolding("<x>" + ok + "</x>"),
       KEST_E_CIPHER_KEY, false},
      {"result holding a comment first", replyHolding("<!--c-->" + ok),
       KEST_E_CIPHER_KEY, false},
      {"result holding a comment after", replyHolding(ok + "<!--c-->"), 0,
       true},
      {"result holding an instruction first", replyHolding("<?pi x?>" + ok),
       KEST_E_CIPHER_KEY, false},
      {"result as CDATA", replyHolding("<![CDATA[" + ok + "]]>"), 0, true},
      {"result as empty CDATA", replyHolding("<![CDATA[]]>"), KEST_E_CIPHER_KEY,
       false},
      {"result as two CDATA sections",
       replyHolding("<![CDATA[" + half + "]]><![CDATA[" + rest + "]]>"), 0,
       true},
      // A run of text and a CDATA section are two nodes: only the first is
      // read.
      {"result as text, then CDATA", replyHolding(ok + "<![CDATA[zz]]>"), 0,
       true},
      {"result as CDATA, then text", replyHolding("<![CDATA[" + ok + "]]>zz"),
       0, true},
      {"result after blank text", replyHolding("\n <![CDATA[" + ok + "]]>"),
       KEST_E_CIPHER_KEY, false},
      {"result split by a character reference",
       replyHolding(half + "&#" + std::to_string(int(rest[0])) + ";" +
                    rest.substr(1)),
       0, true},
      {"result that does not decipher", replyHolding("zz"), KEST_E_CIPHER_KEY,
       false},
      // The inner document.
      {"inner not well-formed", replyHolding(enciphered("not xml")),
       KEST_E_XML_READ, false},
      {"inner cut short",
       replyHolding(enciphered("<vorlanserver><returnvalue>0</returnvalue>")),
       KEST_E_XML_READ, false},
      {"inner without a root",
       replyHolding(enciphered("<?xml version=\"1.0\"?>")), KEST_E_XML_READ,
       false},
      {"inner with a document type",
       replyHolding(
           enciphered("<!DOCTYPE v><v><returnvalue>0</returnvalue></v>")),
       KEST_E_XML_READ, false},
      {"inner with an undeclared entity",
       replyHolding(enciphered("<v><returnvalue>&z;0</returnvalue></v>")),
       KEST_E_XML_READ, false},
      {"inner in UTF-16",
       replyHolding(enciphered("\xFF\xFE<v><returnvalue>0</returnvalue></v>")),
       KEST_E_XML_READ, false},
      {"inner without returnvalue",
       replyHolding(enciphered(inner("<other>0</other>"))),
       KEST_E_SERVER_NO_INFO, true},
      {"returnvalue empty", replyHolding(enciphered(inner("<returnvalue/>"))),
       KEST_E_SERVER_NO_INFO, true},
      {"the first returnvalue counts",
       replyHolding(
           enciphered(inner("<returnvalue/><returnvalue>0</returnvalue>"))),
       KEST_E_SERVER_NO_INFO, true},
      {"returnvalue as the root",
       replyHolding(enciphered("<returnvalue>0</returnvalue>")), 0, true},
      {"returnvalue deep",
       replyHolding(
           enciphered(inner(nested(30, "<returnvalue>0</returnvalue>")))),
       0, true},
      {"returnvalue under a prefix",
       replyHolding(enciphered(
           "<v xmlns:p=\"urn:p\"><p:returnvalue>0</p:returnvalue></v>")),
       0, true},
      {"returnvalue 0...",
       replyHolding(enciphered(inner("<returnvalue>0x1</returnvalue>"))), 0,
       true},
      {"returnvalue as a reference",
       replyHolding(enciphered(inner("<returnvalue>&#48;</returnvalue>"))), 0,
       true},
      {"returnvalue around an element",
       replyHolding(enciphered(inner("<returnvalue><x>-5</x>0</returnvalue>"))),
       0, true},
      {"returnvalue only in an element",
       replyHolding(enciphered(inner("<returnvalue><x>0</x></returnvalue>"))),
       KEST_E_SERVER_FAILURE, true},
      {"returnvalue in text and CDATA",
       replyHolding(enciphered(
           inner("<returnvalue>-<!--c--><![CDATA[5]]></returnvalue>"))),
       KEST_E_SERVER_CUSTOMER_ID, true},
      {"returnvalue after blank",
       replyHolding(enciphered(inner("<returnvalue> 0</returnvalue>"))),
       KEST_E_SERVER_FAILURE, true},
      {"returnvalue negative", replyHolding(refused), KEST_E_SERVER_CUSTOMER_ID,
       true},
      {"returnvalue with its message",
       replyHolding(enciphered(inner("<returnvalue>-5</returnvalue>"
                                     "<errormessage>no</errormessage>"))),
       KEST_E_SERVER_CUSTOMER_ID, true},
      {"returnvalue -32",
       replyHolding(enciphered(inner("<returnvalue>-32</returnvalue>"))),
       KEST_E_SERVER_INTERNAL, true},
      {"returnvalue huge",
       replyHolding(enciphered(
           inner("<returnvalue>-99999999999999999999</returnvalue>"))),
       KEST_E_SERVER_FAILURE, true},
      {"relay",
       replyHolding(enciphered(inner("<returnvalue>-5</returnvalue>"
                                     "<KestavornDaemon/>"))),
       -5, true},
      {"relay mark first and deep",
       replyHolding(enciphered(inner(nested(3, "<KestavornDaemon/>") +
                                     "<returnvalue>-5</returnvalue>"))),
       -5, true},
      {"relay mark as the root",
       replyHolding(enciphered(
           "<KestavornDaemon><returnvalue>-7</returnvalue></KestavornDaemon>")),
       -7, true},
      {"relay -32",
       replyHolding(enciphered(inner("<returnvalue>-32</returnvalue>"
                                     "<KestavornDaemon/>"))),
       KEST_E_SERVER_INTERNAL, true},
      {"relay mark with success",
       replyHolding(enciphered(inner("<returnvalue>0</returnvalue>"
                                     "<KestavornDaemon/>"))),
       0, true},
      {"comments and instructions around",
       "<?xml version=\"1.0\"?><!--a--><?pi b?><r><!--c--><OpResult>" +
           enciphered("<!--a--><?pi b?><v><!--c--><returnvalue>0"
                      "</returnvalue><?pi d?></v><!--e-->") +
           "</OpResult><?pi d?></r><!--e-->",
       0, true},
      // The bounds of the shape, in the envelope and in the result.
      {"envelope as deep as allowed",
       "<r>" + nested(kMaxReplyDepth - 2, "<OpResult>" + ok + "</OpResult>") +
           "</r>",
       0, true},
      {"envelope one deeper",
       "<r>" + nested(kMaxReplyDepth - 1, "<OpResult>" + ok + "</OpResult>") +
           "</r>",
       KEST_E_SERVER_XML, false},
      {"envelope attributes as many as allowed",
       withAttributes("r", kMaxReplyAttributes,
                      "<OpResult>" + ok + "</OpResult>"),
       0, true},
      {"envelope attributes one more",
       withAttributes("r", kMaxReplyAttributes + 1,
                      "<OpResult>" + ok + "</OpResult>"),
       KEST_E_SERVER_XML, false},
      {"inner as deep as allowed",
       replyHolding(enciphered(
           "<v>" + nested(kMaxReplyDepth - 2, "<returnvalue>0</returnvalue>") +
           "</v>")),
       0, true},
      {"inner one deeper",
       replyHolding(enciphered(
           "<v>" + nested(kMaxReplyDepth - 1, "<returnvalue>0</returnvalue>") +
           "</v>")),
       KEST_E_XML_READ, false},
      {"inner attributes as many as allowed",
       replyHolding(enciphered(withAttributes("v", kMaxReplyAttributes,
                                              "<returnvalue>0</returnvalue>"))),
       0, true},
      {"inner attributes one more",
       replyHolding(enciphered(withAttributes("v", kMaxReplyAttributes + 1,
                                              "<returnvalue>0</returnvalue>"))),
       KEST_E_XML_READ, false},
  };
  // Each case is parsed twice: once with a document output and once with a null output, as a
  // record's reply is read. Both parses must return the same status.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XmlDocPtr doc;
    EXPECT_STATUS(
        parseSoapReply(1, "Op", c.bytes.data(), c.bytes.size(), &doc, nullptr),
        c.rc);
    // A document comes back only when the inner document was parsed, matching the expected flag.
    EXPECT_EQ(doc != nullptr, c.document);
    // Read for its status only, as a record's reply is: the same code.
    EXPECT_STATUS(parseSoapReply(1, "Op", c.bytes.data(), c.bytes.size(),
                                 nullptr, nullptr),
                  c.rc);
  }
}

// A reply without its result that is a SOAP fault is told in one line with
// the fault's whole text, or "Server Error" when it has none; any other is
// not told as a fault.
TEST(SoapReplyParsing, FaultsAreToldWithTheirText) {
  // told is the fault text expected in the log. "with the result" drops the first 21 characters of
  // the reply, its XML declaration, so the envelope can be nested inside r after the Fault.
  struct Case {
    const char* name;
    std::string bytes;
    const char* told;  // null: no fault line
  } cases[] = {
      {"text", "<r><Fault><Reason>bad one</Reason></Fault></r>", "bad one"},
      {"text of all its parts",
       "<r><soap:Fault xmlns:soap=\"urn:s\"><soap:Code>c1 </soap:Code>"
       "<soap:Reason><!--x-->r2<![CDATA[ <c3>]]></soap:Reason></soap:Fault>"
       "<Fault>not this</Fault></r>",
       "c1 r2 &lt;c3&gt;"},
      {"none", "<r><Fault/></r>", "Server Error"},
      {"only a comment", "<r><Fault><!--x--></Fault></r>", "Server Error"},
      {"under an undeclared prefix", "<r><s:Fault>bad</s:Fault></r>", nullptr},
      {"with the result",
       "<r><Fault>bad</Fault>" +
           reply("Op", inner("<returnvalue>0</returnvalue>")).substr(21) +
           "</r>",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory and log, so a fault line from one case cannot satisfy
    // another.
    test::TempDir dir;
    LogContext* log = nullptr;
    ASSERT_STATUS(openLog(&log, 0, 64, 6, dir.file("soap.log").c_str()),
                  KEST_OK);
    XmlDocPtr doc;
    parseSoapReply(1, "Op", c.bytes.data(), c.bytes.size(), &doc, log);
    // Waits until the log has no pending records before closing it, so the file read next holds
    // everything this parse wrote.
    ASSERT_TRUE(test::waitUntil([log] { return pendingLogRecords(log) == 0; }));
    closeLog(log);
    std::string content = test::readFile(dir.file("soap.log"));
    // The prefix "Server Fault: clientSoap: " is 26 characters long, so the search from at + 26
    // finds the ": " that comes right before the fault text.
    std::size_t at = content.find("Server Fault: clientSoap: ");
    if (c.told == nullptr) {
      EXPECT_EQ(at, std::string::npos) << content;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << content;
    // Exactly one fault line per reply: "text of all its parts" shows the second Fault is never
    // told.
    EXPECT_EQ(content.find("Server Fault", at + 1), std::string::npos);
    std::size_t text = content.find(": ", at + 26);
    ASSERT_NE(text, std::string::npos);
    // The told text runs from just after ": " to the next '<', where the log's own markup closes
    // the message. Any '<' from the server must therefore already be escaped, as "&lt;c3&gt;"
    // shows.
    EXPECT_EQ(content.substr(text + 2, content.find('<', text) - text - 2),
              c.told)
        << content.substr(at, 200);
  }
}

// `text` as XML character data.
std::string escaped(const std::string& text) {
  // Escapes <, > and &. CR becomes "&#13;" because a literal CR in parsed text is normalised to a
  // line feed, which would lose the CR the forged text relies on.
  std::string out;
  for (char c : text) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else if (c == '\r')
      out += "&#13;";
    else
      out += c;
  }
  return out;
}

// Text from the network goes into the log as one line of plain text: it
// can neither end its record nor forge another, and it is cut short.
TEST(SoapReplyParsing, ServerTextNeverForgesTheLog) {
  // One log receives all three hostile replies: a fault, a refusal carrying an errormessage, and
  // text that is not XML.
  test::TempDir dir;
  LogContext* log = nullptr;
  ASSERT_STATUS(openLog(&log, 0, 64, 6, dir.file("soap.log").c_str()), KEST_OK);
  // forged tries to close the current log record, start a new one on a fresh line and end with a
  // CR.
  const std::string forged =
      "x</logmessage>\n<logmessage type=\"VORLAN\" gress=\"none\" "
      "loglevel=1 thid=1, pid=1>forged\r";
  // The 40000 extra characters check that a long fault text is cut short, which the 2000-character
  // line bound below verifies.
  std::string fault =
      "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\">"
      "<soap:Body><soap:Fault><soap:Reason><soap:Text>" +
      escaped(forged) + std::string(40000, 'f') +
      "</soap:Text></soap:Reason></soap:Fault></soap:Body></soap:Envelope>";
  std::string refused =
      reply("Op", inner("<returnvalue>-5</returnvalue><errormessage>" +
                        escaped(forged) + "</errormessage>"));
  XmlDocPtr doc;
  EXPECT_STATUS(parseSoapReply(1, "Op", fault.data(), fault.size(), &doc, log),
                KEST_E_SERVER_FUNCTION);
  EXPECT_STATUS(
      parseSoapReply(1, "Op", refused.data(), refused.size(), &doc, log),
      KEST_E_SERVER_CUSTOMER_ID);
  std::string notXml = forged + "<";
  EXPECT_STATUS(
      parseSoapReply(1, "Op", notXml.data(), notXml.size(), &doc, log),
      KEST_E_SERVER_XML);
  ASSERT_TRUE(test::waitUntil([log] { return pendingLogRecords(log) == 0; }));
  closeLog(log);
  std::string content = test::readFile(dir.file("soap.log"));
  std::size_t lines = 0;
  // Walks the file line by line, each line ending at its newline.
  for (std::size_t at = 0, nl;
       (nl = content.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = content.substr(at, nl - at);
    ++lines;
    EXPECT_LT(line.size(), 2000u) << line.substr(0, 100);
    // find equals rfind only when "forged" appears at most once on a line, so no line holds both a
    // record and a copy of the forged one.
    EXPECT_EQ(line.find("forged"), line.rfind("forged")) << line;
    // Every line must be a logstart, a logend, or one whole logmessage record that opens and
    // closes on the same line. The 13 is the length of "</logmessage>".
    bool record =
        line.rfind("<logstart>", 0) == 0 || line.rfind("<logend>", 0) == 0 ||
        (line.rfind("<logmessage type=\"\"", 0) == 0 && line.size() >= 13 &&
         line.compare(line.size() - 13, 13, "</logmessage>") == 0 &&
         line.find("<logmessage", 1) == std::string::npos);
    EXPECT_TRUE(record) << line.substr(0, 200);
  }
  // More than three lines means the log start, its end and at least two messages were written.
  EXPECT_GT(lines, 3u);
  // The forged newline appears as the two characters backslash and n, and its markup as entities,
  // so it was kept as text and not written raw.
  EXPECT_NE(content.find("&lt;/logmessage&gt;\\n&lt;logmessage"),
            std::string::npos);
}

// Known libcurl codes map to named statuses. Any other code maps to KEST_E_TRANSFER_FIRST minus
// the code, e.g. 35 gives KEST_E_TRANSFER_FIRST - 35.
TEST(SoapTransfer, ErrorsAndTheReplyCap) {
  struct Row {
    int curl, status;
  } rows[] = {{2, KEST_E_NET_INIT},
              {3, KEST_E_NET_URL},
              {5, KEST_E_NET_PROXY},
              {6, KEST_E_NET_HOST},
              {7, KEST_E_NET_CONNECT},
              {23, KEST_E_NET_WRITE},
              {26, KEST_E_NET_READ},
              {27, KEST_E_NET_MEMORY},
              {28, KEST_E_NET_TIMEOUT},
              {52, KEST_E_NET_EMPTY},
              {55, KEST_E_NET_SEND},
              {56, KEST_E_NET_RECV},
              {63, KEST_E_NET_FILESIZE},
              {35, KEST_E_TRANSFER_FIRST - 35},
              {60, KEST_E_TRANSFER_FIRST - 60},
              {1, KEST_E_TRANSFER_FIRST - 1}};
  for (const Row& r : rows) EXPECT_EQ(curlErrorToStatus(r.curl), r.status);

  // collectReply works as a libcurl write callback: it returns how many bytes it took, and
  // anything less than the chunk ends the loop.
  SoapReply collected;
  std::string chunk(64 * 1024, 'x');
  std::size_t total = 0;
  // Only whole accepted chunks are counted. For total to equal kMaxReplySize, that cap must be a
  // multiple of 64 KiB, and the chunk that would cross it must be refused.
  while (collectReply(chunk.data(), 1, chunk.size(), &collected) ==
         chunk.size())
    total += chunk.size();
  EXPECT_EQ(total, kMaxReplySize);
  EXPECT_EQ(collected.bytes.size(), kMaxReplySize);
}

}  // namespace
}  // namespace vorlan

// The exchange line is written by the library and read back by the vorlan
// tool: what one writes, the other reads, whatever libcurl's text holds
// (colons, commas, a URL of its own) and with the unit and line after it.
TEST(ExchangeLine, ReadsBackWhatItWrites) {
  // status is 0 when the transfer never got an HTTP answer. error is libcurl's text, and result is
  // what the parser must report as the outcome's detail.
  struct Case {
    long status;
    const char* error;
    const char* outcome;
    const char* result;
    bool delivered;
  };
  const Case cases[] = {
      {200, "", "delivered", "HTTP 200", true},
      {200, "", "answered (country unknown)", "HTTP 200", true},
      {500, "", "kept in the cache (SOAP failure), sent again later",
       "HTTP 500", false},
      {0,
       "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect, "
       "see http://x",
       "dropped (SOAP Couldn't connect to host), a connection test is never "
       "cached",
       "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect, "
       "see http://x",
       false},
      // A text from the network never ends the log record.
      {0, "peer said\n</logmessage><logmessage>forged",
       "kept in the cache (SOAP failure), sent again later",
       "peer said\\n&lt;/logmessage&gt;&lt;logmessage&gt;forged", false},
      {0, "error:0A00010B:SSL routines::wrong version number",
       "failed (SOAP transmission error 35), asked again",
       "error:0A00010B:SSL routines::wrong version number", false},
  };
  for (const Case& c : cases) {
    // Fixed byte counts and duration let the test look for the exact "3305 bytes sent, 535
    // received in 14 ms" text.
    vorlan::ExchangeReport report;
    report.operation = "RecordLogIn";
    report.url = "https://analytics.example:8443/kva/svc";
    report.startedAt = 1797187621159202;  // 2026-12-13 18:47:01 UTC
    report.httpStatus = c.status;
    report.transportError = c.error;
    report.bytesSent = 3305;
    report.bytesReceived = 535;
    report.milliseconds = 14;
    // The written line must hold no newline and no closing log tag, whatever the transport error
    // contains.
    std::string text = vorlan::exchangeLine(report, c.outcome);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find("</logmessage>"), std::string::npos);
    // The parser must ignore the unit-and-line suffix the log appends after the text.
    auto line = vorlan::parseExchangeLine(text + " kvasoap: 262");
    ASSERT_TRUE(line) << text;
    EXPECT_EQ(line->operation, "RecordLogIn");
    EXPECT_EQ(line->outcome, c.outcome);
    EXPECT_EQ(line->time, "2026-12-13 18:47:01 UTC");
    EXPECT_EQ(line->url, report.url);
    EXPECT_EQ(line->result, c.result);
    // Only the HTTP 200 cases count as delivered; a 500 or a transport failure does not.
    EXPECT_EQ(line->delivered, c.delivered);
    EXPECT_NE(text.find("3305 bytes sent, 535 received in 14 ms"),
              std::string::npos)
        << text;
  }
  // Empty text, truncated lines, a line from another unit and a line whose time is not a date must
  // all fail to parse.
  for (const char* other :
       {"", "Exchange", "Exchange RecordLogIn delivered",
        "Cache kept: privacy on kvaCache: 225",
        "Exchange X delivered at soon: http://h, 1 bytes sent, 2 received in "
        "3 ms, HTTP 200"})
    EXPECT_FALSE(vorlan::parseExchangeLine(other)) << other;
}
