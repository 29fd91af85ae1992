// Usage analytics end to end: the library opened against the analytics
// test service on loopback, events reported through the exported
// functions, and the records checked as the service received them.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analytics/kvaP.h"
#include "analytics/kvasoap.h"
#include "analytics/locationRequest.h"
#include "analyticsUtil.h"
#include "frame/vorlan.h"
#include "include/vorlan.h"
#include "logTestUtil.h"
#include "serviceFixture.h"
#include "testUtil.h"

namespace vorlan {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test::childText;
using test::TempDir;
using test::TestService;
using test::waitUntil;

class AnalyticsTest : public test::AnalyticsFixture {};

// Entries of a /proc directory of this process: its threads or descriptors.
std::size_t entries(const char* path) {
  std::size_t n = 0;
  if (DIR* d = opendir(path)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

TEST_F(AnalyticsTest, EveryFunctionNeedsTheLibraryOpen) {
  unsigned int t = 0;
  char* text = nullptr;
  const int results[] = {
      KVAAppStart("u", nullptr, &t),
      KVAAppStop("u", nullptr, &t),
      KVAFeatureStart("u", "f", nullptr, &t),
      KVAFeatureStop("u", "f", nullptr, &t),
      KVAException("u", "e", "d", nullptr, &t),
      KVALogin("u", nullptr, &t),
      KVALogout("u", nullptr, &t),
      KVASysInfo("u", "en", "1", "e", "b", "s", nullptr, &t),
      KVATestConnection(nullptr, &t),
      KVATestConnection2(nullptr, &t),
      KVASendCache("u", &t),
      KVASetPrivacy(0),
      KVAGetPrivacy(),
      KVAGetStats(&text),
      KVAGetHostName(&text),
      KVAGetVersion(&text),
      KVAGetComputerID(&text),
  };
  for (int rc : results) EXPECT_STATUS(rc, KEST_E_KVA_NOT_OPEN);
  EXPECT_EQ(text, nullptr);
  EXPECT_STATUS(KVAFree(nullptr), KEST_OK) << "releasing needs nothing open";
  EXPECT_EQ(t, 0u);
}

// One record of each reporting function, as the service received it: the
// 16 common children in order, then the event's own.
TEST_F(AnalyticsTest, EachEventArrivesAsItsRecord) {
  startService();
  open();
  ASSERT_TRUE(waitUntil(locationKnown));
  const std::vector<std::string> common = {
      "transactionid",  "computerid3", "kvaid",          "clientdate",
      "virtualMachine", "username",    "ClientHostname", "password",
      "productid",      "customerid",  "computerid1",    "computerid2",
      "computerid",     "licensecode", "kestversion",    "location"};
  struct Case {
    std::string type;
    std::function<int()> report;
    std::vector<std::string> own;
  } cases[] = {
      {"RecordFeatureStart",
       [] { return KVAFeatureStart("a<b&c", "F-1", nullptr, nullptr); },
       {"featurecode"}},
      {"RecordFeatureEnd",
       [] { return KVAFeatureStop("a<b&c", nullptr, nullptr, nullptr); },
       {"featurecode"}},
      {"RecordFeatureStart",
       [] { return KVAAppStart(nullptr, nullptr, nullptr); },
       {"featurecode"}},
      {"RecordFeatureEnd",
       [] { return KVAAppStop("u", nullptr, nullptr); },
       {"featurecode"}},
      {"RecordException",
       [] { return KVAException("u", "E42", nullptr, nullptr, nullptr); },
       {"exceptioncode", "description"}},
      {"RecordLogIn", [] { return KVALogin("u", nullptr, nullptr); }, {}},
      {"RecordLogOut", [] { return KVALogout("u", nullptr, nullptr); }, {}},
      {"HelloWorld", [] { return KVATestConnection2(nullptr, nullptr); }, {}},
      {"RecordFeatureStart",
       [] {
         return KVAFeatureStart("u", "F", "<one>1</one><two x='y'/>", nullptr);
       },
       {"kvaclientdata", "featurecode"}},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " #" + std::to_string(sent));
    ASSERT_STATUS(c.report(), KEST_OK);
    std::vector<test::Received> got = waitForRecords(++sent);
    ASSERT_EQ(got.size(), sent);
    std::string type;
    std::vector<test::RecordChild> children =
        test::children(got.back().record, &type);
    EXPECT_EQ(type, c.type);
    std::vector<std::string> names;
    for (const auto& child : children) names.push_back(child.name);
    std::vector<std::string> expected = common;
    expected.insert(expected.end(), c.own.begin(), c.own.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(childText(children, "productid"), "00345");
    EXPECT_EQ(childText(children, "customerid"), "12");
    EXPECT_EQ(childText(children, "kestversion"), "4.0.0.29");
    EXPECT_EQ(childText(children, "password"), "KESTNA");
    EXPECT_EQ(childText(children, "computerid").size(), 20u);
    // The time: seconds in "clientdate", microseconds in the transaction.
    std::string transaction = childText(children, "transactionid");
    std::string micros = transaction.substr(transaction.find('_') + 1);
    EXPECT_EQ(micros.substr(0, 10), childText(children, "clientdate"));
    EXPECT_EQ(micros.size(), 16u);
    EXPECT_FALSE(got.back().problems) << got.back().line;
  }
  std::vector<test::Received> got = test::records(*service_);
  auto child = [&](std::size_t i, const char* name) {
    return childText(test::children(got[i].record), name);
  };
  EXPECT_EQ(child(0, "username"), "a<b&c");
  EXPECT_EQ(child(0, "featurecode"), "F-1");
  EXPECT_EQ(child(1, "featurecode"), "KESTNA");
  EXPECT_EQ(child(2, "username"), "KESTNA");
  EXPECT_EQ(child(2, "featurecode"), "APPLICATION");
  EXPECT_EQ(child(4, "exceptioncode"), "E42");
  EXPECT_EQ(child(4, "description"), "KESTNA");
  EXPECT_EQ(child(7, "username"), "KESTNA");
  EXPECT_NE(got[8].record.find("<kvaclientdata>\n    <one>1</one>\n    "
                               "<two x=\"y\"/>\n  </kvaclientdata>"),
            std::string::npos)
      << got[8].record;
  EXPECT_EQ(child(0, "location"), child(1, "location"));
  EXPECT_NE(got[0].record.find("<countryid>42</countryid>"), std::string::npos);
}

// Privacy first, then each text in the order of its function, then the
// client data's form; a refused call leaves nothing behind.
TEST_F(AnalyticsTest, ArgumentsAreCheckedInTheirOrder) {
  startService();
  open();
  ASSERT_TRUE(waitUntil(locationKnown));
  const char* bad = "bad\x01";
  unsigned int t = 0;
  struct Case {
    const char* name;
    std::function<int()> report;
    int rc;
  } cases[] = {
      {"user of a feature start",
       [&] { return KVAFeatureStart(bad, "F", nullptr, &t); },
       KEST_E_INVALID_UTF8},
      {"client data of a feature stop",
       [&] { return KVAFeatureStop("u", "F", bad, &t); }, KEST_E_INVALID_UTF8},
      {"description of an exception",
       [&] { return KVAException("u", "E", "\xC0\x80", nullptr, &t); },
       KEST_E_INVALID_UTF8},
      {"overlong in a login",
       [&] { return KVALogin("\xE0\x80\x80", nullptr, &t); },
       KEST_E_INVALID_UTF8},
      {"lone continuation in a sysinfo",
       [&] {
         return KVASysInfo("u", "en", "\x80", nullptr, nullptr, nullptr,
                           nullptr, &t);
       },
       KEST_E_INVALID_UTF8},
      {"unclosed client data",
       [&] { return KVAFeatureStart("u", "F", "<open>", &t); },
       KEST_E_REGISTRATION_XML},
      {"stray less-than", [&] { return KVALogout("u", "a < b", &t); },
       KEST_E_REGISTRATION_XML},
      {"undeclared entity", [&] { return KVALogin("u", "&nope;", &t); },
       KEST_E_REGISTRATION_XML},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STATUS(c.report(), c.rc);
  }
  // Nothing was queued by a refused call.
  ASSERT_STATUS(KVALogin("u", "<fine/>", nullptr), KEST_OK);
  std::vector<test::Received> got = waitForRecords(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(test::records(*service_).size(), 1u);

  // With privacy on, the refusal comes first, before any text is looked at.
  ASSERT_STATUS(KVASetPrivacy(1), KEST_OK);
  unsigned int untouched = 0;
  EXPECT_STATUS(KVAFeatureStart(bad, "F", "<open>", &untouched),
                KEST_E_PRIVACY);
  EXPECT_STATUS(KVAAppStart(bad, nullptr, &untouched), KEST_E_PRIVACY);
  EXPECT_EQ(untouched, 0u);
}

TEST_F(AnalyticsTest, TransactionNumbersTieRecordsTogether) {
  startService();
  open();
  ASSERT_TRUE(waitUntil(locationKnown));
  unsigned int tied = 0, fixed = 77;
  ASSERT_STATUS(KVAFeatureStart("u", "F", nullptr, &tied), KEST_OK);
  EXPECT_NE(tied, 0u);
  unsigned int first = tied;
  ASSERT_STATUS(KVAFeatureStop("u", "F", nullptr, &tied), KEST_OK);
  EXPECT_EQ(tied, first);
  ASSERT_STATUS(KVALogin("u", nullptr, &fixed), KEST_OK);
  EXPECT_EQ(fixed, 77u);
  std::vector<test::Received> got = waitForRecords(3);
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::string> numbers;
  for (const auto& r : got) {
    std::string id = childText(test::children(r.record), "transactionid");
    numbers.push_back(id.substr(0, id.find('_')));
  }
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), "77"), 1);
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), std::to_string(first)),
            2);
}

