// The service's reading of the library's requests and records, and the
// library's reading of the service's replies: requests and records are
// built by the library's own code, replies read by its own parser.
#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/gethostloc.h"
#include "analytics/kvaP.h"
#include "analytics/kvaRecord.h"
#include "runtime/logging.h"
#include "runtime/payloadCipher.h"
#include "service/protocol.h"
#include "soap/clientSoap.h"
#include "soap/kestsoap.h"
#include "soap/operations.h"
#include "sysinfo/gethostinfoP.h"
#include "testUtil.h"
#include "xml/SIAccess.h"
#include "xml/xmlHelpers.h"

namespace vorlan::service {
namespace {

// The text the tests treat as the library's User-Agent and libraryInformation; it carries
// kLibraryVersion, so it follows the library's version.
const std::string kAgent = std::string("KestavornKVA/") + kLibraryVersion;
// A fixed salt for appendEncipheredWithSalt, used where the test enciphers a payload itself rather
// than through the library's envelope code.
constexpr char kSalt[] = "987654321098765432";

// Header names are stored folded to lower case, so a lookup or a set with any casing reaches the
// same entry.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(c));
  return out;
}

// A request's head as the server hands it over; header names without case.
struct Head {
  std::string method = "POST";
  std::string version = "HTTP/1.1";
  std::map<std::string, std::string> headers;

