// Exchanges with the analytics test service on loopback, directly, over
// HTTPS and through a real proxy. The service is strict: it refuses every
// request it finds fault with, and each test fails when it found any.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "frame/vorlan.h"
#include "include/vorlan.h"
#include "runtime/kestThreads.h"
#include "runtime/payloadCipher.h"
#include "serviceFixture.h"
#include "soap/clientSoap.h"
#include "testUtil.h"

namespace vorlan {
namespace {

using test::Certificate;
using test::TempDir;
using test::TestService;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The status soapExchanger printed, or a code no exchange gives.
int exchangerStatus(const test::ProgramRun& run) {
  if (run.exitStatus != 0 || run.output.empty()) return 1;
  return std::atoi(run.output.c_str());
}

test::ProgramRun runExchanger(const std::vector<std::string>& args,
                              const std::vector<std::string>& env = {},
                              const std::function<bool()>& inChild = {}) {
  std::vector<std::string> argv = {VORLAN_SOAP_EXCHANGER};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::runProgram(argv, env, inChild);
}

class ExchangeTest : public ::testing::Test {
 public:
  void TearDown() override { KestLibClose(); }
  void open(const std::string& extra = "") {
    std::string doc = "<p><KVAEnabled>1</KVAEnabled><WorkDir>" + dir_.path() +
                      "</WorkDir>" + extra + "</p>";
    ASSERT_STATUS(KestLibOpen(doc.c_str()), KEST_OK);
  }
  XmlDocPtr record() {
    XmlDocPtr doc;
    std::string text =
        "<vorlanserver><featurecode>F-1 &amp; more</featurecode>"
        "</vorlanserver>";
    EXPECT_EQ(textToXml(text.data(), text.size(), &doc, nullptr), 0);
    return doc;
  }
  // The service at "127.0.0.1" and ":port", customer 42 and product 7.
  static SoapEndpoint endpointFor(int port, int transferMs = 5000) {
    SoapEndpoint e;
    e.host = "127.0.0.1";
    e.suffix = ":" + std::to_string(port);
    e.customerId = 42;
    e.productId = 7;
    e.connectTimeoutMs = 3000;
    e.transferTimeoutMs = transferMs;
    return e;
  }
  static int exchangeWith(const SoapEndpoint& endpoint,
                          const char* operation = "GetLocation",
                          xmlDoc* request = nullptr, XmlDocPtr* reply = nullptr,
                          LogContext* log = nullptr) {
    SoapClient* raw = nullptr;
    if (int rc = createSoapClient(endpoint, &raw, log); rc != 0) return rc;
    SoapClientPtr client(raw);
    XmlDocPtr ignored;
    std::string payload;
    if (request != nullptr) xmlToText(&payload, request, log);
    return soapExchange(*client, operation,
                        request != nullptr ? payload.c_str() : nullptr,
                        reply ? reply : &ignored, log);
  }
  int exchange(const TestService& service,
               const char* operation = "GetLocation", xmlDoc* request = nullptr,
               XmlDocPtr* reply = nullptr, int transferMs = 5000) {
    return exchangeWith(endpointFor(service.port(), transferMs), operation,
                        request, reply);
  }
  TempDir dir_;
};

TEST_F(ExchangeTest, PostsTheEnvelopeAndReadsTheReply) {
  TestService service(dir_);
  ASSERT_TRUE(service.ok());
  open();
  XmlDocPtr request = record(), reply;
  // The suffix as a path ...
  SoapEndpoint byPath = endpointFor(service.port());
  byPath.host = service.hostPort();
  byPath.suffix = "/KestActServ";
  EXPECT_EQ(exchangeWith(byPath, "RecordFeatureStart", request.get(), &reply),
            0);
  ASSERT_NE(reply, nullptr);
  // ... and as ":port".
  EXPECT_EQ(exchange(service, "GetLocation", nullptr, &reply), 0);
  std::optional<std::string> country;
  getLocationValue(reply.get(), "countryid", &country, nullptr);
  EXPECT_EQ(country, "42");

  std::vector<std::string> seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  const std::string& first = seen[0];
  EXPECT_TRUE(contains(first, "\"path\": \"/KestActServ\"")) << first;
  EXPECT_TRUE(contains(seen[1], "\"path\": \"/\"")) << seen[1];
  EXPECT_TRUE(contains(first, "\"problems\": []")) << first;
  EXPECT_TRUE(contains(first, "\"expect_header_present\": false"));
  EXPECT_TRUE(contains(first, "\"customer_id\": 42"));
  EXPECT_TRUE(contains(first, "\"product_id\": 7"));
  EXPECT_TRUE(contains(first, "\"User-Agent\": \"KestavornKVA/4.0.0.29\""));
  EXPECT_TRUE(contains(first, "\"Connection\": \"close\""));
  EXPECT_TRUE(contains(first,
                       "action=\\\"http://services.kestavorn.example/"
                       "KestActServ/RecordFeatureStart\\\""))
      << first;
  EXPECT_TRUE(contains(first, "F-1 &amp; more")) << "the record arrived";
  EXPECT_TRUE(contains(first, "\"header_information\": \"0\""));
  EXPECT_TRUE(contains(first, "\"http_version\": \"HTTP/1.1\""));
  // The headers arrive in the order they were given.
  std::size_t agent = first.find("\"User-Agent\""),
              connection = first.find("\"Connection\""),
              type = first.find("\"Content-Type\"");
  EXPECT_LT(agent, connection);
  EXPECT_LT(connection, type);
  EXPECT_NE(type, std::string::npos);
  EXPECT_TRUE(contains(seen[1], "\"operation\": \"GetLocation\""));
}

TEST_F(ExchangeTest, EachReplyBehaviourHasItsStatus) {
  TestService service(dir_);
  ASSERT_TRUE(service.ok());
  open();
  // Valid replies padded to the cap and just past it.
  auto padded = [](std::size_t bytes) {
    return R"({"mode": "normal", "reply_bytes": )" + std::to_string(bytes) +
           "}";
  };
  struct Case {
    std::string control;
    int rc;
  } cases[] = {
      {R"({"mode": "normal", "returnvalue": "0"})", 0},
      {R"({"mode": "normal", "returnvalue": "00"})", 0},
      {R"({"mode": "normal", "returnvalue": "-5"})", KEST_E_SERVER_CUSTOMER_ID},
      {R"({"mode": "relay", "returnvalue": "-5"})", -5},
      {R"({"mode": "normal", "returnvalue": "abc"})", KEST_E_SERVER_FAILURE},
      {R"({"mode": "normal", "returnvalue": "-32"})", KEST_E_SERVER_INTERNAL},
      {R"({"mode": "no-returnvalue"})", KEST_E_SERVER_NO_INFO},
      {R"({"mode": "fault"})", KEST_E_SERVER_FUNCTION},
      {R"({"mode": "empty-body"})", KEST_E_SERVER_XML},
      {R"({"mode": "not-xml"})", KEST_E_SERVER_XML},
      {R"({"mode": "empty-result"})", KEST_E_SERVER_XML},
      {R"({"mode": "bad-cipher"})", KEST_E_CIPHER_KEY},
      {R"({"mode": "doctype"})", KEST_E_SERVER_XML},
      {R"({"mode": "inner-doctype"})", KEST_E_XML_READ},
      {R"({"mode": "huge"})", KEST_E_NET_WRITE},
      {R"({"mode": "close"})", KEST_E_NET_EMPTY},
      {padded(kMaxReplySize - 1), 0},
      {padded(kMaxReplySize), 0},
      {padded(kMaxReplySize + 1), KEST_E_NET_WRITE},
  };
  XmlDocPtr request = record();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    ASSERT_TRUE(service.control(c.control));
    EXPECT_STATUS(exchange(service, "RecordLogin", request.get()), c.rc);
  }
  ASSERT_TRUE(service.control(R"({"mode": "delay", "seconds": 3})"));
  EXPECT_STATUS(exchange(service, "RecordLogin", request.get(), nullptr, 1000),
                KEST_E_NET_TIMEOUT);
}

TEST_F(ExchangeTest, TheLogTellsOfFaultsAndUncheckedPeers) {
  TestService service(dir_);
  ASSERT_TRUE(service.ok());
  open("<LogLevel>2</LogLevel><HTTPSVerify>0</HTTPSVerify>");
  ASSERT_TRUE(service.control(R"({"mode": "fault"})"));
  XmlDocPtr reply;
  EXPECT_STATUS(exchangeWith(endpointFor(service.port()), "GetLocation",
                             nullptr, &reply, frameLog()),
                KEST_E_SERVER_FUNCTION);
  char* path = nullptr;
  ASSERT_STATUS(KestGetFilepath(".log", &path), KEST_OK);
  std::string log = path;
  std::free(path);
  std::string content;
  for (int i = 0; i < 500; ++i) {
    content = test::readFile(log);
    if (contains(content, "Server Fault: ")) break;
    usleep(10000);
  }
  EXPECT_TRUE(contains(content, "loglevel=1 ")) << content;
  EXPECT_TRUE(contains(content, ">Server Fault: clientSoap: ")) << content;
  EXPECT_FALSE(contains(content, "loglevel=33")) << "an exit line at level 2";
  EXPECT_TRUE(contains(content, "not verified")) << content;
}

TEST_F(ExchangeTest, UnreachableServicesFailClearly) {
  open();
  XmlDocPtr reply;
  SoapEndpoint closed = endpointFor(test::freePort(), 3000);
  EXPECT_STATUS(exchangeWith(closed, "GetLocation", nullptr, &reply),
                KEST_E_NET_CONNECT);
  SoapEndpoint nowhere = closed;
  nowhere.host = "nosuch-host.invalid";
  nowhere.suffix = "/x";
  EXPECT_STATUS(exchangeWith(nowhere, "GetLocation", nullptr, &reply),
                KEST_E_NET_HOST);
  SoapEndpoint tooLarge = closed;
  tooLarge.customerId = 100000;
  EXPECT_STATUS(exchangeWith(tooLarge, "GetLocation", nullptr, &reply),
                KEST_E_CIPHER_DATA);
  EXPECT_EQ(reply, nullptr);
}

// The connect time-out holds on its own: a connection attempt that gets no
// answer ends after it, long before the transfer time-out.
TEST_F(ExchangeTest, AConnectWithoutAnswerEndsAtTheConnectTimeOut) {
  test::FullListener silent;
  ASSERT_TRUE(silent.ok());
  SoapEndpoint e = endpointFor(silent.port(), 8000);
  e.connectTimeoutMs = 300;
  auto start = std::chrono::steady_clock::now();
  EXPECT_STATUS(exchangeWith(e), KEST_E_NET_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(ExchangeTest, HttpsVerifiesThePeerUnlessToldOtherwise) {
  Certificate cert(dir_);
  // Trusted, but for another host name than the one connected to.
  Certificate otherName(dir_,
                        {.stem = "other", .altNames = "DNS:other.example"});
  ASSERT_TRUE(cert.ok());
  ASSERT_TRUE(otherName.ok());
  TestService service(dir_, &cert), misnamed(dir_, &otherName);
  ASSERT_TRUE(service.ok());
  ASSERT_TRUE(misnamed.ok());
  struct Case {
    const char* name;
    const TestService* service;
    bool verify;
    std::string caFile;
    int rc;
  } cases[] = {
      {"system authorities", &service, true, "",
       curlErrorToStatus(CURLE_PEER_FAILED_VERIFICATION)},
      {"the service's certificate", &service, true, cert.cert(), 0},
      {"no verification", &service, false, "", 0},
      {"a trusted certificate for another name", &misnamed, true,
       otherName.cert(), curlErrorToStatus(CURLE_PEER_FAILED_VERIFICATION)},
      {"another name, no verification", &misnamed, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoapEndpoint e = endpointFor(c.service->port());
    e.https = true;
    e.verifyPeer = c.verify;
    e.caFile = c.caFile;
    EXPECT_STATUS(exchangeWith(e), c.rc);
  }
}

// Through tinyproxy to the service over HTTP and, through a tunnel
// (CONNECT), over HTTPS; wrong credentials end the exchange with one status.
TEST_F(ExchangeTest, ProxyCarriesTheExchangeWithItsCredentials) {
  Certificate cert(dir_);
  ASSERT_TRUE(cert.ok());
  TestService plain(dir_), secure(dir_, &cert);
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(secure.ok());
  test::Proxy proxy(dir_, "alice", "s3cret");
  ASSERT_TRUE(proxy.accepting());
  struct Case {
    const char* name;
    const TestService* service;
    bool https;
    int refused;  // the status when the proxy refuses the credentials
  } cases[] = {
      // A receive error either way: tinyproxy answers wrong credentials
      // and hangs up on the request's unread body (a reset, where libcurl
      // reads the answer to its end), and libcurl reports a refused CONNECT
      // as a receive error.
      {"HTTP", &plain, false, KEST_E_NET_RECV},
      {"HTTPS", &secure, true, KEST_E_NET_RECV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoapEndpoint e = endpointFor(c.service->port());
    e.https = c.https;
    e.caFile = c.https ? cert.cert() : "";
    e.proxy = proxy.address();
    e.proxyCredentials = "alice:s3cret";
    EXPECT_EQ(exchangeWith(e), 0);
    EXPECT_EQ(c.service->requests().size(), 1u);

    e.proxyCredentials = "alice:wrong";
    EXPECT_STATUS(exchangeWith(e), c.refused);
    EXPECT_EQ(c.service->requests().size(), 1u) << "nothing got through";

    // Credentials without a proxy address are not used: straight through.
    e.proxy.clear();
    EXPECT_EQ(exchangeWith(e), 0);
    EXPECT_EQ(c.service->requests().size(), 2u);
  }
  // The plain request came through the proxy (its Via header).
  std::vector<std::string> proxied = plain.requests();
  ASSERT_FALSE(proxied.empty());
  EXPECT_TRUE(contains(proxied[0], "tinyproxy")) << proxied[0];
}

// Ten threads, each with records of its own: every record arrives once, and
// every reply answers its own request (the service echoes the record).
TEST_F(ExchangeTest, ManyExchangesAtOnce) {
  TestService service(dir_);
  ASSERT_TRUE(service.ok());
  ASSERT_TRUE(service.control(R"({"echo": true})"));
  open();
  constexpr int kThreads = 10, kEach = 20;
  auto code = [](int t, int i) {
    return "<featurecode>T" + std::to_string(t) + "-" + std::to_string(i) +
           "</featurecode>";
  };
  std::atomic<int> failures{0}, misdelivered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string text = "<vorlanserver>" + code(t, i) + "</vorlanserver>";
        XmlDocPtr request, reply;
        if (textToXml(text.data(), text.size(), &request, nullptr) != 0 ||
            exchange(service, "RecordFeatureStop", request.get(), &reply) !=
                0) {
          ++failures;
          continue;
        }
        std::optional<std::string> echo;
        getXmlString(&echo, "echo", reply.get(), nullptr, nullptr);
        if (!echo || !contains(*echo, code(t, i))) ++misdelivered;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(misdelivered.load(), 0) << "replies that answer another request";
  std::vector<std::string> seen = service.requests();
  EXPECT_EQ(seen.size(), 200u);
  std::map<std::string, int> arrived;
  for (const std::string& line : seen) {
    std::string record = test::jsonField(line, "record");
    std::size_t from = record.find("<featurecode>");
    std::size_t to = record.find("</featurecode>");
    if (from != std::string::npos && to != std::string::npos)
      ++arrived[record.substr(from, to + 14 - from)];
  }
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(arrived[code(t, i)], 1) << code(t, i);
  EXPECT_EQ(arrived.size(), 200u);
}

// The reply of the service to `operation` with returnvalue 0, for a server
// that answers every request alike; "" when it cannot be made.
std::string fixedReply(const std::string& operation) {
  char* result = nullptr;
  if (payloadEncipherWithSalt(
          "<vorlanserver><returnvalue>0</returnvalue></vorlanserver>",
          "123456789012345678", &result) != KEST_OK)
    return "";
  std::string reply =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<soap:Envelope "
      "xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\">"
      "<soap:Body><" +
      operation +
      "Response xmlns=\"http://services.kestavorn.example/KestActServ\"><" +
      operation + "Result>" + result + "</" + operation + "Result></" +
      operation + "Response></soap:Body></soap:Envelope>";
  std::free(result);
  return reply;
}

// The descriptors this process has open.
int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// The connection numbers the service gave the requests of `seen`.
std::vector<std::string> connectionsOf(const std::vector<std::string>& seen) {
  std::vector<std::string> numbers;
  for (const std::string& line : seen)
    numbers.push_back(test::jsonField(line, "connection"));
  return numbers;
}

// One client, one worker: its records go one after another, each on a
// connection of its own that says "Connection: close", failures among
// them; once the client is freed, nothing of it is left open.
TEST_F(ExchangeTest, OneConnectionPerRecordUnlessKeptAlive) {
  TestService service(dir_);
  ASSERT_TRUE(service.ok());
  const int before = openDescriptors();
  SoapClient* raw = nullptr;
  ASSERT_EQ(createSoapClient(endpointFor(service.port()), &raw, nullptr), 0);
  SoapClientPtr client(raw);
  XmlDocPtr request = record(), reply;
  std::string payload;
  xmlToText(&payload, request.get(), nullptr);
  const char* modes[] = {"normal", "fault", "normal", "close", "normal"};
  for (const char* mode : modes) {
    ASSERT_TRUE(service.control(std::string(R"({"mode": ")") + mode + R"("})"));
    int rc = soapExchange(*client, "RecordFeatureStart", payload.c_str(),
                          &reply, nullptr);
    EXPECT_EQ(rc == 0, std::string(mode) == "normal") << mode;
  }
  std::vector<std::string> seen = service.requests();
  ASSERT_EQ(seen.size(), std::size(modes));
  for (const std::string& line : seen)
    EXPECT_TRUE(contains(line, "\"Connection\": \"close\"")) << line;
  std::vector<std::string> numbers = connectionsOf(seen);
  std::set<std::string> distinct(numbers.begin(), numbers.end());
  EXPECT_EQ(distinct.size(), numbers.size()) << "a connection used twice";
  EXPECT_FALSE(distinct.count(""));
  client.reset();
  EXPECT_EQ(openDescriptors(), before);
}

SoapClientPtr makeClient(const SoapEndpoint& endpoint) {
  SoapClient* raw = nullptr;
  if (createSoapClient(endpoint, &raw, nullptr) != 0) return nullptr;
  return SoapClientPtr(raw);
}

// The feature code of record `i`.
std::string featureCode(int i) {
  return "<featurecode>R" + std::to_string(i) + "</featurecode>";
}

// Sends record `i`, with `padding` bytes more in it; the exchange's status.
int sendRecord(const SoapClient& client, int i, std::size_t padding = 0) {
  std::string text = "<vorlanserver>" + featureCode(i) + "<data>" +
                     std::string(padding, 'x') + "</data></vorlanserver>";
  XmlDocPtr reply;
  return soapExchange(client, "RecordFeatureStart", text.c_str(), &reply,
                      nullptr);
}

// With KeepAlive, one worker's records go on one connection, without a
// Connection header (the service expects none); freeing the client closes
// it.
TEST_F(ExchangeTest, KeptAliveRecordsShareTheWorkersConnection) {
  TestService service(dir_);
  ASSERT_TRUE(service.ok());
  ASSERT_TRUE(service.control(R"({"keep_alive": true})"));
  const int before = openDescriptors();
  SoapEndpoint e = endpointFor(service.port());
  e.keepAlive = true;
  SoapClientPtr client = makeClient(e);
  ASSERT_NE(client, nullptr);
  constexpr std::size_t kRecords = 6;
  for (std::size_t i = 0; i < kRecords; ++i)
    EXPECT_EQ(sendRecord(*client, static_cast<int>(i)), 0) << i;
  std::vector<std::string> seen = service.requests();
  ASSERT_EQ(seen.size(), kRecords);
  for (const std::string& line : seen)
    EXPECT_FALSE(contains(line, "\"Connection\"")) << line;
  std::vector<std::string> numbers = connectionsOf(seen);
  EXPECT_EQ(std::set<std::string>(numbers.begin(), numbers.end()).size(), 1u);
  client.reset();
  EXPECT_EQ(openDescriptors(), before) << "a kept connection left open";
}

// The network connections of this process that a program it starts would
// inherit.
std::set<int> inheritedConnections() {
  std::set<int> fds;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    int flags = fcntl(fd, F_GETFD);
    int domain = 0;
    socklen_t length = sizeof domain;
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
        (domain == AF_INET || domain == AF_INET6))
      fds.insert(fd);
  }
  return fds;
}

// A connection a client keeps between exchanges is never handed to a
// program the host starts meanwhile.
TEST_F(ExchangeTest, NoConnectionKeptBetweenExchangesIsInherited) {
  TestService service(dir_);
  ASSERT_TRUE(service.ok());
  for (bool keepAlive : {false, true}) {
    SCOPED_TRACE(keepAlive ? "kept alive" : "a connection per record");
    ASSERT_TRUE(service.control(keepAlive ? R"({"keep_alive": true})"
                                          : R"({"keep_alive": false})"));
    const std::set<int> before = inheritedConnections();
    SoapEndpoint e = endpointFor(service.port());
    e.keepAlive = keepAlive;
    SoapClientPtr client = makeClient(e);
    ASSERT_NE(client, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sendRecord(*client, i), 0) << i;
    EXPECT_EQ(inheritedConnections(), before);
  }
}

// A kept connection that the service drops just as the next record goes
// out on it costs no record: each is sent again on a new connection, a
// short one and one long enough to be still going out at the reset alike,
// over HTTP and HTTPS.
TEST_F(ExchangeTest, ARecordOnADroppedKeptConnectionIsSentAgain) {
  Certificate cert(dir_);
  ASSERT_TRUE(cert.ok());
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "HTTPS" : "HTTP");
    TestService service(dir_, https ? &cert : nullptr);
    ASSERT_TRUE(service.ok());
    ASSERT_TRUE(service.control(R"({"keep_alive": true, "hangup_after": 2})"));
    SoapEndpoint e = endpointFor(service.port(), 20000);
    e.keepAlive = true;
    e.https = https;
    e.caFile = cert.cert();
    SoapClientPtr client = makeClient(e);
    ASSERT_NE(client, nullptr);
    constexpr int kRecords = 7, kLong = 4;
    for (int i = 0; i < kRecords; ++i)
      EXPECT_EQ(sendRecord(*client, i, i == kLong ? 2 << 20 : 0), 0) << i;
    std::map<std::string, int> arrived;
    int hangups = 0;
    for (const std::string& line : service.requests()) {
      if (test::jsonField(line, "mode") == "\"hangup\"") {
        ++hangups;
        continue;
      }
      std::string record = test::jsonField(line, "record");
      for (int i = 0; i < kRecords; ++i)
        if (contains(record, featureCode(i))) ++arrived[featureCode(i)];
    }
    EXPECT_EQ(hangups, 3) << "the service dropped no connection";
    for (int i = 0; i < kRecords; ++i)
      EXPECT_EQ(arrived[featureCode(i)], 1) << featureCode(i);
  }
}

// nginx ends a kept connection after two requests (keepalive_requests):
// every record arrives, none with a Connection header, on fewer
// connections than records.
TEST_F(ExchangeTest, KeptAliveRecordsAllReachAServerLimitingItsConnections) {
  if (access(test::Http2Server::kProgram, X_OK) != 0)
    GTEST_SKIP() << test::Http2Server::kProgram
                 << " is missing (scripts/setup.sh installs nginx)";
  std::string reply = fixedReply("RecordFeatureStart");
  ASSERT_FALSE(reply.empty());
  test::KeepAliveServer server(dir_, reply, 2);
  ASSERT_TRUE(server.ok());
  SoapEndpoint e = endpointFor(server.port());
  e.keepAlive = true;
  SoapClientPtr client = makeClient(e);
  ASSERT_NE(client, nullptr);
  constexpr std::size_t kRecords = 5;
  for (std::size_t i = 0; i < kRecords; ++i)
    EXPECT_EQ(sendRecord(*client, static_cast<int>(i)), 0) << i;
  std::vector<std::string> lines = server.accessLog(kRecords);
  ASSERT_EQ(lines.size(), kRecords);
  std::set<std::string> connections;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string connection, number, header;
    in >> connection >> number >> header;
    connections.insert(connection);
    EXPECT_EQ(header, "-") << line;
  }
  EXPECT_EQ(connections.size(), 3u) << "two records on each connection";
}

// The TCP sockets this process has open.
std::vector<int> tcpSockets() {
  std::vector<int> found;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    int domain = 0, type = 0;
    socklen_t length = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) continue;
    length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) continue;
    if ((domain == AF_INET || domain == AF_INET6) && type == SOCK_STREAM)
      found.push_back(fd);
  }
  return found;
}