TEST_F(AnalyticsTest, PrivacyStopsReportingAndSurvivesARestart) {
  startService();
  open();
  EXPECT_EQ(KVAGetPrivacy(), 2) << "not chosen in a new work directory";
  // With nothing chosen yet the open asked for the location.
  ASSERT_TRUE(waitUntil(locationKnown));
  ASSERT_STATUS(KVASetPrivacy(1), KEST_OK);
  EXPECT_EQ(KVAGetPrivacy(), 1);
  EXPECT_STATUS(KVALogin("u", nullptr, nullptr), KEST_E_PRIVACY);
  EXPECT_STATUS(KVASendCache("u", nullptr), KEST_E_PRIVACY);
  ASSERT_STATUS(KestLibClose(), KEST_OK);
  std::size_t before = test::received(*service_).size();

  open();
  EXPECT_EQ(KVAGetPrivacy(), 1);
  EXPECT_STATUS(KVALogin("u", nullptr, nullptr), KEST_E_PRIVACY);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(test::received(*service_).size(), before)
      << "no location is asked for with privacy on";
  // An invalid choice is refused and changes nothing.
  EXPECT_STATUS(KVASetPrivacy(5), KEST_E_INVALID_PARAMETER);
  EXPECT_EQ(KVAGetPrivacy(), 1);
  EXPECT_STATUS(KVALogin("u", nullptr, nullptr), KEST_E_PRIVACY);
  ASSERT_STATUS(KVASetPrivacy(0), KEST_OK);
  ASSERT_TRUE(waitUntil(locationKnown)) << "privacy off asks for the location";
  EXPECT_EQ(test::received(*service_).size(), before + 1);
  ASSERT_STATUS(KVALogin("u", nullptr, nullptr), KEST_OK);
  EXPECT_EQ(waitForRecords(1).size(), 1u);
}

TEST_F(AnalyticsTest, SysInfoIsSentOnlyWhenItChanged) {
  startService();
  open();
  ASSERT_TRUE(waitUntil(locationKnown));
  unsigned int t = 0;
  ASSERT_STATUS(KVASysInfo("u", "en", "1.0", "pro", "7", "trial", nullptr, &t),
                KEST_OK);
  unsigned int first = t;
  EXPECT_NE(first, 0u);
  unsigned int again = 0;
  ASSERT_STATUS(
      KVASysInfo("u", "en", "1.0", "pro", "7", "trial", nullptr, &again),
      KEST_OK);
  EXPECT_EQ(again, 0u) << "nothing changed: no job, the number left alone";
  ASSERT_STATUS(
      KVASysInfo("u", "en", "1.1", "pro", "7", "trial", nullptr, nullptr),
      KEST_OK);
  std::vector<test::Received> got = waitForRecords(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  got = test::records(*service_);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    std::string type;
    std::vector<test::RecordChild> c = test::children(r.record, &type);
    EXPECT_EQ(type, "RecordSystemInfo");
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.back().name, "KVASysInfo");
  }
}

TEST_F(AnalyticsTest, OfflineNothingIsSentNorAskedFor) {
  startService();
  open("<OfflineMode>1</OfflineMode>");
  for (int i = 0; i < 3; ++i)
    ASSERT_STATUS(KVAFeatureStart("u", "F", nullptr, nullptr), KEST_OK);
  ASSERT_TRUE(waitUntil([] { return test::statistic("Cache writes") == "3"; }));
  EXPECT_EQ(test::statistic("OfflineMode"), "1");
  EXPECT_TRUE(test::received(*service_).empty());
}

// The HTTPS switch and the CA file of the parameter document reach the
// workers: location and records go over TLS to a service that speaks
// nothing else, and a service with another certificate is refused.
TEST_F(AnalyticsTest, RecordsGoOverHttpsWhenSwitchedOn) {
  test::Certificate cert(dir_);
  ASSERT_TRUE(cert.ok());
  service_ = std::make_unique<TestService>(dir_, &cert);
  ASSERT_TRUE(service_->ok());
  open("<HTTPSEnabled>1</HTTPSEnabled><HTTPSCAFile>" + cert.cert() +
       "</HTTPSCAFile>");
  ASSERT_TRUE(waitUntil(locationKnown));
  ASSERT_STATUS(KVALogin("u", nullptr, nullptr), KEST_OK);
  EXPECT_EQ(waitForRecords(1).size(), 1u);
  ASSERT_STATUS(KestLibClose(), KEST_OK);

  // Without the switch the same service is spoken to in plain HTTP, which
  // it does not understand: no location ever comes.
  open();
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_FALSE(locationKnown());
}

