// The analytics record written as text (writeCapturedRecord) against the
// same record built as a tree and written by xmlToText and by libxml2's own
// serialiser: what goes to the service and into the cache file must not
// change by one byte.
#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/gethostloc.h"
#include "analytics/kvaP.h"
#include "analytics/kvaRecord.h"
#include "analytics/kvasoap.h"
#include "testUtil.h"
#include "xml/xmlHelpers.h"

namespace vorlan {
namespace {

// Everything XML escapes somewhere, white space the parser would
// normalise, and UTF-8 of two, three and four bytes.
const std::string kHostileText =
    "a&b<c>d\"e'f\rg\nh\ti ]]> \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 &amp;";

std::string libxml2Text(xmlDoc* doc) {
  xmlChar* dump = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(doc, &dump, &size, "UTF-8", 1);
  std::string text(reinterpret_cast<const char*>(dump),
                   static_cast<std::size_t>(size));
  xmlFree(dump);
  return text;
}

// The context's own values that records carry.
enum class Machine { kPlain, kHostile, kMissing };

// Which location records carry: none reported yet (all "KESTNA"), one the
// service sent with texts to escape, attributes, an empty element and
// nesting, and one in a namespace (only libxml2 writes it).
enum class Where { kUnknown, kKnown, kNamespaced };

const char* const kLocationReplies[] = {
    nullptr,
    "<vorlanserver><returnvalue>0</returnvalue>"
    "<location src=\"a&amp;&lt;&quot;&#9;&#10;\xc3\xa9\">"
    "<country>Fr&amp;&lt;ance&#13;</country><countryid>250</countryid>"
    "<region/><city>Z\xc3\xbcrich &gt; \"x\"</city><zipcode></zipcode>"
    "<geo><lat>47.3</lat><lon><![CDATA[8<5]]></lon></geo>"
    "</location></vorlanserver>",
    "<vorlanserver xmlns=\"urn:kest\"><location><country>DE</country>"
    "<countryid>276</countryid></location></vorlanserver>",
};

struct Case {
  const char* name;
  const char* type;
  Machine machine;
  Where where;
  std::optional<std::string> user;
  std::optional<std::string> clientData;
  // The event's own elements: a name and its value (none: "KESTNA").
  std::vector<std::pair<const char*, std::optional<std::string>>> elements;
  bool writesText;  // false: only libxml2 writes it, the tree is kept
};

std::vector<Case> cases() {
  std::string manyElements, deep;
  for (int i = 0; i < 64; ++i)
    manyElements += "<e" + std::to_string(i) + " n=\"" + std::to_string(i) +
                    "\">" + std::string(60, 'v') + "&lt;</e" +
                    std::to_string(i) + ">";
  // Deeper than libxml2 indents (30 levels), as deep as a record may hold.
  for (int i = 0; i < 40; ++i) deep += "<d>";
  deep += "<x/>";
  for (int i = 0; i < 40; ++i) deep += "</d>";
  const std::string longValue = std::string(5000, 'x') + kHostileText +
                                std::string(5000, '&') + std::string(300, '<');
  return {
      {"feature, nothing given",
       kFeatureStart,
       Machine::kPlain,
       Where::kUnknown,
       std::nullopt,
       std::nullopt,
       {{"featurecode", std::nullopt}},
       true},
      {"feature end, known location",
       kFeatureEnd,
       Machine::kPlain,
       Where::kKnown,
       "user",
       std::nullopt,
       {{"featurecode", "F1"}},
       true},
      {"hostile texts everywhere",
       kException,
       Machine::kHostile,
       Where::kKnown,
       kHostileText,
       std::nullopt,
       {{"exceptioncode", kHostileText}, {"description", kHostileText}},
       true},
      {"empty texts",
       kException,
       Machine::kHostile,
       Where::kUnknown,
       std::string(),
       std::string(),
       {{"exceptioncode", ""}, {"description", ""}},
       true},
      {"context values missing",
       kLogIn,
       Machine::kMissing,
       Where::kUnknown,
       std::nullopt,
       std::nullopt,
       {},
       true},
      {"connection test",
       kHelloWorld,
       Machine::kPlain,
       Where::kKnown,
       std::nullopt,
       std::nullopt,
       {},
       true},
      {"client data: words",
       kLogOut,
       Machine::kPlain,
       Where::kKnown,
       "u",
       "plain &amp; words, &#13;&#10;\t\xc3\xa9 &lt;b&gt;",
       {},
       true},
      {"client data: elements",
       kFeatureStart,
       Machine::kPlain,
       Where::kKnown,
       "u",
       "<one>1</one><two a=\"&quot;q&quot; &amp;\t\">2</two><three/>",
       {{"featurecode", "F"}},
       true},
      {"client data: mixed content",
       kFeatureStart,
       Machine::kPlain,
       Where::kKnown,
       "u",
       "text <b>bold <i>it</i></b> tail <![CDATA[<raw> "
       "]]]]><![CDATA[>]]><c><d/></c>",
       {{"featurecode", "F"}},
       true},
      {"client data: many elements",
       kSystemInfo,
       Machine::kHostile,
       Where::kKnown,
       "u",
       manyElements,
       {},
       true},
      {"client data: deep",
       kLogIn,
       Machine::kPlain,
       Where::kUnknown,
       "u",
       deep,
       {},
       true},
      {"long values",
       kException,
       Machine::kPlain,
       Where::kKnown,
       longValue,
       "<l>" + longValue.substr(0, 5000) + "</l>",
       {{"exceptioncode", longValue}, {"description", std::nullopt}},
       true},
      {"client data: a comment",
       kLogIn,
       Machine::kPlain,
       Where::kKnown,
       "u",
       "<!-- note --><a/>",
       {},
       false},
      {"client data: a namespace",
       kLogIn,
       Machine::kPlain,
       Where::kKnown,
       "u",
       "<p:a xmlns:p=\"urn:p\">1</p:a>",
       {},
       false},
      {"client data: a processing instruction",
       kLogIn,
       Machine::kPlain,
       Where::kUnknown,
       "u",
       "<a/><?pi data?>",
       {},
       false},
      {"location in a namespace",
       kFeatureStart,
       Machine::kPlain,
       Where::kNamespaced,
       "u",
       "<a/>",
       {{"featurecode", "F"}},
       false},
  };
}

class RecordText : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = std::make_unique<KvaContext>();
    ctx_->settings.endpoint.customerId = 42;
    ctx_->settings.endpoint.productId = 7;
  }

