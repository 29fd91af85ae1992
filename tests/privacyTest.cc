// The user's privacy choice, from outside: applications in processes of
// their own, builds private by default or not, the strict test service.
// Whatever reads, rewrites or changes the stored choice, a process reports
// exactly when the choice (or, with none, the build's default) allows it,
// and nothing leaves a process while it is on, whichever path would send
// it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "analytics/privacy.h"
#include "analyticsUtil.h"
#include "include/vorlan.h"
#include "runtime/payloadCipher.h"
#include "serviceFixture.h"
#include "testUtil.h"

namespace vorlan {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test::LineProcess;
using test::TempDir;
using test::TestService;
using test::waitUntil;

constexpr const char* kClient = VORLAN_KVA_CLIENT;
// Another process's choice is taken up within a second.
constexpr auto kTakeUp = std::chrono::seconds(1);
// Long enough for something that was going to happen to have happened.
constexpr auto kQuiet = milliseconds(500);

const std::string kPrivacyRefused = std::to_string(KEST_E_PRIVACY);

// The file of a work directory with the extension `extension`, or "".
std::string workFile(const std::string& dir, const char* extension) {
  for (const fs::directory_entry& e : fs::directory_iterator(dir))
    if (e.path().extension() == extension) return e.path().string();
  return "";
}

std::string sinfoFile(const std::string& dir) {
  return workFile(dir, ".sinfo");
}

// Writes `bytes` over the file in place, holding its advisory lock as the
// library's processes do when they write it.
void writeLocked(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  ASSERT_EQ(ftruncate(fd, 0), 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// Puts `text` as the stored choice of the ".sinfo" file at `path`, as a
// hand or a foreign program might write it.
void writeStoredText(const std::string& path, const std::string& text) {
  std::string plain;
  ASSERT_EQ(payloadDecipher(test::readFile(path), &plain), 0);
  std::size_t from = plain.find("<systemprivacy>");
  std::size_t to = plain.find("</systemprivacy>");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  from += std::strlen("<systemprivacy>");
  plain.replace(from, to - from, text);
  char* enciphered = nullptr;
  ASSERT_EQ(payloadEncipher(plain.c_str(), &enciphered), 0);
  std::string bytes = enciphered;
  std::free(enciphered);
  writeLocked(path, bytes);
}

// Runs the application client to its end: each command must answer 0.
void runClient(const std::string& document,
               std::initializer_list<const char*> commands) {
  LineProcess client(kClient, document);
  for (const char* command : commands)
    ASSERT_EQ(client.ask(command), "0") << command;
  ASSERT_TRUE(client.finish());
}

// The parameter document of an application in `dir` whose service is
// `service`; `extra` goes inside.
std::string documentFor(const TempDir& dir, const TestService& service,
                        const std::string& extra = "") {
  return "<p><KVAEnabled>1</KVAEnabled><WorkDir>" + dir.path() +
         "</WorkDir><DaemonIP>127.0.0.1</DaemonIP><DaemonPort>" +
         std::to_string(service.port()) + "</DaemonPort>" + extra + "</p>";
}

std::size_t countOf(const TestService& service, const std::string& operation,
                    std::size_t from = 0) {
  std::vector<test::Received> got = test::received(service);
  std::size_t n = 0;
  for (std::size_t i = from; i < got.size(); ++i)
    n += got[i].operation == operation;
  return n;
}

// A copy of the built library stamped private by default (identity flag
// 0x02), in a folder of its own under `dir`, found before the built one
// through LD_LIBRARY_PATH.
std::string privateByDefaultLibrary(const TempDir& dir) {
  fs::path folder = dir.file("private-build");
  fs::create_directory(folder);
  fs::path copy = folder / "libVorlan.so.4";
  fs::copy_file(VORLAN_LIBRARY_FILE, copy);
  test::ProgramRun stamp = test::runProgram(
      {VORLAN_STAMP_TOOL, "set", copy.string(), "--customer-id",
       std::to_string(VORLAN_BUILT_CUSTOMER_ID), "--product-id",
       std::to_string(VORLAN_BUILT_PRODUCT_ID), "--flags", "2"});
  EXPECT_EQ(stamp.exitStatus, 0) << stamp.output;
  return folder.string();
}

// --- One table: build default x stored choice x what happens next ----------

// The stored choice a process finds when it opens.
struct StoredCase {
  const char* name;
  // Client commands that leave it; none: no file at all. Then, when not
  // null, the text put as the stored choice, or with `damage` the bytes put
  // as the whole file.
  std::vector<const char*> prepare;
  const char* overwrite;
  bool damage;
  // Privacy on at the open in a build that allows reporting by default,
  // and in one that is private by default.
  bool onIfAllowingBuild, onIfPrivateBuild;
  const char* getAnswers;  // what KVAGetPrivacy says
};

const StoredCase kStored[] = {
    {"NoFile", {}, nullptr, false, false, true, "2"},
    {"Off", {"open", "privacy 0", "close"}, nullptr, false, false, false, "0"},
    {"On", {"open", "privacy 1", "close"}, nullptr, false, true, true, "1"},
    {"NotChosen", {"open", "close"}, nullptr, false, false, true, "2"},
    // 65536 is no choice, whatever 16 bits of it say.
    {"NoChoiceValue", {"open", "close"}, "65536", false, false, true, "2"},
    {"Damaged", {"open", "close"}, "not a description of anything\n", true,
     false, true, "2"},
};

// What happens once the process is open.
enum class Event {
  kOpen,                // nothing more
  kGetPrivacy,          // it asks for the choice
  kRewrittenUnchanged,  // another process rewrites ".sinfo" as it is
  kOtherSetsOff,        // another process stores the choice 0
  kOtherSetsOn,         // and 1
  kOwnSysInfo,          // it describes the machine (and saves ".sinfo")
};

struct EventCase {
  const char* name;
  Event event;
};

const EventCase kEvents[] = {
    {"Open", Event::kOpen},
    {"GetPrivacy", Event::kGetPrivacy},
    {"FileRewrittenUnchanged", Event::kRewrittenUnchanged},
    {"OtherProcessSetsOff", Event::kOtherSetsOff},
    {"OtherProcessSetsOn", Event::kOtherSetsOn},
    {"OwnSysInfo", Event::kOwnSysInfo},
};

struct ChoiceCase {
  bool privateBuild;
  StoredCase stored;
  EventCase event;
};

class PrivacyChoiceTable : public ::testing::TestWithParam<ChoiceCase> {};

// The service refuses every request (HTTP 500) until the event has
// happened, so that the location is unknown afterwards and has to be asked
// for: reporting then shows both whether a record may be made and whether
// a location request may go. Another process stores its choices in offline
// mode: it sends nothing itself.
TEST_P(PrivacyChoiceTable, ReportingFollowsTheChoice) {
  const ChoiceCase& c = GetParam();
  TempDir dir;
  TestService service(dir);
  ASSERT_TRUE(service.ok());
  ASSERT_TRUE(service.control(R"({"mode": "fault"})"));
  const std::string document = documentFor(dir, service);
  const std::string offline =
      documentFor(dir, service, "<OfflineMode>1</OfflineMode>");
  std::vector<std::string> env;
  if (c.privateBuild)
    env.push_back("LD_LIBRARY_PATH=" + privateByDefaultLibrary(dir));

  if (!c.stored.prepare.empty()) {
    LineProcess before(kClient, offline);
    for (const char* command : c.stored.prepare)
      ASSERT_EQ(before.ask(command), "0") << command;
    ASSERT_TRUE(before.finish());
  }
  if (c.stored.overwrite != nullptr) {
    const std::string sinfo = sinfoFile(dir.path());
    if (c.stored.damage)
      writeLocked(sinfo, c.stored.overwrite);
    else
      writeStoredText(sinfo, c.stored.overwrite);
    if (HasFatalFailure()) return;
  }

  // The open.
  const bool onAtOpen =
      c.privateBuild ? c.stored.onIfPrivateBuild : c.stored.onIfAllowingBuild;
  LineProcess app(kClient, document, env);
  ASSERT_EQ(app.ask("open"), "0");
  const std::string sinfo = sinfoFile(dir.path());
  if (onAtOpen) {
    std::this_thread::sleep_for(kQuiet);
    EXPECT_TRUE(test::received(service).empty()) << "asked for the location";
  } else {
    // Refused, resubmitted, given up after 15 runs.
    ASSERT_TRUE(waitUntil([&] { return countOf(service, "GetLocation") >= 15; }))
        << "no location asked for at the open";
  }

  // What happens next.
  switch (c.event.event) {
    case Event::kOpen:
      break;
    case Event::kGetPrivacy:
      EXPECT_EQ(app.ask("get"), c.stored.getAnswers);
      break;
    case Event::kRewrittenUnchanged:
      ASSERT_FALSE(sinfo.empty());
      writeLocked(sinfo, test::readFile(sinfo));
      std::this_thread::sleep_for(kTakeUp);
      break;
    case Event::kOtherSetsOff:
    case Event::kOtherSetsOn:
      runClient(offline, {"open",
                          c.event.event == Event::kOtherSetsOn ? "privacy 1"
                                                               : "privacy 0",
                          "close"});
      std::this_thread::sleep_for(kTakeUp);
      break;
    case Event::kOwnSysInfo:
      EXPECT_EQ(app.ask("sysinfo"), onAtOpen ? kPrivacyRefused : "0");
      std::this_thread::sleep_for(kTakeUp);
      break;
  }
  if (HasFatalFailure()) return;

  // The next report, with the service answering again.
  const bool onAfter = c.event.event == Event::kOtherSetsOn ||
                       (onAtOpen && c.event.event != Event::kOtherSetsOff);
  std::this_thread::sleep_for(kQuiet);  // refusals still under way end
  ASSERT_TRUE(service.control(R"({"mode": "normal"})"));
  const std::size_t before = test::received(service).size();
  if (onAfter) {
    EXPECT_EQ(app.ask("login"), kPrivacyRefused);
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(test::received(service).size(), before)
        << "something left the process with privacy on";
    EXPECT_EQ(app.ask("located"), "0");
  } else {
    EXPECT_EQ(app.ask("login"), "0");
    // That record lacked the location, and asked for it.
    ASSERT_TRUE(waitUntil([&] { return app.ask("located") == "1"; }))
        << "no location request went";
    ASSERT_EQ(app.ask("login"), "0");
    EXPECT_TRUE(waitUntil(
        [&] { return countOf(service, "RecordLogIn", before) >= 1; }))
        << "the report never arrived";
  }
  EXPECT_EQ(app.ask("close"), "0");
}

std::vector<ChoiceCase> allChoiceCases() {
  std::vector<ChoiceCase> cases;
  for (bool privateBuild : {false, true})
    for (const StoredCase& stored : kStored)
      for (const EventCase& event : kEvents)
        cases.push_back({privateBuild, stored, event});
  return cases;
}

std::string choiceCaseName(const ::testing::TestParamInfo<ChoiceCase>& param) {
  const ChoiceCase& c = param.param;
  return std::string(c.privateBuild ? "PrivateBuild" : "AllowingBuild") + "_" +
         c.stored.name + "_" + c.event.name;
}

INSTANTIATE_TEST_SUITE_P(Choices, PrivacyChoiceTable,
                         ::testing::ValuesIn(allChoiceCases()), choiceCaseName);

// --- Every path a record could leave by --------------------------------------

class PrivacyTest : public test::AnalyticsFixture {
 protected:
  // The records the service received that a resend carried.
  std::size_t resent() const {
    std::size_t n = 0;
    for (const test::Received& r : test::records(*service_))
      n += r.record.find("<cacheloc>") != std::string::npos;
    return n;
  }
};

// Records queued when privacy turns on are still sent; refused by the
// service, they fill the cache past its 80 % mark. The resend that the fill
// orders waits for the choice to allow it, and then sends them all.
TEST_F(PrivacyTest, FillResendWaitsWhilePrivacyIsOn) {
  startService();
  open();
  ASSERT_TRUE(waitUntil(locationKnown));
  ASSERT_TRUE(service_->control(
      R"({"mode": "delay", "seconds": 1, "returnvalue": "-5"})"));
  // About 4.5 KB each: the fifth takes the 25 000-byte cache past its 80 %
  // mark, and the ring does not wrap over any of them.
  const std::string data = "<pad>" + std::string(3600, 'p') + "</pad>";
  constexpr int kRecords = 5;
  for (int i = 0; i < kRecords; ++i)
    ASSERT_STATUS(KVALogin("before", data.c_str(), nullptr), KEST_OK);
  ASSERT_STATUS(KVASetPrivacy(1), KEST_OK);
  ASSERT_TRUE(waitUntil([] {
    return test::statistic("Cache writes") == std::to_string(kRecords);
  })) << "the records queued were not all sent, refused and cached";
  ASSERT_TRUE(service_->control(R"({"mode": "normal"})"));
  std::this_thread::sleep_for(kTakeUp);
  EXPECT_EQ(resent(), 0u) << "the cache was resent with privacy on";
  EXPECT_EQ(test::records(*service_).size(), static_cast<std::size_t>(kRecords))
      << "only the records queued before privacy turned on";

  ASSERT_STATUS(KVASetPrivacy(0), KEST_OK);
  EXPECT_TRUE(waitUntil([&] { return resent() == kRecords; }))
      << "the records kept were not sent once reporting was allowed";
}

// A resend refused for want of a location is repeated after the next
// location reply, unless privacy has turned on meanwhile.
TEST_F(PrivacyTest, LocationReplyResendWaitsWhilePrivacyIsOn) {
  startService();
  // The open's location request is held for two seconds.
  ASSERT_TRUE(service_->control(R"({"mode": "delay", "seconds": 2})"));
  open("<LogLevel>4</LogLevel>");  // the library's own steps
  for (int i = 0; i < 3; ++i)
    ASSERT_STATUS(KVAFeatureStart("early", "F", nullptr, nullptr), KEST_OK);
  ASSERT_TRUE(waitUntil([] { return test::statistic("Cache writes") == "3"; }));
  ASSERT_STATUS(KVASendCache("u", nullptr), KEST_OK);
  ASSERT_TRUE(waitUntil([] { return logLines("No location for a resend") >= 1; }));
  ASSERT_FALSE(locationKnown()) << "the reply came too early for this test";
  ASSERT_STATUS(KVASetPrivacy(1), KEST_OK);
  ASSERT_TRUE(service_->control(R"({"mode": "normal"})"));
  ASSERT_TRUE(waitUntil(locationKnown));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_TRUE(test::records(*service_).empty())
      << "the location reply resent the cache with privacy on";

  ASSERT_STATUS(KVASetPrivacy(0), KEST_OK);
  EXPECT_TRUE(waitUntil([&] { return resent() == 3; }))
      << "the records kept were not sent once reporting was allowed";
}

// Another process's opt-out is taken up within a second, even while every
// worker waits on a service that holds each exchange for eight seconds.
TEST_F(PrivacyTest, AnotherProcessesOptOutWhileEveryWorkerWaits) {
  startService();
  open();
  ASSERT_TRUE(waitUntil(locationKnown));
  ASSERT_TRUE(service_->control(R"({"mode": "delay", "seconds": 8})"));
  for (int i = 0; i < 10; ++i)
    ASSERT_STATUS(KVALogin("u", nullptr, nullptr), KEST_OK);
  ASSERT_TRUE(
      waitUntil([] { return test::statistic("Running Jobs") == "10"; }));
  LineProcess other(kClient, document("<OfflineMode>1</OfflineMode>"));
  ASSERT_EQ(other.ask("open"), "0");
  ASSERT_EQ(other.ask("privacy 1"), "0");
  const auto chosen = steady_clock::now();
  ASSERT_TRUE(waitUntil(
      [] { return KVALogin("u", nullptr, nullptr) == KEST_E_PRIVACY; },
      std::chrono::seconds(10)));
  EXPECT_LT(steady_clock::now() - chosen, kTakeUp);
  EXPECT_EQ(other.ask("close"), "0");
}

// An open does not wait for a cache file another process keeps locked, and
// a choice stored meanwhile by another process is taken up all the same.
TEST_F(PrivacyTest, AChoiceStoredWhileTheCacheIsHeldIsTakenUp) {
  startService();
  runClient(document("<OfflineMode>1</OfflineMode>"),
            {"open", "privacy 0", "close"});
  test::LockHolder cache(VORLAN_STORE_LOCKER, workFile(dir_.path(), ".cache"));
  ASSERT_EQ(cache.nextLine(), "locked");
  LineProcess app(kClient, document());
  const auto start = steady_clock::now();
  ASSERT_EQ(app.ask("open"), "0");
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_STATUS(storePrivacyChoiceInFile(sinfoFile(dir_.path()), 1, nullptr),
                KEST_OK);
  const auto chosen = steady_clock::now();
  EXPECT_TRUE(waitUntil([&] { return app.ask("login") == kPrivacyRefused; },
                        std::chrono::seconds(10)));
  EXPECT_LT(steady_clock::now() - chosen, kTakeUp);
  EXPECT_EQ(app.ask("get"), "1");
  ASSERT_TRUE(cache.release());
}

// Another process keeps ".sinfo" locked (anyone who may read it can): a
// choice is in effect at once and the call does not wait long for the
// file, whose write fails; nor does a description of the machine.
TEST_F(PrivacyTest, AnotherProcessKeepingTheFileLockedHoldsNoCallUp) {
  startService();
  open();
  ASSERT_TRUE(waitUntil(locationKnown));
  test::LockHolder sinfo(VORLAN_STORE_LOCKER, sinfoFile(dir_.path()));
  ASSERT_EQ(sinfo.nextLine(), "locked");
  auto start = steady_clock::now();
  EXPECT_NE(KVASetPrivacy(1), KEST_OK) << "the file was not written";
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_STATUS(KVALogin("u", nullptr, nullptr), KEST_E_PRIVACY);
  KVASetPrivacy(0);
  start = steady_clock::now();
  KVASysInfo("u", "en", "9.9", nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_TRUE(sinfo.release());
}

// A report that privacy overtakes while it is made is not sent: here the
// description of the machine, whose probes take a few milliseconds, while
// another thread turns privacy on. A record made after the choice carries
// it (the description holds "systemprivacy"), and none such may arrive.
TEST_F(PrivacyTest, ARecordMadeAfterTheChoiceNeverLeaves) {
  startService();
  open();
  ASSERT_TRUE(waitUntil(locationKnown));
  for (int round = 0; round < 20; ++round) {
    ASSERT_STATUS(KVASetPrivacy(0), KEST_OK);
    std::atomic<bool> stopped{false};
    std::thread describer([&] {
      for (int i = 0; !stopped; ++i) {
        std::string version = std::to_string(round) + "." + std::to_string(i);
        if (KVASysInfo("u", "en", version.c_str(), nullptr, nullptr, nullptr,
                       nullptr, nullptr) == KEST_E_PRIVACY)
          stopped = true;
      }
    });
    std::this_thread::sleep_for(milliseconds(round % 7));
    ASSERT_STATUS(KVASetPrivacy(1), KEST_OK);
    describer.join();
  }
  std::this_thread::sleep_for(kQuiet);
  std::size_t described = 0;
  for (const test::Received& r : test::records(*service_)) {
    described += r.operation == "RecordSystemInfo";
    EXPECT_EQ(r.record.find("<systemprivacy>1</systemprivacy>"),
              std::string::npos)
        << "a description made with privacy on was sent";
  }
  EXPECT_GT(described, 0u);
}

// What the stored text of the choice means: only "0" and "1", as the
// library writes them, are choices.
TEST(StoredPrivacy, OnlyTheTextsZeroAndOneAreChoices) {
  struct Case {
    int readStatus;
    const char* text;
    int stored;
  } cases[] = {
      {0, "0", kPrivacyOff},
      {0, "1", kPrivacyOn},
      {0, "2", kPrivacyNotChosen},
      {0, "65536", kPrivacyNotChosen},  // 0 in 16 bits
      {0, "65537", kPrivacyNotChosen},  // 1 in 16 bits
      {0, "", kPrivacyNotChosen},       // an element of only a comment
      {0, "01", kPrivacyNotChosen},
      {0, "-1", kPrivacyNotChosen},
      {KEST_E_XML_LOOKUP, "", kPrivacyNotChosen},
      {KEST_E_XML_READ, "", KEST_E_XML_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(storedPrivacyOf(c.readStatus, c.text), c.stored);
  }
}

// The watch keeps its own time: it is no job of the SOAP pool, which runs
// nothing while the library is idle.
TEST_F(PrivacyTest, TheWatchIsNoJobOfThePool) {
  startService();
  open();
  ASSERT_TRUE(waitUntil(locationKnown));
  const std::string finished = test::statistic("Finished Jobs");
  std::this_thread::sleep_for(kTakeUp + kQuiet);
  EXPECT_EQ(test::statistic("Finished Jobs"), finished);
}

// A choice is 0 or 1, nothing else: any other value is refused and changes
// nothing, whichever choice was in effect.
TEST_F(PrivacyTest, OnlyZeroOrOneIsAChoice) {
  startService();
  open();
  ASSERT_TRUE(waitUntil(locationKnown));
  for (int choice : {1, 0}) {
    SCOPED_TRACE(choice);
    ASSERT_STATUS(KVASetPrivacy(choice), KEST_OK);
    const int report = choice == 1 ? KEST_E_PRIVACY : KEST_OK;
    for (int refused : {2, 5, -1, 65536, 65537, INT_MIN, INT_MAX}) {
      SCOPED_TRACE(refused);
      EXPECT_STATUS(KVASetPrivacy(refused), KEST_E_INVALID_PARAMETER);
      EXPECT_EQ(KVAGetPrivacy(), choice);
      EXPECT_STATUS(KVALogin("u", nullptr, nullptr), report);
    }
  }
}

}  // namespace
}  // namespace vorlan