TEST_F(AnalyticsTest, QueriesAnswer) {
  startService();
  open();
  char* text = nullptr;
  ASSERT_STATUS(KVAGetHostName(&text), KEST_OK);
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_STATUS(KVAFree(text), KEST_OK);
  ASSERT_STATUS(KVAGetVersion(&text), KEST_OK);
  EXPECT_STREQ(text, "Library Version: 4.0.0.29 KVA: 4.0.0.29");
  EXPECT_EQ(std::strlen(text), 39u);
  KVAFree(text);
  ASSERT_STATUS(KVAGetComputerID(&text), KEST_OK);
  EXPECT_EQ(std::strlen(text), 20u);
  KVAFree(text);
  EXPECT_EQ(test::statistic("Cache writes"), "0");
  EXPECT_EQ(test::statistic("Cache fails"), "0");
  // As many of the lightest jobs as the default queue memory holds.
  EXPECT_EQ(test::statistic("Max Cache Que Len"), "65537");
  EXPECT_EQ(test::statistic("Refused Reports"), "0");
  EXPECT_EQ(test::statistic("Min Soap Threads"), "10");
  EXPECT_STATUS(KVAFree(nullptr), KEST_OK);
  // A text handed out stays the caller's to release after the close (the
  // leak check of the sanitizer build sees one that is not).
  ASSERT_STATUS(KVAGetComputerID(&text), KEST_OK);
  ASSERT_STATUS(KestLibClose(), KEST_OK);
  EXPECT_STATUS(KVAFree(text), KEST_OK);
}

// A record's reply is read for its status alone; the location request's
// document is kept, for the location store.
TEST_F(AnalyticsTest, OnlyTheLocationRequestKeepsItsReplyDocument) {
  startService();
  open();
  ASSERT_TRUE(waitUntil(locationKnown));
  KvaContext* ctx = kvaContext();
  for (const char* type : {kHelloWorld, kGetLocation}) {
    SCOPED_TRACE(type);
    KvaJobPtr job;
    ASSERT_STATUS(createKvaJob(ctx, nullptr, &job, nullptr), KEST_OK);
    job->type = type;
    job->context = ctx;
    if (job->type == kHelloWorld) {
      ASSERT_STATUS(captureJobRecord(ctx, job.get(), nullptr, nullptr, nullptr),
                    KEST_OK);
      ASSERT_STATUS(buildJobRecord(job.get(), nullptr), KEST_OK);
    }
    EXPECT_STATUS(sendKvaJob(job.get(), nullptr, nullptr), KEST_OK);
    EXPECT_EQ(job->reply != nullptr, type == std::string(kGetLocation));
  }
}

// Reading the stored choice again never lets another thread see a value the
// user did not choose: with privacy on, no call slips through.
TEST_F(AnalyticsTest, PrivacyOnHoldsWhileTheChoiceIsReadAgain) {
  startService();
  open();
  ASSERT_STATUS(KVASetPrivacy(1), KEST_OK);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) KVAGetPrivacy();
  });
  int through = 0;
  for (int i = 0; i < 20000; ++i)
    if (KVALogin("u", nullptr, nullptr) != KEST_E_PRIVACY) ++through;
  stop = true;
  reader.join();
  EXPECT_EQ(through, 0);
  EXPECT_TRUE(test::records(*service_).empty());
}

// A choice made by another running process of the application takes
// effect here without a restart, both ways.
TEST_F(AnalyticsTest, AnotherProcessesChoiceTakesEffectHere) {
  startService();
  open();
  ASSERT_TRUE(waitUntil(locationKnown));
  test::LineProcess other(VORLAN_KVA_CLIENT, document());
  ASSERT_EQ(other.ask("open"), "0");
  ASSERT_EQ(other.ask("privacy 1"), "0");
  // Generous against the one second promised: this shows the change is
  // seen at all, the watch's period is its own business.
  EXPECT_TRUE(waitUntil(
      [] { return KVALogin("u", nullptr, nullptr) == KEST_E_PRIVACY; },
      std::chrono::seconds(3)));
  ASSERT_EQ(other.ask("login"), std::to_string(KEST_E_PRIVACY));
  ASSERT_EQ(other.ask("privacy 0"), "0");
  EXPECT_TRUE(
      waitUntil([] { return KVALogin("u", nullptr, nullptr) == KEST_OK; },
                std::chrono::seconds(3)));
  ASSERT_EQ(other.ask("close"), "0");
  EXPECT_TRUE(other.finish());
}

// The SOAP pool holds a bounded number of waiting jobs; beyond it records
// go to the offline cache instead of growing memory.
TEST_F(AnalyticsTest, WaitingJobsAreBounded) {
  startService();
  open(
      "<SoapThreadsMin>1</SoapThreadsMin><SoapThreadsMax>1</SoapThreadsMax>"
      "<SoapQLen>5</SoapQLen><CacheQLen>100</CacheQLen>");
  ASSERT_TRUE(waitUntil(locationKnown));
  ASSERT_TRUE(service_->control(R"({"mode": "delay", "seconds": 30})"));
  for (int i = 0; i < 50; ++i)
    ASSERT_STATUS(KVALogin("u", nullptr, nullptr), KEST_OK);
  // One job runs, five wait; the other 44 (45 if the worker had not yet
  // taken the first) go to the cache. Without a bound the pool would take
  // them all and nothing would be cached.
  EXPECT_TRUE(waitUntil(
      [] { return std::stoi(test::statistic("Cache writes")) >= 44; }));
}

// The exchange lines of the open library's log, once every message queued
// so far is written.
std::vector<std::pair<int, ExchangeLine>> exchangeLines() {
  EXPECT_TRUE(logtest::waitWritten(frameLog()));
  std::string path = test::libraryFile(".log");
  EXPECT_NE(path, "");
  std::string content = test::readFile(path);
  std::vector<std::pair<int, ExchangeLine>> lines;
  for (const logtest::Record& r : logtest::parseLog(content))
    if (auto line = parseExchangeLine(r.text))
      lines.emplace_back(r.level, *line);
  return lines;
}