  void setMachine(Machine m) {
    KvaContext& c = *ctx_;
    MutexLock lock(c.computerId3Lock);
    c.computerId3.reset();
    c.settings.clientHostname.reset();
    c.kvaid.clear();
    c.machine = MachineIdentity();
    if (m == Machine::kMissing) return;
    const bool hostile = m == Machine::kHostile;
    c.computerId3 = hostile ? kHostileText : "id3";
    c.settings.clientHostname = hostile ? "" : "host.example";
    c.kvaid = hostile ? kHostileText : "0123456789abcdef0123456789abcdef";
    c.machine.computerId1 = hostile ? kHostileText : std::string(64, 'a');
    c.machine.computerId2 = hostile ? kHostileText : std::string(64, 'b');
    c.machine.computerId = hostile ? "<&>\"'\r\n\t" : std::string(20, 'c');
    c.machine.virtualMachine = hostile ? kHostileText : "none";
  }

  void setLocation(Where w) {
    ctx_->hostLocation.reset();
    ASSERT_EQ(createHostLocation(&ctx_->hostLocation, nullptr), 0);
    HostLocation* location = ctx_->hostLocation.get();
    ASSERT_EQ(resetHostLocation(location, nullptr), 0);
    const char* reply = kLocationReplies[static_cast<int>(w)];
    if (reply == nullptr) return;
    XmlDocPtr doc = parseXmlText(reply);
    ASSERT_NE(doc, nullptr);
    // The namespaced one's country is not found where the service puts it:
    // stored all the same, as unknown.
    int rc = storeLocationReply(location, &doc, nullptr);
    ASSERT_TRUE(rc == 0 ||
                (w == Where::kNamespaced && rc == KEST_E_COUNTRY_CODE))
        << rc;
  }

  // What the application's call takes for the record.
  void capture(const Case& c, KvaRecordCapture* out) {
    ASSERT_EQ(captureKvaRecord(ctx_.get(), c.user ? c.user->c_str() : nullptr,
                               c.clientData ? c.clientData->c_str() : nullptr,
                               out, nullptr),
              0);
    out->seconds = 1700000000;
    for (const auto& [name, value] : c.elements)
      addCapturedElement(out, name, value ? value->c_str() : nullptr);
  }

  std::unique_ptr<KvaContext> ctx_;
};

constexpr char kTransaction[] = "17_1700000000123456";

TEST_F(RecordText, IsWhatTheTreeWritesByteForByte) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    setMachine(c.machine);
    setLocation(c.where);
    KvaRecordCapture captured;
    capture(c, &captured);
    XmlDocPtr tree;
    ASSERT_EQ(buildCapturedRecord(kTransaction, c.type, captured, ctx_.get(),
                                  &tree, nullptr),
              0);
    std::string viaTree;
    xmlToText(&viaTree, tree.get(), nullptr);
    ASSERT_FALSE(viaTree.empty());
    EXPECT_EQ(viaTree, libxml2Text(tree.get()));
    std::string text;
    ASSERT_EQ(writeCapturedRecord(kTransaction, c.type, captured, *ctx_, &text),
              c.writesText);
    if (c.writesText) {
      EXPECT_EQ(text, viaTree);
    }

    // A job holds it as text where it can, as a tree where it is asked
    // for or only libxml2 writes it; sent and cached, it is the same text.
    for (RecordForm form : {RecordForm::kText, RecordForm::kTree}) {
      KvaJob job;
      job.context = ctx_.get();
      job.type = c.type;
      std::snprintf(job.transaction, sizeof job.transaction, "%s",
                    kTransaction);
      capture(c, &job.unbuilt.emplace());
      job.heldBytes = 1 << 20;  // what the capture was counted as holding
      ASSERT_EQ(buildJobRecord(&job, nullptr, form), 0);
      const bool asText = form == RecordForm::kText && c.writesText;
      EXPECT_EQ(job.requestText.empty(), !asText);
      EXPECT_EQ(job.request == nullptr, asText);
      // The capture is gone: the job weighs what the record holds now.
      EXPECT_EQ(jobWeight(job),
                kJobFixedWeight +
                    (asText ? job.requestText.size() : kBuiltRecordWeight));
      EXPECT_TRUE(holdsRecord(job));
      std::string scratch;
      EXPECT_EQ(recordText(job, &scratch, nullptr), viaTree);
    }
  }
}

}  // namespace
}  // namespace vorlan