  // The returned header callback captures this and hands out views into the map, so the Head must
  // outlive the view and stay unchanged while examineRequest reads it; the tests pass head.view()
  // straight into the call.
  RequestHead view() const {
    RequestHead head;
    head.method = method;
    head.version = version;
    head.path = "/KestActServ";
    head.header =
        [this](std::string_view name) -> std::optional<std::string_view> {
      auto it = headers.find(lower(name));
      if (it == headers.end()) return std::nullopt;
      return std::string_view(it->second);
    };
    return head;
  }
  // A nullopt value removes the header, which is how cases model a request that lacks it; setting
  // "Connection" replaces any "connection" already there.
  void set(std::string_view name, std::optional<std::string> value) {
    if (value)
      headers[lower(name)] = *value;
    else
      headers.erase(lower(name));
  }
};

// The headers libcurl sends for the library (soap/clientSoap.cc).
Head libraryHead(std::string_view operation) {
  Head head;
  head.set("Host", "127.0.0.1:8080");
  head.set("User-Agent", kAgent);
  head.set("Connection", "close");
  // The action is the namespace, a slash and the operation, the form a case below alters to make
  // it name another operation than the body's.
  head.set("Content-Type", "application/soap+xml; charset=utf-8; action=\"" +
                               std::string(kServiceNamespace) + "/" +
                               std::string(operation) + "\"");
  // This length does not match the body, yet requests with this head are expected to show no
  // problem, so examineRequest does not compare it with the body's size.
  head.set("Content-Length", "1234");
  return head;
}

// The envelope the library posts, with the library's client information,
// a library ID of (42, 7) unless told otherwise, and `record` enciphered.
std::string libraryBody(const char* operation, const char* record,
                        const char* libraryId = nullptr) {
  std::string id;
  // The ID made from (42, 7) is what later checks expect examineRequest to decode back into
  // customer 42 and product 7.
  EXPECT_EQ(makeLibraryId(42, 7, &id), 0);
  std::string envelope;
  // The 0 here is the headerInformation value, which one envelope case replaces by "x"; a null
  // record gives the empty GetLocation body.
  EXPECT_EQ(buildSoapEnvelope(1, &envelope, kAgent.c_str(),
                              libraryId != nullptr ? libraryId : id.c_str(), 0,
                              operation, record, nullptr),
            0);
  return envelope;
}

// Each problem is bracketed so that a failure prints all of them with their boundaries visible.
std::string joined(const std::vector<std::string>& problems) {
  std::string out;
  for (const std::string& p : problems) out += "[" + p + "] ";
  return out;
}

// Cases check a fragment of some problem rather than whole sentences, since one altered request
// can raise several problems at once.
bool mentions(const std::vector<std::string>& problems,
              std::string_view fragment) {
  return std::any_of(problems.begin(), problems.end(),
                     [&](const std::string& p) {
                       return p.find(fragment) != std::string::npos;
                     });
}

// Only the first occurrence is replaced; a missing `from` fails the test with that fragment and
// returns the text unchanged.
std::string replaced(std::string text, std::string_view from,
                     std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The record holds a two-byte UTF-8 character, so a non-ASCII record must come back from
// encipherment byte for byte equal.
constexpr char kSmallRecord[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vorlanserver "
    "type=\"RecordLogIn\">caf\xc3\xa9</vorlanserver>\n";

TEST(ServiceRequest, WhatTheLibrarySendsHasNoProblem) {
  struct Case {
    const char* name;
    const char* operation;
    std::function<void(Head*)> head;
  };
  // Each row names an operation the library sends and, where given, a change to its head that must
  // still pass; GetLocation is the one sent with no record.
  const Case cases[] = {
      {"feature start", kFeatureStart, nullptr},
      {"feature end", kFeatureEnd, nullptr},
      {"exception", kException, nullptr},
      {"log in", kLogIn, nullptr},
      {"log out", kLogOut, nullptr},
      {"system information", kSystemInfo, nullptr},
      {"connection test", kHelloWorld, nullptr},
      {"location", kGetLocation, nullptr},
      {"kept connection", kLogIn,
       [](Head* h) { h->set("Connection", std::nullopt); }},
      {"through a proxy in HTTP/1.0", kLogIn,
       [](Head* h) {
         h->version = "HTTP/1.0";
         h->set("Host", std::nullopt);
         h->set("Via", "1.0 proxy (tinyproxy/1.11.1)");
         h->set("Connection", "keep-alive");
       }},
      {"through a forwarding proxy", kFeatureStart,
       [](Head* h) {
         h->set("X-Forwarded-For", "10.0.0.1");
         h->set("Connection", "Keep-Alive");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GetLocation is posted without a record, so its body is built with null and the record read
    // from it must be empty.
    const bool withRecord = c.operation != std::string_view(kGetLocation);
    Head head = libraryHead(c.operation);
    // A null change leaves the head exactly as the library sends it.
    if (c.head) c.head(&head);
    Examined e;
    examineRequest(
        head.view(),
        libraryBody(c.operation, withRecord ? kSmallRecord : nullptr), &e);
    EXPECT_TRUE(e.problems.empty()) << joined(e.problems);
    EXPECT_EQ(e.operation, c.operation);
    std::string id;
    ASSERT_EQ(makeLibraryId(42, 7, &id), 0);
    EXPECT_EQ(e.libraryId, id);
    EXPECT_EQ(e.customerId, 42u);
    EXPECT_EQ(e.productId, 7u);
    EXPECT_EQ(e.record, withRecord ? kSmallRecord : "");
  }

  // A library without an ID sends "KESTNA".
  Examined e;
  // With "KESTNA" in place of an ID, customer and product stay without a value rather than
  // becoming 0.
  examineRequest(libraryHead(kLogIn).view(),
                 libraryBody(kLogIn, kSmallRecord, "KESTNA"), &e);
  EXPECT_TRUE(e.problems.empty()) << joined(e.problems);
  EXPECT_EQ(e.libraryId, "KESTNA");
  EXPECT_FALSE(e.customerId.has_value());
  EXPECT_FALSE(e.productId.has_value());
}

TEST(ServiceRequest, EachDifferenceInTheHeadIsAProblem) {
  struct Case {
    const char* name;
    std::function<void(Head*)> change;
    const char* fragment;
  };
  // The Content-Type prefix shared by the action cases; only the "action differs" case appends an
  // operation to it.
  const std::string type = "application/soap+xml; charset=utf-8; action=\"" +
                           std::string(kServiceNamespace) + "/";
  const Case cases[] = {
      {"GET", [](Head* h) { h->method = "GET"; }, "the method is 'GET'"},
      {"HTTP/1.0 without a proxy", [](Head* h) { h->version = "HTTP/1.0"; },
       "HTTP version is 'HTTP/1.0', expected HTTP/1.1"},
      {"HTTP/0.9 through a proxy",
       [](Head* h) {
         // A Via header excuses HTTP/1.0 and a missing Host in the accepted cases, but not
         // HTTP/0.9: that version is still a problem, one that mentions the proxy.
         h->version = "HTTP/0.9";
         h->set("Via", "1.1 proxy");
       },
       "through a proxy"},
      {"other agent", [](Head* h) { h->set("User-Agent", "curl/8"); },
       "User-Agent is 'curl/8'"},
      {"no agent", [](Head* h) { h->set("User-Agent", std::nullopt); },
       "no User-Agent"},
      {"keep-alive without a proxy",
       [](Head* h) { h->set("Connection", "keep-alive"); },
       "Connection is 'keep-alive'"},
      {"expect", [](Head* h) { h->set("Expect", "100-continue"); }, "Expect"},
      {"no host", [](Head* h) { h->set("Host", std::nullopt); }, "no Host"},
      {"action differs",
       [&](Head* h) { h->set("Content-Type", type + "RecordLogOut\""); },
       "the action names 'RecordLogOut' but the body holds 'RecordLogIn'"},
      {"SOAP 1.1 type",
       [](Head* h) { h->set("Content-Type", "text/xml; charset=utf-8"); },
       "carries no action"},
      {"charset missing",
       [](Head* h) {
         h->set("Content-Type", "application/soap+xml; action=\"" +
                                    std::string(kServiceNamespace) +
                                    "/RecordLogIn\"");
       },
       "Content-Type is"},
      {"no content type", [](Head* h) { h->set("Content-Type", std::nullopt); },
       "no Content-Type"},
      {"a header of bytes",
       [](Head* h) {
         // A non-printable, over-long header value must come out escaped as \xff\x01 and cut
         // short, which the checks below hold for every problem.
         h->set("User-Agent", "\xff\x01" + std::string(500, 'a'));
       },
       "User-Agent is '\\xff\\x01aaa"},
  };
  const std::string body = libraryBody(kLogIn, kSmallRecord);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Head head = libraryHead(kLogIn);
    c.change(&head);
    Examined e;
    examineRequest(head.view(), body, &e);
    EXPECT_TRUE(mentions(e.problems, c.fragment)) << joined(e.problems);
    // Sentences are ASCII, and short whatever the request holds.
    for (const std::string& p : e.problems) {
      EXPECT_LT(p.size(), 400u) << p;
      EXPECT_TRUE(std::all_of(p.begin(), p.end(), [](char ch) {
        return ch >= 0x20 && ch < 0x7f;
      })) << p;
    }
  }
}

// The envelope of the test service's own tests (testing/service), with the
// given pieces in place of the library's.
TEST(ServiceRequest, EachDifferenceInTheEnvelopeIsAProblem) {
  std::string good;
  // The payload is enciphered here with the fixed salt; the ASSERT_NE checks that it contains
  // letters, so its upper-case form differs, which the "XMLData upper case" case relies on.
  ASSERT_EQ(appendEncipheredWithSalt("<r/>", kSalt, &good), 0);
  ASSERT_NE(lower(good), [&] {
    std::string upper = good;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
    return upper;
  }());
  const std::string envelope = libraryBody(kLogIn, "<r/>");
  const std::string ns = kServiceNamespace;
  std::string id;
  ASSERT_EQ(makeLibraryId(42, 7, &id), 0);
  // The upper-case ID must differ from the real one, or the "upper-case library ID" case would
  // send the same body.
  std::string upperId = id;
  for (char& ch : upperId) ch = static_cast<char>(std::toupper(ch));
  ASSERT_NE(upperId, id);
  // The enciphered record as the library put it there.
  const std::size_t from = envelope.find("<![CDATA[") + 9;
  const std::string sent = envelope.substr(from, envelope.find("]]>") - from);
  auto withData = [&](std::string_view data) {
    return replaced(envelope, sent, data);
  };
  auto withBody = [&](std::string_view inside) {
    // 15 is the length of "<SOAP-ENV:Body>"; withBody keeps both Body tags and replaces only what
    // lies between them.
    const std::size_t start = envelope.find("<SOAP-ENV:Body>") + 15;
    const std::size_t end = envelope.find("</SOAP-ENV:Body>");
    return envelope.substr(0, start) + std::string(inside) +
           envelope.substr(end);
  };
  // Upper case of a payload known to hold letters: the random salt of the
  // library's own may leave none in a short record.
  const std::string upper = [&] {
    std::string u = good;
    for (char& ch : u) ch = static_cast<char>(std::toupper(ch));
    return u;
  }();
  struct Case {
    const char* name;
    std::string body;
    const char* fragment;
  };
  // Each case changes one thing in an envelope the library would send; the salt cases rely on the
  // salt being the payload's last 36 hex digits, matching the 18 characters of kSalt.
  const Case cases[] = {
      {"no declaration", envelope.substr(envelope.find('\n') + 1),
       "declaration"},
      {"another encoding",
       replaced(envelope, "encoding=\"UTF-8\"", "encoding=\"ISO-8859-1\""),
       "names encoding 'ISO-8859-1'"},
      {"a byte order mark", "\xef\xbb\xbf" + envelope, "byte order mark"},
      {"a namespace and a name of another script",
       replaced(replaced(envelope, "<SOAPKestParms xmlns=\"http",
                         "<SOAPKestParms\xc3\xa9 xmlns=\"ht\xef\xbb\xbftp"),
                "</SOAPKestParms>", "</SOAPKestParms\xc3\xa9>"),
       "SOAPKestParms\\xc3\\xa9 (namespace ht\\xef\\xbb\\xbftp"},
      {"root not SOAP 1.2",
       replaced(envelope, "http://www.w3.org/2003/05/soap-envelope",
                "http://schemas.xmlsoap.org/soap/envelope/"),
       "root element"},
      {"no header",
       replaced(envelope,
                envelope.substr(envelope.find("<SOAP-ENV:Header>"),
                                envelope.find("<SOAP-ENV:Body>") -
                                    envelope.find("<SOAP-ENV:Header>")),
                ""),
       "the Envelope holds Body"},
      {"parms prefixed",
       replaced(replaced(envelope, "<SOAPKestParms xmlns=\"" + ns + "\">",
                         "<KestActServ:SOAPKestParms>"),
                "</SOAPKestParms>", "</KestActServ:SOAPKestParms>"),
       "default namespace"},
      {"parms in no namespace",
       replaced(envelope, "<SOAPKestParms xmlns=\"" + ns + "\">",
                "<SOAPKestParms>"),
       "the Header holds SOAPKestParms (namespace none)"},
      {"parms out of order",
       replaced(envelope,
                "<libraryInformation>" + kAgent +
                    "</libraryInformation>\n      <libraryID>" + id +
                    "</libraryID>",
                "<libraryID>" + id + "</libraryID><libraryInformation>" +
                    kAgent + "</libraryInformation>"),
       "SOAPKestParms holds libraryID, libraryInformation"},
      {"other library information",
       replaced(envelope, "<libraryInformation>" + kAgent,
                "<libraryInformation>Other/1.0"),
       "libraryInformation is 'Other/1.0'"},
      {"library information with elements",
       replaced(envelope, kAgent + "</libraryInformation>",
                kAgent + "<b/></libraryInformation>"),
       "libraryInformation holds elements"},
      {"upper-case library ID", replaced(envelope, id, upperId),
       "neither 20 lower-case hex"},
      {"library ID not digits", replaced(envelope, id, std::string(20, '0')),
       "does not decode"},
      {"header information not a number",
       replaced(envelope, "<headerInformation>0<", "<headerInformation>x<"),
       "headerInformation 'x'"},
      {"two operations",
       withBody("<KestActServ:RecordLogIn/><KestActServ:RecordLogOut/>"),
       "the Body holds 2 elements"},
      {"text in the Body", withBody("words<KestActServ:GetLocation/>"),
       "the Body holds text"},
      {"operation in another namespace",
       withBody("<RecordLogIn xmlns=\"urn:other\"><XMLData>" + good +
                "</XMLData></RecordLogIn>"),
       "is in namespace 'urn:other'"},
      {"an operation the library never sends",
       withBody("<KestActServ:RecordAppStart><KestActServ:XMLData>" + good +
                "</KestActServ:XMLData></KestActServ:RecordAppStart>"),
       "'RecordAppStart' is none the library sends"},
      {"no XMLData", withBody("<KestActServ:RecordLogIn/>"),
       "RecordLogIn holds nothing, expected XMLData"},
      {"XMLData with a sibling",
       withBody("<KestActServ:RecordLogIn><KestActServ:XMLData>" + good +
                "</KestActServ:XMLData><KestActServ:More/>"
                "</KestActServ:RecordLogIn>"),
       "RecordLogIn holds XMLData, More"},
      {"XMLData holds elements",
       withBody("<KestActServ:RecordLogIn><KestActServ:XMLData><a/>"
                "</KestActServ:XMLData></KestActServ:RecordLogIn>"),
       "XMLData holds elements"},
      {"two CDATA sections",
       replaced(envelope, sent,
                sent.substr(0, 40) + "]]><![CDATA[" + sent.substr(40)),
       "2 CDATA sections"},
      {"text besides the CDATA section", replaced(envelope, "]]>", "]]>ab"),
       "text besides its CDATA"},
      {"XMLData empty", withData(""), "XMLData is empty"},
      {"XMLData too short", withData(std::string(36, 'a')),
       "does not decipher"},
      {"XMLData upper case", withData(upper), "lower-case"},
      {"XMLData odd", withData(sent + "a"), "odd number"},
      {"salt not digits",
       withData(sent.substr(0, sent.size() - 36) + std::string(36, '4')),
       "salt"},
      {"salt with a NUL", withData(sent.substr(0, sent.size() - 2) + "00"),
       "salt"},
      {"record not UTF-8",
       [&] {
         // The sequence \xc3\x28 is invalid UTF-8 (a lead byte followed by no continuation byte);
         // enciphered correctly, the bytes are only seen as bad once deciphered.
         std::string bad;
         EXPECT_EQ(appendEncipheredWithSalt("<r>\xc3\x28</r>", kSalt, &bad), 0);
         return withData(bad);
       }(),
       "record is not valid UTF-8"},
      {"GetLocation not empty",
       withBody("<KestActServ:GetLocation><KestActServ:XMLData>" + good +
                "</KestActServ:XMLData></KestActServ:GetLocation>"),
       "GetLocation is not empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Examined e;
    // The head is always the library's own for RecordLogIn, so only the body differs from a
    // request that passes.
    examineRequest(libraryHead(kLogIn).view(), c.body, &e);
    EXPECT_TRUE(mentions(e.problems, c.fragment)) << joined(e.problems);
    // Sentences are ASCII whatever names the body holds.
    for (const std::string& p : e.problems)
      EXPECT_TRUE(std::all_of(p.begin(), p.end(), [](char ch) {
        // Names in another script or with a byte order mark must appear escaped, never as raw
        // bytes, in every problem sentence.
        return ch >= 0x20 && ch < 0x7f;
      })) << p;
  }
}

TEST(ServiceRequest, HostileBodiesAreProblemsAndNothingMore) {
  // This is nested far beyond what libxml2 parses by default, so the refusal expected here is the
  // parser's own "not well-formed".
  std::string deep = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  // Within libxml2's depth, beyond the service's.
  const std::string envelope = libraryBody(kLogIn, kSmallRecord);
  std::string nested;
  // kMaxDepth levels inside the Body, under the Envelope and Body themselves, go past the
  // service's limit by two levels.
  for (int i = 0; i < kMaxDepth; ++i) nested += "<n>";
  for (int i = 0; i < kMaxDepth; ++i) nested += "</n>";
  // Levels 1 to 9 each reference the level below ten times, so &lol9; would expand to 10^9 copies
  // of "lol"; the service must refuse the DOCTYPE before anything expands.
  std::string laughs =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE lolz [\n"
      "<!ENTITY lol \"lol\">\n";
  for (int i = 1; i < 10; ++i)
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"" + [&] {
      std::string refs;
      for (int k = 0; k < 10; ++k)
        refs += "&lol" + (i > 1 ? std::to_string(i - 1) : "") + ";";
      return refs;
    }() + "\">\n";
  laughs += "]>\n<lolz>&lol9;</lolz>\n";
  // Dropping the character just after "<![CDATA[" leaves the hex payload one digit short, hence an
  // odd number of digits.
  const std::size_t cdata = envelope.find("<![CDATA[") + 9;
  struct Case {
    const char* name;
    std::string body;
    const char* fragment;
  };
  // The NUL case builds its string with an explicit length of 16, so the embedded NUL byte is
  // kept, which a plain C string would cut off.
  const Case cases[] = {
      {"empty", "", "empty"},
      {"DOCTYPE with an external entity",
       replaced(envelope, "\n<SOAP-ENV:Envelope",
                "\n<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
                "\n<SOAP-ENV:Envelope"),
       "document type declaration"},
      {"billion laughs", laughs, "document type declaration"},
      {"nested 100 000 deep", deep, "not well-formed"},
      {"nested beyond the service's depth",
       replaced(envelope, "<SOAP-ENV:Body>", "<SOAP-ENV:Body>" + nested),
       "deeper than"},
      {"a cipher one byte short",
       envelope.substr(0, cdata) + envelope.substr(cdata + 1), "odd number"},
      {"invalid UTF-8",
       replaced(envelope, "<SOAP-ENV:Body>", "<SOAP-ENV:Body>\xc3\x28"),
       "not valid UTF-8"},
      {"a NUL byte",
       replaced(envelope, "<SOAP-ENV:Body>",
                std::string("<SOAP-ENV:Body>\0", 16)),
       "not valid UTF-8"},
      {"UTF-16", std::string("\xff\xfe<\0?\0x\0", 8), "not valid UTF-8"},
      {"not XML", "<?xml version='1.0'?><a><b></a>", "not well-formed"},
      {"an undeclared entity",
       replaced(envelope, "<SOAP-ENV:Body>", "<SOAP-ENV:Body>&e;"),
       "not well-formed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Examined e;
    examineRequest(libraryHead(kLogIn).view(), c.body, &e);
    EXPECT_TRUE(mentions(e.problems, c.fragment)) << joined(e.problems);
    // None of these bodies yields a record: nothing is deciphered or kept from a hostile request.
    EXPECT_TRUE(e.record.empty());
  }
}

// ---------------------------------------------------------------------------
// Records

// The library's analytics context with what records carry: the build's
// customer 42 and product 7, the machine's identifiers and a location
// the service sent.
class LibraryRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = std::make_unique<KvaContext>();
    // Customer 42 and product 7 match the library ID in libraryBody, so records built here raise
    // no mismatch with the request carrying them.
    ctx_->settings.endpoint.customerId = 42;
    ctx_->settings.endpoint.productId = 7;
    ctx_->settings.clientHostname = "host.example";
    ctx_->kvaid = "0123456789abcdef0123456789abcdef";
    ctx_->machine.computerId1 = "one";
    ctx_->machine.computerId2 = "two";
    // "short" is the value records carry as computerid, distinct from the three numbered
    // identifiers.
    ctx_->machine.computerId = "short";
    ctx_->machine.virtualMachine = "none";
    {
      // computerId3 has a lock of its own and is written under it.
      MutexLock lock(ctx_->computerId3Lock);
      ctx_->computerId3 = "three";
    }
    ASSERT_EQ(createHostLocation(&ctx_->hostLocation, nullptr), 0);
    // The location is created and reset before the service's reply is stored in it.
    ASSERT_EQ(resetHostLocation(ctx_->hostLocation.get(), nullptr), 0);
    // The location as the service's reply brings it to the library.
    Location where{"Fr<ance & \"co\"", "250", "North", "Lyon", "69000"};
    // The location takes the same path as a real reply: replyEnvelope writes it, parseSoapReply
    // reads it and storeLocationReply keeps it, so the country's <, & and quotes must survive each
    // step.
    const std::string reply = replyEnvelope(kGetLocation, "0", "", &where);
    XmlDocPtr doc;
    ASSERT_EQ(parseSoapReply(1, kGetLocation, reply.data(), reply.size(), &doc,
                             nullptr),
              0);
    ASSERT_EQ(storeLocationReply(ctx_->hostLocation.get(), &doc, nullptr), 0);
  }

  struct Report {
    const char* type;
    // A null user is written as "KESTNA", as checked when fields are read.
    const char* user = nullptr;
    const char* clientData = nullptr;
    std::vector<std::pair<const char*, const char*>> elements;
    // When set, a "cacheloc" element is added to the record's root, as when a record is sent again
    // from the cache.
    bool cached = false;
  };

  // The record the library sends for `report`, as text.
  std::string record(const Report& report) {
    KvaRecordCapture capture;
    EXPECT_EQ(captureKvaRecord(ctx_.get(), report.user, report.clientData,
                               &capture, nullptr),
              0);
    // Fixing the capture time makes clientdate 1700000000 in every record, which readRecord must
    // report as clientTime.
    capture.seconds = 1700000000;
    for (const auto& [name, value] : report.elements)
      addCapturedElement(&capture, name, value);
    XmlDocPtr doc;
    EXPECT_EQ(buildCapturedRecord(kTransaction, report.type, capture,
                                  ctx_.get(), &doc, nullptr),
              0);
    // Only system information records get a sysinfo store attached, carrying an operating system
    // and a version with "<beta>" to exercise escaping.
    if (report.type == std::string_view(kSystemInfo)) {
      VorlanXML* raw = nullptr;
      EXPECT_EQ(createSysInfoStore(&raw, nullptr), 0);
      StorePtr store(raw);
      std::string kvaid;
      EXPECT_EQ(defaultSysInfo(store.get(), &kvaid, nullptr), 0);
      EXPECT_EQ(setSysInfoText(1, store.get(), kSiOperatingSystem,
                               "Linux:6.1.0", nullptr),
                0);
      EXPECT_EQ(
          setSysInfoText(1, store.get(), kSiVersion, "2.5 <beta>", nullptr), 0);
      EXPECT_EQ(attachSysInfo(doc.get(), store.get(), nullptr), 0);
    }
    if (report.cached) {
      EXPECT_EQ(addLocationElement(xmlDocGetRootElement(doc.get()), "cacheloc",
                                   ctx_->hostLocation.get(), nullptr),
                0);
    }
    std::string text;
    xmlToText(&text, doc.get(), nullptr);
    return text;
  }

  // What examineRequest makes of the library's request carrying `text`.
  static Examined requestOf(const char* operation, const std::string& text) {
    // Besides raising no problem, the record must come back from the request byte for byte as it
    // was built.
    Examined e;
    examineRequest(libraryHead(operation).view(),
                   libraryBody(operation, text.c_str()), &e);
    EXPECT_TRUE(e.problems.empty()) << joined(e.problems);
    EXPECT_EQ(e.record, text);
    return e;
  }

  // The transaction number, 17, comes before the underscore and is read back as transactionNumber.
  static constexpr char kTransaction[] = "17_1700000000123456";
  std::unique_ptr<KvaContext> ctx_;
};

TEST_F(LibraryRecords, AreReadFieldByField) {
  struct Case {
    const char* name;
    Report report;
    const char* code;
    const char* description;
    const char* os;
    const char* appVersion;
  };
  // The code, description, operating system and application version are empty for record types
  // that do not carry them.
  const Case cases[] = {
      {"feature start",
       {kFeatureStart, "ann", nullptr, {{"featurecode", "Print"}}},
       "Print",
       "",
       "",
       ""},
      {"feature end, no code",
       {kFeatureEnd, "ann", nullptr, {{"featurecode", nullptr}}},
       "KESTNA",
       "",
       "",
       ""},
      {"exception",
       {kException,
        "ann",
        nullptr,
        {{"exceptioncode", "E<1>"}, {"description", "a & \"b\""}}},
       "E<1>",
       "a & \"b\"",
       "",
       ""},
      {"log in with client data",
       {kLogIn, "ann", "<one>1</one><two><three/></two>", {}},
       "",
       "",
       "",
       ""},
      {"log out resent", {kLogOut, "ann", nullptr, {}, true}, "", "", "", ""},
      {"system information",
       {kSystemInfo, "ann", "words", {}},
       "",
       "",
       "Linux:6.1.0",
       "2.5 <beta>"},
      {"system information resent",
       {kSystemInfo, "ann", nullptr, {}, true},
       "",
       "",
       "Linux:6.1.0",
       "2.5 <beta>"},
      {"connection test", {kHelloWorld, nullptr, nullptr, {}}, "", "", "", ""},
      {"feature start with everything",
       {kFeatureStart,
        "b\xc3\xa9<&>",
        "<x a=\"1\">y</x>",
        {{"featurecode", "F"}},
        true},
       "F",
       "",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = record(c.report);
    const Examined request = requestOf(c.report.type, text);
    RecordFields f;
    std::vector<std::string> problems;
    // The request is passed along so that readRecord can compare the record's customer and product
    // with those of the request's libraryID.
    readRecord(request.record, request.operation, request, &f, &problems);
    EXPECT_TRUE(problems.empty()) << joined(problems) << "\n" << text;
    EXPECT_EQ(f.type, c.report.type);
    EXPECT_EQ(f.transactionId, kTransaction);
    EXPECT_EQ(f.transactionNumber, 17u);
    EXPECT_EQ(f.clientTime, 1700000000);
    EXPECT_EQ(f.kvaid, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(f.computerId, "short");
    EXPECT_EQ(f.computerId1, "one");
    EXPECT_EQ(f.computerId2, "two");
    EXPECT_EQ(f.computerId3, "three");
    EXPECT_EQ(f.userName, c.report.user != nullptr ? c.report.user : "KESTNA");
    EXPECT_EQ(f.clientHostname, "host.example");
    EXPECT_EQ(f.customerId, 42u);
    EXPECT_EQ(f.productId, 7u);
    EXPECT_EQ(f.libraryVersion, kLibraryVersion);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.description, c.description);
    EXPECT_EQ(f.country, "Fr<ance & \"co\"");
    EXPECT_EQ(f.countryId, "250");
    EXPECT_EQ(f.cached, c.report.cached);
    EXPECT_EQ(f.operatingSystem, c.os);
    EXPECT_EQ(f.appVersion, c.appVersion);
    // The record's whole text is kept as it was received.
    EXPECT_EQ(f.text, text);
  }
}

// A record sent again from the cache (with "cacheloc", written anew) is
// the record it was; records that differ in anything else are not, even
// when they share their transaction ID, as calls of one microsecond do.
TEST_F(LibraryRecords, TheIdentityOutlivesTheCacheAndTellsRecordsApart) {
  // Each record goes through a full request before its identity is read, just as the service
  // receives it.
  auto identity = [&](const std::string& text, const char* type) {
    const Examined request = requestOf(type, text);
    RecordFields f;
    std::vector<std::string> problems;
    readRecord(request.record, request.operation, request, &f, &problems);
    EXPECT_TRUE(problems.empty()) << joined(problems);
    return f.identity;
  };
  const Report print = {
      kFeatureStart, "ann", "<x>1</x>", {{"featurecode", "P"}}};
  const std::string sent = record(print);
  std::string unindented;
  // Each newline and the spaces after it are dropped, giving the same record without indentation;
  // its identity must not change.
  for (std::size_t at = 0; at < sent.size(); ++at) {
    if (sent[at] == '\n') {
      while (at + 1 < sent.size() && sent[at + 1] == ' ') ++at;
      continue;
    }
    unindented += sent[at];
  }
  const std::string id = identity(sent, kFeatureStart);
  // The identity is 64 lower-case hex digits.
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  Report resent = print;
  resent.cached = true;
  // Adding "cacheloc" must leave the identity unchanged.
  EXPECT_EQ(identity(record(resent), kFeatureStart), id);
  EXPECT_EQ(identity(unindented, kFeatureStart), id);
  // Each of these differs from the first record in one thing only: feature code, user, client data
  // value, client data element name or record type.
  const Report others[] = {
      {kFeatureStart, "ann", "<x>1</x>", {{"featurecode", "Q"}}},
      {kFeatureStart, "bob", "<x>1</x>", {{"featurecode", "P"}}},
      {kFeatureStart, "ann", "<x>2</x>", {{"featurecode", "P"}}},
      {kFeatureStart, "ann", "<y>1</y>", {{"featurecode", "P"}}},
      {kFeatureEnd, "ann", "<x>1</x>", {{"featurecode", "P"}}},
  };
  for (const Report& other : others)
    EXPECT_NE(identity(record(other), other.type), id) << record(other);
}

TEST_F(LibraryRecords, WhatTheLibraryNeverWritesIsAProblem) {
  const std::string feature =
      record({kFeatureStart, "ann", nullptr, {{"featurecode", "Print"}}});
  const std::string exception =
      record({kException,
              "ann",
              nullptr,
              {{"exceptioncode", "E"}, {"description", "d"}}});
  // Every case is read against this one request for a feature start, so customer and product are
  // compared with (42, 7), even in the case naming another operation.
  const Examined request = requestOf(kFeatureStart, feature);
  struct Case {
    const char* name;
    std::string text;
    std::string_view operation;
    const char* fragment;
  };
  // In the out-of-order case computerid1 stands where computerid2 belongs, so order matters and
  // not just presence; "+7" is refused despite being numeric.
  const Case cases[] = {
      {"not XML", "<vorlanserver", kFeatureStart, "not well-formed"},
      {"empty", "", kFeatureStart, "not well-formed"},
      {"another root",
       replaced(replaced(feature, "<vorlanserver", "<record"),
                "</vorlanserver>", "</record>"),
       kFeatureStart, "root is record"},
      {"type other than the operation", feature, kFeatureEnd,
       "type is 'RecordFeatureStart', expected 'RecordFeatureEnd'"},
      {"no type", replaced(feature, " type=\"RecordFeatureStart\"", ""),
       kFeatureStart, "no type"},
      {"customer other than the library ID's",
       replaced(feature, "<customerid>42<", "<customerid>43<"), kFeatureStart,
       "customerid 43 is not the libraryID's 42"},
      {"product other than the library ID's",
       replaced(feature, "<productid>00007<", "<productid>00008<"),
       kFeatureStart, "productid 8 is not the libraryID's 7"},
      {"customer too large",
       replaced(feature, "<customerid>42<", "<customerid>100000<"),
       kFeatureStart, "customerid '100000' is not a decimal number"},
      {"product signed",
       replaced(feature, "<productid>00007<", "<productid>+7<"), kFeatureStart,
       "productid '+7'"},
      {"kvaid upper case",
       replaced(feature, "0123456789abcdef0123456789abcdef",
                "0123456789ABCDEF0123456789ABCDEF"),
       kFeatureStart, "kvaid"},
      {"kvaid short",
       replaced(feature, "0123456789abcdef0123456789abcdef", "0123"),
       kFeatureStart, "kvaid '0123'"},
      {"clientdate not decimal",
       replaced(feature, "<clientdate>1700000000<", "<clientdate>17e8<"),
       kFeatureStart, "clientdate '17e8'"},
      {"clientdate beyond 64 bits",
       replaced(feature, "<clientdate>1700000000<",
                "<clientdate>99999999999999999999<"),
       kFeatureStart, "clientdate"},
      {"transaction number beyond 32 bits",
       replaced(feature, kTransaction, "4294967296_1700000000123456"),
       kFeatureStart, "transactionid"},
      {"transaction without its time", replaced(feature, kTransaction, "17"),
       kFeatureStart, "transactionid '17'"},
      {"a common child missing",
       replaced(feature, "  <password>KESTNA</password>\n", ""), kFeatureStart,
       "lacks password where it holds productid"},
      {"children out of order",
       replaced(replaced(feature, "<computerid1>one</computerid1>", "<X/>"),
                "<computerid2>two</computerid2>",
                "<computerid1>one</computerid1>"),
       kFeatureStart, "lacks computerid1"},
      {"a child not text",
       replaced(feature, "<username>ann<", "<username><b/>ann<"), kFeatureStart,
       "username holds elements"},
      {"the event's element missing",
       replaced(feature, "  <featurecode>Print</featurecode>\n", ""),
       kFeatureStart, "lacks featurecode"},
      {"the exception's description missing",
       replaced(exception, "  <description>d</description>\n", ""), kException,
       "lacks description"},
      {"an element after the last",
       replaced(feature, "</vorlanserver>", "<extra/></vorlanserver>"),
       kFeatureStart, "holds extra where none is expected"},
      {"text among the children",
       replaced(feature, "</vorlanserver>", "words</vorlanserver>"),
       kFeatureStart, "text besides its elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordFields f;
    std::vector<std::string> problems;
    readRecord(c.text, c.operation, request, &f, &problems);
    EXPECT_TRUE(mentions(problems, c.fragment)) << joined(problems);
    // The text is kept whatever problems the record has.
    EXPECT_EQ(f.text, c.text);
  }

  // Fields are read as far as they could be.
  RecordFields f;
  std::vector<std::string> problems;
  // A customer that contradicts the libraryID is a problem, yet its value is still read, as are
  // the fields that follow it.
  readRecord(replaced(feature, "<customerid>42<", "<customerid>43<"),
             kFeatureStart, request, &f, &problems);
  EXPECT_EQ(f.customerId, 43u);
  EXPECT_EQ(f.code, "Print");
  EXPECT_EQ(f.kvaid, "0123456789abcdef0123456789abcdef");
}

// ---------------------------------------------------------------------------
// Replies

TEST(ServiceReply, TheLibraryReadsEachReply) {
  struct Case {
    const char* name;
    const char* operation;
    const char* returnValue;
    int status;
  };
  // A return value of "0" is success; any other value is a refusal, and the reply then carries an
  // error message.
  const Case cases[] = {
      {"success", kFeatureStart, "0", 0},
      {"success of the connection test", kHelloWorld, "0", 0},
      {"refused", kLogIn, "-5", -4205},
      {"refused without a number", kLogOut, "abc", -4200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message holds <, & and quotes, so it must be escaped in the envelope and read back
    // unchanged.
    const std::string reply = replyEnvelope(c.operation, c.returnValue,
                                            "no <such> & \"thing\"", nullptr);
    XmlDocPtr doc;
    EXPECT_EQ(parseSoapReply(1, c.operation, reply.data(), reply.size(), &doc,
                             nullptr),
              c.status);
    ASSERT_NE(doc, nullptr);
    std::optional<std::string> message;
    getXmlString(&message, "errormessage", doc.get(), nullptr, nullptr);
    // Only the success cases start with '0', and they carry no errormessage at all.
    if (c.returnValue[0] == '0')
      EXPECT_FALSE(message.has_value());
    else
      EXPECT_EQ(message, "no <such> & \"thing\"");
  }
}

TEST(ServiceReply, TheLibraryTakesTheLocationItCarries) {
  // Every field holds non-ASCII text or XML special characters, and each must be read back
  // unchanged.
  Location where{"C\xc3\xb4te <d'Ivoire> & \"co\"", "384", "R&D", "<A>", "1"};
  const std::string reply = replyEnvelope(kGetLocation, "0", "", &where);
  XmlDocPtr doc;
  ASSERT_EQ(parseSoapReply(1, kGetLocation, reply.data(), reply.size(), &doc,
                           nullptr),
            0);
  for (const auto& [name, value] :
       {std::pair<const char*, std::string>{"country", where.country},
        {"countryid", where.countryId},
        {"region", where.region},
        {"city", where.city},
        {"zipcode", where.zipcode}}) {
    std::optional<std::string> read;
    getLocationValue(doc.get(), name, &read, nullptr);
    EXPECT_EQ(read, value) << name;
  }
  std::unique_ptr<HostLocation> location;
  ASSERT_EQ(createHostLocation(&location, nullptr), 0);
  ASSERT_EQ(storeLocationReply(location.get(), &doc, nullptr), 0);
  // Once stored, the location counts as known to the library.
  EXPECT_TRUE(isLocationKnown(location.get(), nullptr));
}

TEST(ServiceReply, FaultsAreFaultsToTheLibrary) {
  for (bool sender : {true, false}) {
    const std::string fault =
        faultEnvelope(sender, "bad <request> & \x01 more");
    EXPECT_NE(fault.find(sender ? "soap:Sender" : "soap:Receiver"),
              std::string::npos);
    XmlDocPtr parsed;
    ASSERT_EQ(textToXml(fault.data(), fault.size(), &parsed, nullptr), 0)
        << fault;
    std::optional<std::string> reason;
    getXmlString(&reason, "Text", parsed.get(), nullptr, nullptr);
    EXPECT_EQ(reason, "bad <request> & ? more");
    XmlDocPtr doc;
    // Both a Sender fault and a Receiver fault give the library the same status.
    EXPECT_STATUS(
        parseSoapReply(1, kLogIn, fault.data(), fault.size(), &doc, nullptr),
        KEST_E_SERVER_FUNCTION);
  }
}

}  // namespace
}  // namespace vorlan::service