// LogLevel 1 and 2 hold what a user acts on: a clean first run in an empty
// work directory, whose records wait in the cache for the location and
// are then resent, writes nothing there. From LogLevel 3 each exchange is
// one information line: where it went, what came back, what became of the
// record; a failed one gives the URL and libcurl's own words.
TEST_F(AnalyticsTest, TheLogTellsWhatAUserActsOnAndEachExchange) {
  startService();
  open("<LogLevel>2</LogLevel>");
  unsigned int session = 0;
  ASSERT_STATUS(KVAAppStart("alice", nullptr, &session), KEST_OK);
  ASSERT_STATUS(KVALogin("alice", nullptr, nullptr), KEST_OK);
  ASSERT_STATUS(KVASysInfo("alice", "en", "2.1", "Pro", "7", "licensed",
                           nullptr, nullptr),
                KEST_OK);
  ASSERT_STATUS(KVAException("alice", "E1", "disk full", "<p>x</p>", nullptr),
                KEST_OK);
  ASSERT_STATUS(KVAAppStop("alice", nullptr, &session), KEST_OK);
  ASSERT_STATUS(KVAFlush(20000), KEST_OK);
  ASSERT_TRUE(logtest::waitWritten(frameLog()));
  std::string log = test::libraryFile(".log");
  ASSERT_NE(log, "");
  ASSERT_STATUS(KestLibClose(), KEST_OK);
  for (const logtest::Record& r : logtest::parseLog(test::readFile(log)))
    EXPECT_NE(r.kind, logtest::Record::kMessage) << r.line;

  open("<LogLevel>3</LogLevel>");
  ASSERT_STATUS(KVALogin("alice", nullptr, nullptr), KEST_OK);
  ASSERT_STATUS(KVAFlush(20000), KEST_OK);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(service_->port());
  bool delivered = false;
  for (const auto& [level, line] : exchangeLines()) {
    EXPECT_EQ(level, 4);
    EXPECT_EQ(line.url, url);
    if (line.operation == "RecordLogIn") {
      EXPECT_EQ(line.outcome, "delivered");
      EXPECT_EQ(line.result, "HTTP 200");
      delivered = true;
    }
  }
  EXPECT_TRUE(delivered);
  ASSERT_STATUS(KestLibClose(), KEST_OK);

  ASSERT_STATUS(
      KestLibOpen(deadServiceDocument("<LogLevel>3</LogLevel>").c_str()),
      KEST_OK);
  ASSERT_TRUE(
      waitUntil([] { return logLines("Exchange GetLocation failed") >= 1; }));
  // The same log: the last line is this open's.
  std::vector<std::pair<int, ExchangeLine>> lines = exchangeLines();
  ASSERT_FALSE(lines.empty());
  const ExchangeLine& failed = lines.back().second;
  EXPECT_EQ(lines.back().first, 4);
  EXPECT_EQ(failed.operation, "GetLocation");
  EXPECT_EQ(failed.url.rfind("http://127.0.0.1:", 0), 0u) << failed.url;
  EXPECT_THAT(failed.outcome, testing::HasSubstr("Couldn't connect to host"));
  EXPECT_THAT(failed.result, testing::HasSubstr("Couldn't connect to server"));
  EXPECT_FALSE(failed.delivered);
}

// An exchange the close cuts short is told as such, not as the transfer
// error libcurl makes of being stopped, nor as a request asked again.
TEST_F(AnalyticsTest, AnExchangeTheCloseCutsShortSaysSo) {
  startService();
  ASSERT_TRUE(service_->control(R"({"mode": "delay", "seconds": 5})"));
  open("<LogLevel>3</LogLevel><CloseTimeout>0</CloseTimeout>");
  ASSERT_TRUE(waitUntil([&] { return !service_->requests().empty(); }));
  ASSERT_TRUE(logtest::waitWritten(frameLog()));
  std::string log = test::libraryFile(".log");
  ASSERT_NE(log, "");
  ASSERT_STATUS(KestLibClose(), KEST_OK);
  std::vector<ExchangeLine> lines;
  for (const logtest::Record& r : logtest::parseLog(test::readFile(log)))
    if (auto line = parseExchangeLine(r.text)) lines.push_back(*line);
  ASSERT_EQ(lines.size(), 1u) << test::readFile(log);
  EXPECT_EQ(lines[0].operation, "GetLocation");
  EXPECT_EQ(lines[0].outcome, "cut short by the close");
}

// Against a service nobody answers, a location request runs 15 times and is
// then dropped; the next record that lacks the location starts a new one.
TEST_F(AnalyticsTest, LocationRequestsGiveUpAfterFifteenRuns) {
  ASSERT_STATUS(
      KestLibOpen(deadServiceDocument("<LogLevel>3</LogLevel>").c_str()),
      KEST_OK);
  const char* failed = "Exchange GetLocation failed";
  ASSERT_TRUE(waitUntil([&] { return logLines(failed) >= 15; }));
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(logLines(failed), 15u);
  EXPECT_EQ(test::statistic("LocationInfo"), "0");
  ASSERT_STATUS(KVALogin("u", nullptr, nullptr), KEST_OK);
  ASSERT_TRUE(waitUntil([&] { return logLines(failed) >= 30; }))
      << "no new request: the first one's pending mark was left set";
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(logLines(failed), 30u);
  EXPECT_EQ(test::statistic("Cache writes"), "1");
}

// The location request's budget under many workers at once: of every 16
// runs taken, 15 go and one finds the budget spent and refills it, however
// the takes interleave.
TEST(LocationRequestBudget, FifteenOfEverySixteenRunsGo) {
  constexpr int kThreads = 8, kTakes = 16 * 2000;
  LocationRequest request;
  std::atomic<int> went{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < kTakes / kThreads; ++i) went += request.takeRun();
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(went.load(), kTakes / 16 * LocationRequest::kRuns);
}

// Records made before the location reply wait in the cache and go once
// the reply has made the location known, without being asked for;
// records made after it are sent at once.
TEST_F(AnalyticsTest, RecordsWaitForTheLocation) {
  startService();
  ASSERT_TRUE(service_->control(R"({"mode": "delay", "seconds": 1})"));
  open();
  for (int i = 0; i < 3; ++i)
    ASSERT_STATUS(KVAFeatureStart("early", "F", nullptr, nullptr), KEST_OK);
  ASSERT_TRUE(waitUntil([] { return test::statistic("Cache writes") == "3"; }));
  ASSERT_TRUE(service_->control(R"({"mode": "normal"})"));
  ASSERT_TRUE(waitUntil(locationKnown));
  for (int i = 0; i < 2; ++i)
    ASSERT_STATUS(KVAFeatureStart("late", "F", nullptr, nullptr), KEST_OK);
  std::vector<test::Received> got = waitForRecords(5);
  ASSERT_EQ(got.size(), 5u);
  int early = 0;
  for (const test::Received& r : got) {
    std::vector<test::RecordChild> c = test::children(r.record);
    bool resent = childText(c, "cacheloc") != "(none)";
    EXPECT_EQ(resent, childText(c, "username") == "early") << r.record;
    early += resent;
    EXPECT_NE(childText(c, "location"), "(none)");
  }
  EXPECT_EQ(early, 3);
}

// What an earlier run kept in the cache (the service was down) goes in the
// next run once the location is known, without being asked for.
TEST_F(AnalyticsTest, AnEarlierRunsRecordsGoOnceTheLocationIsKnown) {
  ASSERT_STATUS(KestLibOpen(deadServiceDocument().c_str()), KEST_OK);
  for (int i = 0; i < 3; ++i)
    ASSERT_STATUS(KVALogin("yesterday", nullptr, nullptr), KEST_OK);
  ASSERT_TRUE(waitUntil([] { return test::statistic("Cache writes") == "3"; }));
  ASSERT_STATUS(KestLibClose(), KEST_OK);
  startService();
  open();
  std::vector<test::Received> got = waitForRecords(3);
  ASSERT_EQ(got.size(), 3u);
  for (const test::Received& r : got)
    EXPECT_EQ(childText(test::children(r.record), "username"), "yesterday");
}