// Whether a read on `fd` finds its end now.
bool atEnd(int fd) {
  char byte;
  return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Aborting, as closing does, shuts the connections kept for later records
// at once, and no record goes out afterwards.
TEST_F(ExchangeTest, AbortShutsKeptConnections) {
  TestService service(dir_);
  ASSERT_TRUE(service.ok());
  ASSERT_TRUE(service.control(R"({"keep_alive": true})"));
  SoapEndpoint e = endpointFor(service.port());
  e.keepAlive = true;
  SoapClientPtr client = makeClient(e);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(sendRecord(*client, 0), 0);
  std::vector<int> kept = tcpSockets();
  ASSERT_EQ(kept.size(), 1u) << "the connection is kept";
  EXPECT_FALSE(atEnd(kept[0]));
  abortSoapExchanges(*client);
  EXPECT_TRUE(atEnd(kept[0])) << "the kept connection is still open";
  EXPECT_NE(sendRecord(*client, 1), 0);
  EXPECT_EQ(service.requests().size(), 1u);
}

struct PipeJob {
  int port;
  xmlDoc* request;
  std::atomic<int>* rc;
  bool pipeBlocked = false;
};

TEST_F(ExchangeTest, ABrokenConnectionNeverSignalsTheHost) {
  ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  test::Certificate cert(dir_);
  ASSERT_TRUE(cert.ok());
  TestService service(dir_, &cert);
  ASSERT_TRUE(service.ok());
  ASSERT_TRUE(service.control(R"({"mode": "reset"})"));
  // A record large enough that the request is still being written when
  // the service hangs up.
  XmlDocPtr big;
  std::string text = "<vorlanserver><data>" + std::string(4 << 20, 'x') +
                     "</data></vorlanserver>";
  ASSERT_EQ(textToXml(text.data(), text.size(), &big, nullptr), 0);
  KestPool* pool = nullptr;
  ASSERT_EQ(createKestPool(&pool, 1, 1, "KestSoap", nullptr, nullptr), 0);
  std::atomic<int> rc{1};
  PipeJob job{service.port(), big.get(), &rc};
  auto run = [](void* data) {
    auto* j = static_cast<PipeJob*>(data);
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    j->pipeBlocked = sigismember(&mask, SIGPIPE) == 1;
    SoapEndpoint e = ExchangeTest::endpointFor(j->port, 10000);
    e.https = true;
    e.verifyPeer = false;
    *j->rc = ExchangeTest::exchangeWith(e, "Op", j->request);
  };
  ASSERT_EQ(submitKestPool(pool, run, &job), APR_SUCCESS);
  for (int i = 0; i < 1000 && rc == 1; ++i) usleep(10000);
  cancelKestPool(pool, nullptr);
  destroyKestPool(pool, nullptr);
  EXPECT_LT(rc.load(), 0) << "the exchange failed, and the process lives";
  // libcurl sends with MSG_NOSIGNAL where it can; whatever else writes to
  // a socket on the library's threads finds SIGPIPE blocked there.
  EXPECT_TRUE(job.pipeBlocked);
}

// TLS 1.1 is refused by the library itself. The exchange runs in a process
// whose OpenSSL configuration would allow TLS 1.1 (the system's forbids it,
// which would hide a client that allowed it).
TEST_F(ExchangeTest, HttpsRefusesTlsBelow12) {
  Certificate cert(dir_);
  ASSERT_TRUE(cert.ok());
  TestService legacy(dir_, &cert, {"--tls11-only"});
  ASSERT_TRUE(legacy.ok());
  std::string conf = dir_.file("openssl-tls1.cnf");
  test::writeFile(conf,
                  "openssl_conf = init\n[init]\nssl_conf = ssl\n"
                  "[ssl]\nsystem_default = tls\n"
                  "[tls]\nMinProtocol = TLSv1\n"
                  "CipherString = DEFAULT:@SECLEVEL=0\n");
  std::vector<std::string> env = {"OPENSSL_CONF=" + conf};
  // There, libcurl left to its defaults does get TLS 1.1 ...
  test::ProgramRun probe =
      runExchanger({"probe", "https://" + legacy.hostPort() + "/control"}, env);
  ASSERT_EQ(probe.output, std::to_string(CURLE_OK) + "\n")
      << "TLS 1.1 not possible here; the test would prove nothing";
  // ... but not through the library.
  std::string port = ":" + std::to_string(legacy.port());
  for (const char* scheme : {"https", "https-unverified"}) {
    SCOPED_TRACE(scheme);
    EXPECT_STATUS(
        exchangerStatus(runExchanger(
            {"exchange", scheme, "127.0.0.1", port, cert.cert()}, env)),
        curlErrorToStatus(CURLE_SSL_CONNECT_ERROR));
  }
  EXPECT_EQ(legacy.requests().size(), 0u);
}

// Mounts `dir` over /etc/ssl/certs in a mount namespace of the calling
// process's own. System calls only: it runs between fork and exec.
bool mountOverSystemCertificates(const char* dir) {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(dir, "/etc/ssl/certs", nullptr, MS_BIND, nullptr) == 0;
}

// A CA file replaces the system's authorities, in the bundle and in the
// directory alike. The "system" store is a stand-in mounted over
// /etc/ssl/certs for the exchange's process alone.
TEST_F(ExchangeTest, HttpsCaFileReplacesTheSystemStore) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to mount a stand-in /etc/ssl/certs in a "
                    "mount namespace of its own";
  Certificate authority(dir_, {.stem = "system-ca", .authority = true});
  Certificate other(dir_, {.stem = "other-ca", .authority = true});
  ASSERT_TRUE(authority.ok());
  ASSERT_TRUE(other.ok());
  Certificate serverCert(dir_, {.stem = "server", .issuer = &authority});
  ASSERT_TRUE(serverCert.ok());
  TestService service(dir_, &serverCert);
  ASSERT_TRUE(service.ok());
  // Two stand-ins: the bundle and the hash link as `openssl rehash` makes
  // it, and the hash link alone.
  std::string full = dir_.file("certs-full"), linkOnly = dir_.file("certs-dir");
  std::string pem = test::readFile(authority.cert());
  for (const std::string& d : {full, linkOnly}) {
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    test::writeFile(d + "/system-ca.pem", pem);
    ASSERT_EQ(std::system(("openssl rehash " + d + " >/dev/null").c_str()), 0);
  }
  test::writeFile(full + "/ca-certificates.crt", pem);

  const int refused = curlErrorToStatus(CURLE_PEER_FAILED_VERIFICATION);
  struct Case {
    const char* name;
    std::string standIn;  // mounted over /etc/ssl/certs; empty: none
    std::string caFile;
    int rc;
  } cases[] = {
      {"the host's own store", "", "", refused},
      {"the stand-in store", full, "", 0},
      {"the stand-in directory", linkOnly, "", 0},
      {"a CA file of another authority", full, other.cert(), refused},
      {"the same, the stand-in directory", linkOnly, other.cert(), refused},
      {"a CA file of the authority", "", authority.cert(), 0},
  };
  std::string port = ":" + std::to_string(service.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"exchange", "https", "127.0.0.1", port};
    if (!c.caFile.empty()) args.push_back(c.caFile);
    const char* standIn = c.standIn.c_str();
    test::ProgramRun run =
        c.standIn.empty() ? runExchanger(args) : runExchanger(args, {}, [&] {
          return mountOverSystemCertificates(standIn);
        });
    ASSERT_NE(run.exitStatus, 125) << "the stand-in could not be mounted";
    EXPECT_STATUS(exchangerStatus(run), c.rc);
  }
}