// A record holds what was true when it was reported, however long its job
// waits: here the one worker is busy with the location request while the
// record waits, and takes it only after the reply has made the location
// known. The record still says the location was unknown, at the second of
// its call.
TEST_F(AnalyticsTest, RecordsHoldTheMomentOfTheirCall) {
  startService();
  ASSERT_TRUE(service_->control(R"({"mode": "delay", "seconds": 1})"));
  open("<SoapThreadsMin>1</SoapThreadsMin><SoapThreadsMax>1</SoapThreadsMax>");
  ASSERT_STATUS(KVAFeatureStart("early", "F", nullptr, nullptr), KEST_OK);
  ASSERT_FALSE(locationKnown()) << "the record was made before the reply";
  ASSERT_TRUE(waitUntil([] { return test::statistic("Cache writes") == "1"; }));
  ASSERT_TRUE(service_->control(R"({"mode": "normal"})"));
  ASSERT_TRUE(waitUntil(locationKnown));
  // Written after the reply's resend, it goes all the same.
  std::vector<test::Received> got = waitForRecords(1);
  ASSERT_EQ(got.size(), 1u);
  const std::string& record = got[0].record;
  std::size_t location = record.find("<location>");
  std::size_t cacheloc = record.find("<cacheloc>");
  ASSERT_NE(location, std::string::npos) << record;
  ASSERT_NE(cacheloc, std::string::npos) << record;
  EXPECT_NE(record.find("<countryid>KESTNA</countryid>", location),
            std::string::npos)
      << "the location of the call, not of the time the record was built";
  EXPECT_LT(record.find("<countryid>KESTNA</countryid>", location), cacheloc);
  EXPECT_NE(record.find("<countryid>42</countryid>", cacheloc),
            std::string::npos);
  std::vector<test::RecordChild> c = test::children(record);
  std::string transaction = childText(c, "transactionid");
  EXPECT_EQ(transaction.substr(transaction.find('_') + 1, 10),
            childText(c, "clientdate"));
}

// A reply whose country is "99" leaves the location unknown: records keep
// going to the cache.
TEST_F(AnalyticsTest, CountryNinetyNineKeepsTheLocationUnknown) {
  startService();
  ASSERT_TRUE(service_->control(R"({"countryid": "99"})"));
  open();
  ASSERT_TRUE(waitUntil([&] { return test::received(*service_).size() == 1; }));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(test::statistic("LocationInfo"), "0");
  ASSERT_STATUS(KVALogin("u", nullptr, nullptr), KEST_OK);
  ASSERT_TRUE(waitUntil([] { return test::statistic("Cache writes") == "1"; }));
  EXPECT_TRUE(test::records(*service_).empty());
}

// A location reply without its location, or with one far larger than a
// location is (a broken or hostile service: copied into every record, it
// would swell each past what the cache keeps), is a failed location
// request: it is asked again within its budget of 15 runs, records made
// meanwhile wait in the cache, and once a good reply comes they go, the
// description of the machine made meanwhile among them.
TEST_F(AnalyticsTest, ABadLocationReplyIsAFailedRequest) {
  const std::string bad[] = {
      R"({"mode": "no-location"})",
      R"({"country": ")" + std::string(30000, 'A') + R"("})"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(bad[i].substr(0, 30));
    startService();
    ASSERT_TRUE(service_->control(bad[i]));
    open();
    auto locationRequests = [&] {
      std::size_t n = 0;
      for (const test::Received& r : test::received(*service_))
        n += r.operation == "GetLocation";
      return n;
    };
    ASSERT_TRUE(waitUntil([&] { return locationRequests() >= 15; }));
    // A description of its own in each round: an unchanged one is not sent.
    const std::string language = "l" + std::to_string(i);
    ASSERT_STATUS(KVASysInfo("meanwhile", language.c_str(), "4.0", "pro", "7",
                             "trial", nullptr, nullptr),
                  KEST_OK);
    ASSERT_STATUS(KVALogin("meanwhile", nullptr, nullptr), KEST_OK);
    ASSERT_TRUE(
        waitUntil([] { return test::statistic("Cache writes") == "2"; }));
    // The request those records asked for (a new one, or the first once
    // it is dropped) runs its 15 times too.
    ASSERT_TRUE(waitUntil([&] { return locationRequests() >= 30; }));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(test::statistic("LocationInfo"), "0");
    ASSERT_TRUE(service_->control(R"({"mode": "normal"})"));
    ASSERT_STATUS(KVALogin("after", nullptr, nullptr), KEST_OK);
    std::vector<test::Received> got = waitForRecords(3);
    ASSERT_EQ(got.size(), 3u);
    std::multiset<std::string> users, operations;
    for (const test::Received& r : got) {
      users.insert(childText(test::children(r.record), "username"));
      operations.insert(r.operation);
      EXPECT_LT(r.record.size(), 8000u) << "the location it carries";
    }
    EXPECT_EQ(users,
              (std::multiset<std::string>{"after", "meanwhile", "meanwhile"}));
    EXPECT_EQ(operations.count("RecordSystemInfo"), 1u);
    ASSERT_STATUS(KestLibClose(), KEST_OK);
  }
}

// Memory runs out on a worker, inside an exchange: the host goes on; a
// location request that ran out ends, and a record that asked for the
// location while it ran asks again; a record that ran out is kept in the
// cache, and goes with its resend.
TEST_F(AnalyticsTest, AWorkerOutOfMemoryKeepsTheRecordAndTheHost) {
  static std::atomic<int> throwsLeft{0};
  throwsLeft = 1;  // the first location request
  // Slow to run out: the record below asks while the request still runs.
  setSendHook([](const char*) {
    if (throwsLeft.fetch_sub(1) > 0) {
      std::this_thread::sleep_for(milliseconds(300));
      throw std::bad_alloc();
    }
  });
  startService();
  open();
  ASSERT_TRUE(waitUntil([] { return throwsLeft.load() <= 0; }));
  EXPECT_EQ(test::statistic("LocationInfo"), "0");
  ASSERT_STATUS(KVALogin("first", nullptr, nullptr), KEST_OK);
  ASSERT_TRUE(waitUntil(locationKnown));
  ASSERT_TRUE(waitUntil([&] { return test::records(*service_).size() == 1; }));
  throwsLeft = 1;  // the next record
  ASSERT_STATUS(KVALogin("second", nullptr, nullptr), KEST_OK);
  ASSERT_TRUE(waitUntil([] { return test::statistic("Cache writes") == "2"; }));
  setSendHook(nullptr);
  ASSERT_STATUS(KVASendCache("u", nullptr), KEST_OK);
  std::vector<test::Received> got = waitForRecords(2);
  ASSERT_EQ(got.size(), 2u);
  std::multiset<std::string> users;
  for (const test::Received& r : got)
    users.insert(childText(test::children(r.record), "username"));
  EXPECT_EQ(users, (std::multiset<std::string>{"first", "second"}));
}

// A host running under a file-size limit, with SIGXFSZ at its default
// (which ends the process): the cache and the log reach the limit, and
// their writes fail as writes do, counted, while the host lives on.
TEST_F(AnalyticsTest, AFileSizeLimitFailsWritesAndSparesTheHost) {
  const std::string doc =
      document("<OfflineMode>1</OfflineMode><LogLevel>6</LogLevel>");
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    rlimit limit{12000, 12000};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(4);
    if (KestLibOpen(doc.c_str()) != KEST_OK) _exit(5);
    for (int i = 0; i < 100; ++i)
      if (KVALogin("u", nullptr, nullptr) != KEST_OK) _exit(6);
    KVAFlush(5000);
    const bool failsCounted = test::statistic("Cache fails") != "0";
    KestLibClose();
    _exit(failsCounted ? 0 : 7);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A host that forks while the library's threads are busy reporting: the
// workers build, send and parse records and the application's threads
// parse client data when the fork comes, yet every child opens the library
// on its own and closes it. A child that has not ended within
// kChildPatience is killed: it hangs on a lock some thread of the parent
// held when it forked.
TEST_F(AnalyticsTest, ChildrenForkedWhileReportingOpenTheLibrary) {
  constexpr int kForks = 200;
  constexpr auto kChildPatience = std::chrono::seconds(10);
  constexpr std::size_t kWorkers = 4;
  startService();
  open("<SoapThreadsMax>" + std::to_string(kWorkers) + "</SoapThreadsMax>");
  ASSERT_TRUE(waitUntil(locationKnown));  // on the first worker
  // The child's own work directory, offline: it opens and closes, parsing
  // its parameters, reading and writing its files, without a service.
  const std::string childDoc = "<p><KVAEnabled>1</KVAEnabled><WorkDir>" +
                               dir_.file("child") +
                               "</WorkDir><OfflineMode>1</OfflineMode></p>";
  const char* clientData = "<d><a>1</a><b>two</b></d>";
  const std::size_t atOpen = entries("/proc/self/task");
  std::atomic<bool> stop{false};
  std::vector<std::thread> reporters;
  for (int t = 0; t < 6; ++t)
    reporters.emplace_back([&, t] {
      std::string feature = "busy-" + std::to_string(t);
      while (!stop) KVAFeatureStart("u", feature.c_str(), clientData, nullptr);
    });
  // The workers start with the work; the forks come once all run. A
  // thread being made while the host forks is the C library's to handle,
  // but the address sanitizer's thread registry of this compiler keeps its
  // lock held in the child, whose first thread then waits for good.
  if (!waitUntil(
          [&] {
            return entries("/proc/self/task") >= atOpen + 6 + kWorkers - 1;
          })) {
    stop = true;
    for (auto& r : reporters) r.join();
    FAIL() << "the workers did not all start";
  }
  int forks = 0;
  std::string failure;
  std::thread forker([&] {
    for (; forks < kForks && failure.empty(); ++forks) {
      KVAFeatureStart("u", "forker", clientData, nullptr);
      pid_t child = fork();
      if (child == 0) {
        alarm(60);  // never outlives the parent's patience by much
        if (KestLibOpen(childDoc.c_str()) != KEST_OK) _exit(2);
        if (KVAFeatureStart("c", "child", clientData, nullptr) != KEST_OK)
          _exit(3);
        if (KestLibClose() != KEST_OK) _exit(4);
        _exit(0);
      }
      if (child < 0) {
        failure = "fork failed";
        break;
      }
      const auto deadline = steady_clock::now() + kChildPatience;
      int status = 0;
      pid_t done = 0;
      while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
             steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(2));
      if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        failure = "child " + std::to_string(forks) + " hung";
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        failure = "child " + std::to_string(forks) + " ended with status " +
                  std::to_string(status);
      }
    }
  });
  forker.join();
  stop = true;
  for (auto& r : reporters) r.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(forks, kForks);
}

// Records the service keeps refusing are resent with a growing pause, not
// at once again: written back, they do not count toward the fill mark, and
// each carries one "cacheloc" however often it went.
TEST_F(AnalyticsTest, RefusedRecordsAreResentWithAGrowingPause) {
  startService();
  open();
  ASSERT_TRUE(waitUntil(locationKnown));
  ASSERT_TRUE(service_->control(R"({"mode": "fault"})"));
  for (int i = 0; i < 22; ++i)
    ASSERT_STATUS(KVALogin("refused", nullptr, nullptr), KEST_OK);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::vector<test::Received> got = test::received(*service_);
  std::size_t logins = 0;
  for (const test::Received& r : got) {
    if (r.operation != "RecordLogIn") continue;
    ++logins;
    std::size_t cachelocs = 0;
    for (std::size_t at = r.record.find("<cacheloc>"); at != std::string::npos;
         at = r.record.find("<cacheloc>", at + 1))
      ++cachelocs;
    EXPECT_LE(cachelocs, 1u);
  }
  // The first try, and resends after a pause of 1 s and then 2 s: at most
  // four rounds of 22 in 5 s.
  EXPECT_GE(logins, 44u) << "the records were resent";
  EXPECT_LE(logins, 88u);
}

// While the service takes nothing, the log at level 1 tells of the run of
// records it did not take in a line or two, not one or two per record.
TEST_F(AnalyticsTest, ARunOfFailedExchangesIsLoggedInALine) {
  startService();
  open("<LogLevel>1</LogLevel>");
  ASSERT_TRUE(waitUntil(locationKnown));
  ASSERT_TRUE(service_->control(R"({"mode": "close"})"));
  for (int i = 0; i < 200; ++i)
    ASSERT_STATUS(KVALogin("unheard", nullptr, nullptr), KEST_OK);
  ASSERT_TRUE(
      waitUntil([] { return test::statistic("Cache writes") == "200"; }));
  char* path = nullptr;
  ASSERT_STATUS(KestGetFilepath(".log", &path), KEST_OK);
  const std::string logPath = path;
  std::free(path);
  ASSERT_STATUS(KestLibClose(), KEST_OK);
  std::string log = test::readFile(logPath);
  std::size_t lines = std::count(log.begin(), log.end(), '\n');
  EXPECT_LT(lines, 40u) << log.substr(0, 2000);
  EXPECT_NE(log.find("Record not taken by the service"), std::string::npos);
}

// A description of the machine whose record could not be made is not kept
// as sent: the next call with the same description sends it.
TEST_F(AnalyticsTest, ADescriptionNotQueuedIsNotKeptAsSent) {
  startService();
  open();
  ASSERT_TRUE(waitUntil(locationKnown));
  EXPECT_STATUS(KVASysInfo("u", "en", "4.0", "pro", "7", "trial",
                           "<not well-formed", nullptr),
                KEST_E_REGISTRATION_XML);
  ASSERT_STATUS(
      KVASysInfo("u", "en", "4.0", "pro", "7", "trial", nullptr, nullptr),
      KEST_OK);
  std::vector<test::Received> got = waitForRecords(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].operation, "RecordSystemInfo");
}