// HTTP/1.1 on the wire even when the server offers HTTP/2 (through ALPN,
// which libcurl would take over TLS): nginx logs the protocol of each
// request and its Connection header.
TEST_F(ExchangeTest, HttpsSpeaksHttp11ToAServerOfferingHttp2) {
  if (access(test::Http2Server::kProgram, X_OK) != 0)
    GTEST_SKIP() << test::Http2Server::kProgram
                 << " is missing (scripts/setup.sh installs nginx)";
  Certificate cert(dir_);
  ASSERT_TRUE(cert.ok());
  std::string reply = fixedReply("GetLocation");
  ASSERT_FALSE(reply.empty());
  test::Http2Server server(dir_, cert, reply);
  ASSERT_TRUE(server.ok());

  // libcurl left to its defaults takes HTTP/2 there ...
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  EXPECT_EQ(runExchanger({"probe", url}).output,
            std::to_string(CURLE_OK) + "\n");
  ASSERT_EQ(server.accessLog(1), "HTTP/2.0 -\n")
      << "HTTP/2 not offered; the test would prove nothing";

  // ... the library does not.
  SoapEndpoint e = endpointFor(server.port());
  e.https = true;
  e.caFile = cert.cert();
  EXPECT_EQ(exchangeWith(e), 0);
  EXPECT_EQ(server.accessLog(2), "HTTP/2.0 -\nHTTP/1.1 close\n");
}

}  // namespace
}  // namespace vorlan