// Closing with jobs waiting and exchanges running, whatever the service
// does, leaves no thread behind and does not wait on the network.
TEST_F(AnalyticsTest, CloseWithJobsInFlight) {
  struct Case {
    const char* name;
    const char* control;  // null: the service is down
  } cases[] = {
      {"up", R"({"mode": "normal"})"},
      {"slow", R"({"mode": "delay", "seconds": 60})"},
      {"down", nullptr},
  };
  startService();
  open();  // what the first open sets up once per process
  ASSERT_STATUS(KestLibClose(), KEST_OK);
  std::size_t threads = entries("/proc/self/task");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service_->control(R"({"mode": "normal"})"));
    if (c.control != nullptr) {
      open();
      ASSERT_TRUE(waitUntil(locationKnown));
      ASSERT_TRUE(service_->control(c.control));
    } else {
      ASSERT_STATUS(KestLibOpen(deadServiceDocument().c_str()), KEST_OK);
    }
    std::vector<std::thread> reporters;
    for (int t = 0; t < 4; ++t)
      reporters.emplace_back([] {
        for (int i = 0; i < 50; ++i)
          KVAFeatureStart("u", "F", nullptr, nullptr);
      });
    for (auto& r : reporters) r.join();
    auto start = steady_clock::now();
    ASSERT_STATUS(KestLibClose(), KEST_OK);
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(entries("/proc/self/task"), threads);
  }
}
// The five events of a short program, reported right after the open,
// before the service has said where the machine is.
void reportFiveEvents(const char* user) {
  unsigned int session = 0, feature = 0;
  ASSERT_STATUS(KVAAppStart(user, nullptr, &session), KEST_OK);
  ASSERT_STATUS(KVALogin(user, nullptr, nullptr), KEST_OK);
  ASSERT_STATUS(KVAFeatureStart(user, "Export", nullptr, &feature), KEST_OK);
  ASSERT_STATUS(KVAFeatureStop(user, "Export", nullptr, &feature), KEST_OK);
  ASSERT_STATUS(KVAAppStop(user, nullptr, &session), KEST_OK);
}

// A newcomer's program: open, five events, then a flush, or the close
// alone; the service has all five either way.
TEST_F(AnalyticsTest, FlushOrCloseDeliversWhatWasReported) {
  for (bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "flush" : "close");
    startService();
    open();
    reportFiveEvents("newcomer");
    if (flush) {
      EXPECT_STATUS(KVAFlush(5000), KEST_OK);
    }
    ASSERT_STATUS(KestLibClose(), KEST_OK);
    EXPECT_EQ(test::records(*service_).size(), 5u);
    service_.reset();
  }
}

// KeepAlive reaches the workers: the one worker sends the location request
// and the records on the connection it keeps, with no Connection header
// (the service expects none, and refuses a request with one).
TEST_F(AnalyticsTest, KeepAliveKeepsTheWorkersConnection) {
  startService();
  ASSERT_TRUE(service_->control(R"({"keep_alive": true})"));
  open(
      "<KeepAlive>1</KeepAlive><SoapThreadsMin>1</SoapThreadsMin>"
      "<SoapThreadsMax>1</SoapThreadsMax>");
  ASSERT_TRUE(waitUntil(locationKnown));
  reportFiveEvents("keeper");
  EXPECT_STATUS(KVAFlush(5000), KEST_OK);
  ASSERT_STATUS(KestLibClose(), KEST_OK);
  std::vector<test::Received> all = test::received(*service_);
  EXPECT_EQ(all.size(), 6u);
  std::set<std::string> connections;
  for (const test::Received& r : all) {
    EXPECT_FALSE(r.problems) << r.line;
    connections.insert(test::jsonField(r.line, "connection"));
  }
  EXPECT_EQ(connections.size(), 1u);
}

// With nothing reported, a flush has nothing to wait for.
TEST_F(AnalyticsTest, FlushWithNothingToDoReturnsAtOnce) {
  startService();
  open();
  ASSERT_TRUE(waitUntil(locationKnown));
  auto start = steady_clock::now();
  EXPECT_STATUS(KVAFlush(5000), KEST_OK);
  EXPECT_LT(steady_clock::now() - start, milliseconds(100));
}

// Against a service that is down the records go to the cache at once: the
// flush says so well within its time, the close returns promptly, and the
// next run, with the service up, sends them by itself.
TEST_F(AnalyticsTest, FlushAndCloseAgainstAServiceThatIsDown) {
  ASSERT_STATUS(KestLibOpen(deadServiceDocument().c_str()), KEST_OK);
  reportFiveEvents("offline");
  auto start = steady_clock::now();
  EXPECT_STATUS(KVAFlush(5000), KEST_E_FLUSH_KEPT);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(test::statistic("Cache writes"), "5");
  start = steady_clock::now();
  ASSERT_STATUS(KestLibClose(), KEST_OK);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(1));
  startService();
  open();
  std::vector<test::Received> got = waitForRecords(5);
  EXPECT_EQ(got.size(), 5u);
}

// A service that takes records and never answers: the flush waits its
// time out and says so; the close waits its CloseTimeout and no longer.
TEST_F(AnalyticsTest, FlushAgainstAServiceThatNeverAnswers) {
  startService();
  open("<CloseTimeout>300</CloseTimeout>");
  ASSERT_TRUE(waitUntil(locationKnown));
  ASSERT_TRUE(service_->control(R"({"mode": "delay", "seconds": 60})"));
  ASSERT_STATUS(KVALogin("u", nullptr, nullptr), KEST_OK);
  auto start = steady_clock::now();
  EXPECT_STATUS(KVAFlush(300), KEST_E_FLUSH_TIMEOUT);
  EXPECT_GE(steady_clock::now() - start, milliseconds(300));
  start = steady_clock::now();
  ASSERT_STATUS(KestLibClose(), KEST_OK);
  EXPECT_GE(steady_clock::now() - start, milliseconds(300));
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3));
}

// Hosts close from a shutdown hook or a signal while other threads still
// call: each call then is either taken or finds the library closed, and
// nothing a call still uses is freed under it (the sanitizer builds watch
// the memory and the threads).
TEST_F(AnalyticsTest, CallsRacingTheCloseFindItOpenOrClosed) {
  startService();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    open("<CloseTimeout>0</CloseTimeout>");  // the race, not the flush
    std::atomic<bool> closed{false};
    std::atomic<int> unexpected{0};
    const std::function<int()> calls[] = {
        [] { return KVAFeatureStart("u", "F", "<a>b</a>", nullptr); },
        [] {
          char* stats = nullptr;
          int rc = KVAGetStats(&stats);
          KVAFree(stats);
          return rc;
        },
        [] {
          int rc = KVAGetPrivacy();
          return rc >= 0 ? KEST_OK : rc;
        },
        [] { return KVALogin("u", nullptr, nullptr); },
        // Slow inside (the machine's probes run commands): a close that
        // did not wait would free the description under it.
        [] {
          static std::atomic<int> version{0};
          std::string v = std::to_string(++version);
          return KVASysInfo("u", "en", v.c_str(), nullptr, nullptr, nullptr,
                            nullptr, nullptr);
        },
    };
    std::vector<std::thread> callers;
    for (const auto& call : calls)
      callers.emplace_back([&] {
        for (;;) {
          bool after = closed.load();
          int rc = call();
          // A full queue is no matter here; anything else is.
          if (rc != KEST_OK && rc != KEST_E_KVA_NOT_OPEN &&
              rc != KEST_E_QUEUE_FULL)
            ++unexpected;
          if (after && rc == KEST_E_KVA_NOT_OPEN) return;
          if (after && rc != KEST_E_KVA_NOT_OPEN) ++unexpected;
        }
      });
    std::this_thread::sleep_for(milliseconds(round % 5));
    ASSERT_STATUS(KestLibClose(), KEST_OK);
    closed = true;
    for (auto& c : callers) c.join();
    EXPECT_EQ(unexpected.load(), 0);
  }
}

// Open and close again and again with reporting threads in between: the
// process comes back to the same threads and descriptors every time.
// The threads of this process, by id.
std::set<pid_t> threadIds() {
  std::set<pid_t> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
    closedir(d);
  }
  return ids;
}

// Workers start as records come, not all at the open. Every thread the
// library starts runs as a batch thread, so that one it wakes never takes
// the CPU from the application thread in the middle of its call; the
// application's own threads keep their scheduling.
TEST_F(AnalyticsTest, LibraryThreadsComeWithWorkAndYieldToTheApplication) {
  startService();
  // A sanitizer's runtime starts a thread of its own with the process's
  // first thread: it belongs among those there before.
  std::thread([] {}).join();
  const std::set<pid_t> before = threadIds();
  for (pid_t tid : before) ASSERT_EQ(sched_getscheduler(tid), SCHED_OTHER);
  open(
      "<LogLevel>3</LogLevel><SoapThreadsMin>10</SoapThreadsMin>"
      "<SoapThreadsMax>10</SoapThreadsMax>");
  ASSERT_TRUE(waitUntil(locationKnown));
  EXPECT_LT(threadIds().size() - before.size(), 10u)
      << "ten workers made before there was work for them";
  std::vector<std::thread> reporters;
  for (int t = 0; t < 8; ++t)
    reporters.emplace_back([] {
      for (int i = 0; i < 25; ++i)
        EXPECT_STATUS(KVALogin("u", nullptr, nullptr), KEST_OK);
    });
  for (auto& r : reporters) r.join();
  EXPECT_STATUS(KVAFlush(20000), KEST_OK);
  std::size_t library = 0;
  for (pid_t tid : threadIds()) {
    SCOPED_TRACE(tid);
    if (before.count(tid) != 0) {
      EXPECT_EQ(sched_getscheduler(tid), SCHED_OTHER);
    } else {
      ++library;
      EXPECT_EQ(sched_getscheduler(tid), SCHED_BATCH);
    }
  }
  // The log thread, the cache thread, the privacy watch and at most ten
  // workers.
  EXPECT_GT(library, 3u);
  EXPECT_LE(library, 13u);
}

TEST_F(AnalyticsTest, OpenCloseCyclesLeaveNothingBehind) {
  startService();
  auto cycle = [&] {
    open();
    std::vector<std::thread> reporters;
    for (int t = 0; t < 2; ++t)
      reporters.emplace_back([] {
        for (int i = 0; i < 10; ++i) {
          unsigned int tied = 0;
          KVAFeatureStart("u", "F", nullptr, &tied);
          KVAFeatureStop("u", "F", nullptr, &tied);
        }
      });
    for (auto& r : reporters) r.join();
    ASSERT_STATUS(KestLibClose(), KEST_OK);
  };
  cycle();  // what the first open sets up once per process
  std::size_t threads = entries("/proc/self/task");
  std::size_t files = entries("/proc/self/fd");
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    cycle();
    ASSERT_EQ(entries("/proc/self/task"), threads);
    ASSERT_EQ(entries("/proc/self/fd"), files);
  }
}

// Hostile input and hostile services: every call answers at once with a
// status, nothing crashes, nothing blocks the caller.
TEST_F(AnalyticsTest, BadInputNeverCrashesNorBlocks) {
  startService();
  open();
  ASSERT_TRUE(waitUntil(locationKnown));
  const char* bad = "\xFF\xFE";
  unsigned int t = 0;
  struct Case {
    const char* name;
    std::function<int()> call;
    int rc;
  } cases[] = {
      {"all null",
       [] { return KVAFeatureStart(nullptr, nullptr, nullptr, nullptr); },
       KEST_OK},
      {"null exception",
       [] { return KVAException(nullptr, nullptr, nullptr, nullptr, nullptr); },
       KEST_OK},
      {"null sysinfo",
       [] {
         return KVASysInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr);
       },
       KEST_OK},
      {"feature code", [&] { return KVAFeatureStop("u", bad, nullptr, &t); },
       KEST_E_INVALID_UTF8},
      {"exception code",
       [&] { return KVAException("u", bad, nullptr, nullptr, &t); },
       KEST_E_INVALID_UTF8},
      {"sysinfo edition",
       [&] {
         return KVASysInfo("u", "en", "1", bad, nullptr, nullptr, nullptr, &t);
       },
       KEST_E_INVALID_UTF8},
      {"sysinfo licence",
       [&] { return KVASysInfo("u", "en", "1", "e", "b", bad, nullptr, &t); },
       KEST_E_INVALID_UTF8},
      {"send cache user", [&] { return KVASendCache(bad, &t); },
       KEST_E_INVALID_UTF8},
      {"surrogate in client data",
       [&] { return KVALogin("u", "<a>\xED\xA0\x80</a>", &t); },
       KEST_E_INVALID_UTF8},
      {"two roots of client data are siblings",
       [] { return KVALogin("u", "<a/><b/>", nullptr); }, KEST_OK},
      {"privacy out of range", [] { return KVASetPrivacy(-1); },
       KEST_E_INVALID_PARAMETER},
      {"stats to null", [] { return KVAGetStats(nullptr); },
       KEST_E_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STATUS(c.call(), c.rc);
  }
  EXPECT_EQ(t, 0u) << "a refused call leaves the number alone";

  // Client data of a megabyte is carried whole.
  std::string big = "<big>" + std::string(1 << 20, 'x') + "</big>";
  ASSERT_EQ(waitForRecords(4).size(), 4u) << "the calls above that passed";
  ASSERT_STATUS(KVAFeatureStart("u", "big", big.c_str(), nullptr), KEST_OK);
  std::vector<test::Received> got = waitForRecords(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_NE(got.back().record.find(big), std::string::npos);
  const std::string& line = got.back().line;
  EXPECT_FALSE(got.back().problems)
      << line.substr(std::min(line.find("\"problems\""), line.size()), 400);

  // A service answering garbage, then one that never answers: the caller
  // never waits for either.
  for (const char* control :
       {R"({"mode": "not-xml"})", R"({"mode": "delay", "seconds": 60})"}) {
    SCOPED_TRACE(control);
    ASSERT_TRUE(service_->control(control));
    auto start = steady_clock::now();
    for (int i = 0; i < 100; ++i)
      ASSERT_STATUS(KVALogin("u", nullptr, nullptr), KEST_OK);
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(2));
  }
}

}  // namespace
}  // namespace vorlan
