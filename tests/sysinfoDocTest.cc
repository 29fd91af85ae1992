// The system-information document and its ".sinfo" file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/logging.h"
#include "runtime/payloadCipher.h"
#include "storeUtil.h"
#include "sysinfo/gethostinfoP.h"
#include "testUtil.h"
#include "xml/xmlHelpers.h"

namespace vorlan {
namespace {

using test::childNames;
using test::readFile;
using test::StorePtr;
using test::TempDir;
using test::textField;

// Starts at 99 so that a get which fails without writing the value leaves 99, which matches none
// of the privacy values 0, 1 or 2 that the tests expect.
std::uint16_t privacy(VorlanXML* store) {
  std::uint16_t value = 99;
  EXPECT_EQ(getSysInfoField(1, &value, store, kSiSystemPrivacy, nullptr), 0);
  return value;
}

// regex_match needs the whole string to match, so an identifier must be exactly 32 lower-case hex
// characters; an upper-case or shorter one fails, which the replacement cases further down depend
// on.
const std::regex kKvaId("[0-9a-f]{32}");

class SysInfoTest : public ::testing::Test {
 protected:
  // Each call makes a new, unloaded store bound to the same file, so two calls stand for two
  // starts of the program or two processes sharing one file.
  StorePtr store() {
    VorlanXML* raw = nullptr;
    EXPECT_EQ(createSysInfoStore(&raw, nullptr), 0);
    raw->filePath = path_;
    return StorePtr(raw);
  }
  // The stored document as it is in the file, deciphered.
  std::string plainFile() {
    // Deciphering checks the saved bytes themselves, independent of what the store holds in
    // memory.
    std::string plain;
    EXPECT_EQ(payloadDecipher(readFile(path_), &plain), 0);
    return plain;
  }
  // Writes `xml` enciphered as the file.
  void writePlain(const std::string& xml) {
    char* cipher = nullptr;
    // ASSERT inside a void helper only leaves the helper; the caller goes on unless it checks for
    // the fatal failure.
    ASSERT_EQ(payloadEncipher(xml.c_str(), &cipher), 0);
    test::writeFile(path_, cipher);
    std::free(cipher);
  }
  TempDir dir_;
  // Initialised from dir_, which works because dir_ is declared first and members are built in
  // declaration order.
  std::string path_ = dir_.file("stem.sinfo");
};

// No file exists yet, so the load builds the default document with privacy 2 and KESTNA
// placeholders, makes an identifier and saves it.
TEST_F(SysInfoTest, FirstStartWritesTheDefaultDocument) {
  StorePtr s = store();
  std::string kvaid;
  ASSERT_EQ(loadSysInfo(1, s.get(), &kvaid, nullptr), 0);
  EXPECT_TRUE(std::regex_match(kvaid, kKvaId)) << kvaid;
  EXPECT_EQ(childNames(s.get()),
            "sysinfoDate systemprivacy operatingsystem bitage screenresx "
            "screenresy proc cores memory oslanguage applanguage profile "
            "computername version build edition kvaid ");
  EXPECT_EQ(privacy(s.get()), 2);
  EXPECT_EQ(textField(s.get(), kSiKvaId), kvaid);
  EXPECT_EQ(textField(s.get(), kSiProc), "KESTNA");
  // cpuInfo is not among the default document's children listed above, so its get reports a lookup
  // failure rather than a placeholder.
  EXPECT_EQ(textField(s.get(), kSiCpuInfo), "rc KEST_E_XML_LOOKUP");
  EXPECT_NE(plainFile().find("<kvaid>" + kvaid + "</kvaid>"),
            std::string::npos);

  // A second start finds the same identifier and leaves the file alone.
  struct stat before;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  std::string content = readFile(path_);
  // The pause gives a rewrite the chance to show up as a different modification time, so equal
  // times and content prove the file was not saved again.
  usleep(20000);
  StorePtr again = store();
  std::string second;
  ASSERT_EQ(loadSysInfo(1, again.get(), &second, nullptr), 0);
  EXPECT_EQ(second, kvaid);
  struct stat after;
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(readFile(path_), content);
}

// A date of 0, a non-numeric date and a missing kvaid each make the load rewrite the file; the
// first two keep the stored identifier, the third gets a new one.
TEST_F(SysInfoTest, BadDatesAndMissingIdsAreMadeAndSaved) {
  struct Case {
    const char* body;
    bool newId;
  } cases[] = {
      {"<sysinfoDate>0</sysinfoDate><systemprivacy>1</systemprivacy>"
       "<kvaid>00112233445566778899aabbccddeeff</kvaid>",
       false},
      {"<sysinfoDate>soon</sysinfoDate><systemprivacy>1</systemprivacy>"
       "<kvaid>00112233445566778899aabbccddeeff</kvaid>",
       false},
      {"<sysinfoDate>1700000000</sysinfoDate><systemprivacy>1</systemprivacy>",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    writePlain(std::string("<?xml version=\"1.0\"?><KVASysInfo>") + c.body +
               "</KVASysInfo>");
    std::string before = readFile(path_);
    StorePtr s = store();
    std::string kvaid;
    ASSERT_EQ(loadSysInfo(1, s.get(), &kvaid, nullptr), 0);
    // Any difference in the enciphered bytes shows the repaired document was saved.
    EXPECT_NE(readFile(path_), before) << "rewritten";
    std::uint64_t date = 0;
    EXPECT_EQ(getSysInfoField(1, &date, s.get(), kSiSysInfoDate, nullptr), 0);
    // The date must end up at least 1700000000, which the first two cases' values of 0 and "soon"
    // are not, so their dates were replaced.
    EXPECT_GE(date, 1700000000u);
    EXPECT_EQ(privacy(s.get()), 1) << "the privacy choice is kept";
    if (c.newId)
      EXPECT_TRUE(std::regex_match(kvaid, kKvaId));
    else
      EXPECT_EQ(kvaid, "00112233445566778899aabbccddeeff");
    EXPECT_NE(plainFile().find(kvaid), std::string::npos);
  }
}

// One content is plain text that is no cipher, the other is 100 'f' characters; both are given up,
// and a default document with privacy 2 and a new identifier takes their place.
TEST_F(SysInfoTest, UnreadableFileIsReplacedAndTheReplacementLogged) {
  std::string logPath = dir_.file("test.log");
  LogContext* log = nullptr;
  ASSERT_EQ(openLog(&log, 0, 100, 2, logPath.c_str()), 0);
  for (const std::string& content :
       {std::string("not hex at all, not a cipher either"),
        std::string(100, 'f')}) {
    test::writeFile(path_, content);
    StorePtr s = store();
    std::string kvaid;
    ASSERT_EQ(loadSysInfo(1, s.get(), &kvaid, log), 0);
    EXPECT_TRUE(std::regex_match(kvaid, kKvaId));
    EXPECT_EQ(privacy(s.get()), 2);
    EXPECT_NE(plainFile().find(kvaid), std::string::npos);
  }
  // Log records may still be pending when the loads return; this waits up to 200 × 10 ms = 2 s for
  // them to be written before the log is closed and read.
  for (int i = 0; i < 200 && pendingLogRecords(log) > 0; ++i) usleep(10000);
  closeLog(log);
  std::string logged = readFile(logPath);
  EXPECT_NE(logged.find("replaced by a new document and identifier"),
            std::string::npos)
      << logged;
}

// Privacy is set to 0 before the refresh so that the test can tell a kept choice from the default
// 2.
TEST_F(SysInfoTest, RefreshKeepsIdAndPrivacyAndTellsWhetherToSend) {
  StorePtr s = store();
  std::string kvaid;
  ASSERT_EQ(loadSysInfo(1, s.get(), &kvaid, nullptr), 0);
  ASSERT_EQ(storePrivacyChoice(1, s.get(), 0, nullptr), 0);

  int changed = -1;
  ASSERT_EQ(refreshSysInfo(1, s.get(), "en", "1.0", nullptr, "", "trial",
                           &changed, nullptr),
            0);
  EXPECT_EQ(changed, 1) << "a default document always sends";
  // The refreshed document has a different child order from the default one, with systemprivacy
  // and kvaid carried over at the end.
  EXPECT_EQ(childNames(s.get()),
            "sysinfoDate operatingsystem memory proc cores cpuInfo bitage "
            "oslanguage screenresx screenresy profile computername "
            "applanguage version edition build productstatus systemprivacy "
            "kvaid ");
  EXPECT_EQ(textField(s.get(), kSiKvaId), kvaid);
  EXPECT_EQ(privacy(s.get()), 0);
  // The edition was passed as nullptr and the build as an empty string; both are stored as KESTNA.
  EXPECT_EQ(textField(s.get(), kSiEdition), "KESTNA");
  EXPECT_EQ(textField(s.get(), kSiBuild), "KESTNA");
  EXPECT_EQ(textField(s.get(), kSiVersion), "1.0");
  EXPECT_NE(plainFile().find("<version>1.0</version>"), std::string::npos);

  ASSERT_EQ(refreshSysInfo(1, s.get(), "en", "1.0", nullptr, "", "trial",
                           &changed, nullptr),
            0);
  // Same arguments on the same machine give no change, so nothing needs sending.
  EXPECT_EQ(changed, 0) << "same arguments, same machine";

  // A change of cpuInfo alone is not a change.
  const char* other = "cpuEndian:Big Endian cpuFlags:none";
  // setSysInfoField takes a non-const pointer, hence the cast; the value is only read here.
  ASSERT_EQ(setSysInfoField(1, const_cast<char*>(other), s.get(), kSiCpuInfo,
                            nullptr),
            0);
  ASSERT_EQ(refreshSysInfo(1, s.get(), "en", "1.0", nullptr, "", "trial",
                           &changed, nullptr),
            0);
  // The refresh still reports 0, so cpuInfo is left out of the comparison that decides whether to
  // send.
  EXPECT_EQ(changed, 0);

  ASSERT_EQ(refreshSysInfo(1, s.get(), "en", "1.1", nullptr, "", "trial",
                           &changed, nullptr),
            0);
  EXPECT_EQ(changed, 1) << "a new version is sent";
}

TEST_F(SysInfoTest, CompareAndRefreshFailures) {
  VorlanXML* fresh = nullptr;
  ASSERT_EQ(buildSysInfo(&fresh, nullptr), 0);
  StorePtr freshOwner(fresh);
  // A second build into a pointer that is already set fails instead of overwriting it, so the
  // output pointer must be null on entry.
  EXPECT_STATUS(buildSysInfo(&fresh, nullptr), KEST_E_SYSINFO_EXISTS);

  // Without systemprivacy the refresh fails and replaces nothing.
  StorePtr s = store();
  XmlDocPtr doc;
  std::string xml =
      "<KVASysInfo><kvaid>00112233445566778899aabbccddeeff</kvaid>"
      "<version>0.9</version></KVASysInfo>";
  ASSERT_EQ(textToXml(xml.data(), xml.size(), &doc, nullptr), 0);
  // The replacement document has an identifier and a version but no systemprivacy.
  s->doc = std::move(doc);
  std::string before;
  xmlToText(&before, s->doc.get(), nullptr);
  int changed = -1;
  EXPECT_STATUS(
      refreshSysInfo(1, s.get(), "en", "1.0", "e", "b", "p", &changed, nullptr),
      KEST_E_XML_LOOKUP);
  std::string after;
  xmlToText(&after, s->doc.get(), nullptr);
  EXPECT_EQ(after, before);
  // changed was -1 before the call, so the refresh sets it to 0 even when it fails.
  EXPECT_EQ(changed, 0);

  // Missing stored fields count as "KESTNA"; a missing fresh one fails.
  EXPECT_EQ(compareSysInfo(s.get(), fresh, nullptr), 0);
  StorePtr empty = store();
  XmlDocPtr bare;
  // 13 is the length of "<KVASysInfo/>", a root with no fields.
  ASSERT_EQ(textToXml("<KVASysInfo/>", 13, &bare, nullptr), 0);
  empty->doc = std::move(bare);
  // The arguments are swapped here: the second argument is the one whose missing fields fail,
  // while missing fields in the first count as KESTNA.
  EXPECT_STATUS(compareSysInfo(fresh, empty.get(), nullptr), KEST_E_XML_LOOKUP);
}

TEST_F(SysInfoTest, AttachCopiesTheDocumentIntoARecord) {
  VorlanXML* fresh = nullptr;
  ASSERT_EQ(buildSysInfo(&fresh, nullptr), 0);
  StorePtr owner(fresh);
  XmlDocPtr record;
  std::string xml = "<vorlanserver><user>u</user></vorlanserver>";
  ASSERT_EQ(textToXml(xml.data(), xml.size(), &record, nullptr), 0);
  // The record gains a KVASysInfo element whose operatingsystem equals the fresh store's field.
  ASSERT_EQ(attachSysInfo(record.get(), fresh, nullptr), 0);
  std::optional<std::string> os;
  EXPECT_EQ(getRecordValue(record.get(), "KVASysInfo", "operatingsystem", &os,
                           nullptr),
            0);
  EXPECT_EQ(os, textField(fresh, kSiOperatingSystem));
  StorePtr empty = store();
  // A store that was never loaded has nothing to attach, and the call fails with a lookup error.
  EXPECT_STATUS(attachSysInfo(record.get(), empty.get(), nullptr),
                KEST_E_XML_LOOKUP);
}

TEST(KvaId, IsFreshEachTime) {
  std::string a, b;
  ASSERT_EQ(newKvaId(&a, nullptr), 0);
  ASSERT_EQ(newKvaId(&b, nullptr), 0);
  EXPECT_TRUE(std::regex_match(a, kKvaId));
  // Two identifiers in a row must differ.
  EXPECT_NE(a, b);
}

// How many of `pids` have `path` open: a loader that has it open and has
// not reported is waiting for its lock (the wait polls, so /proc/locks does
// not list it).
int processesWithFileOpen(const std::vector<pid_t>& pids,
                          const std::string& path) {
  // Reads each process's /proc/PID/fd links and counts a process once, through the break, when any
  // link resolves to path; an error such as a process that has already exited ends that process's
  // scan without counting it.
  int open = 0;
  for (pid_t pid : pids) {
    std::error_code error;
    std::filesystem::directory_iterator fds(
        "/proc/" + std::to_string(pid) + "/fd", error);
    for (; !error && fds != std::filesystem::directory_iterator();
         fds.increment(error)) {
      if (std::filesystem::read_symlink(fds->path(), error) == path) {
        ++open;
        break;
      }
    }
  }
  return open;
}

// Whether any of `fds` has something to read, or has reached its end.
bool anyReadable(const std::vector<int>& fds) {
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  // A timeout of 0 makes poll return at once; a hang-up or an error also counts as a positive
  // result, so a loader that exited is caught too.
  return poll(polled.data(), polled.size(), 0) > 0;
}

TEST_F(SysInfoTest, LoadersWaitingForTheFileShareOneId) {
  // Another process holds the file while the loaders start, so that all of
  // them are sure to find it taken and to wait: without the file lock they
  // would each read the empty file and make an identifier of their own.
  test::LockHolder holder(VORLAN_STORE_LOCKER, path_);
  // The holder has the file locked before any loader starts.
  ASSERT_EQ(holder.nextLine(), "locked");
  constexpr int kProcesses = 8;
  std::vector<pid_t> pids;
  std::vector<int> outFds;
  for (int i = 0; i < kProcesses; ++i) {
    // Close-on-exec: no loader keeps another's pipes open.
    int go[2], out[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each loader reads its go signal on stdin and writes its result line to stdout.
      dup2(go[0], 0);
      dup2(out[1], 1);
      execl(VORLAN_SINFO_LOADER, VORLAN_SINFO_LOADER, path_.c_str(),
            static_cast<char*>(nullptr));
      // Reached only when execl fails; _exit avoids running the test process's cleanup in the
      // child.
      _exit(127);
    }
    // The parent closes the child's ends so that reads see end-of-file once the child exits.
    close(go[0]);
    close(out[1]);
    EXPECT_EQ(write(go[1], "go\n", 3), 3);
    close(go[1]);
    pids.push_back(pid);
    outFds.push_back(out[0]);
  }
  // A loader that reports while the file is held did not wait for it.
  bool reported = false;
  // Polls for up to 2000 × 5 ms = 10 s until all eight loaders have the file open, failing if any
  // of them reports output first.
  for (int i = 0; i < 2000 && !reported; ++i) {
    if (processesWithFileOpen(pids, path_) == kProcesses) break;
    reported = anyReadable(outFds);
    usleep(5000);
  }
  EXPECT_FALSE(reported) << "a loader went on while the file was held";
  EXPECT_EQ(processesWithFileOpen(pids, path_), kProcesses)
      << "every loader waits";
  EXPECT_TRUE(holder.release());

  std::string ids[kProcesses];
  for (int i = 0; i < kProcesses; ++i) {
    // fgets reads at most 63 characters plus the terminator, enough for a status, a blank, 32 hex
    // characters and a newline.
    FILE* in = fdopen(outFds[i], "r");
    char line[64] = {};
    EXPECT_NE(std::fgets(line, sizeof line, in), nullptr);
    std::fclose(in);
    ids[i] = line;
    int status = 0;
    waitpid(pids[i], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ids[i];
  }
  // A line starts with status "0 " and the identifier follows at offset 2; the comparison below
  // includes the trailing newline.
  ASSERT_EQ(ids[0].rfind("0 ", 0), 0u) << ids[0];
  for (int i = 1; i < kProcesses; ++i) EXPECT_EQ(ids[i], ids[0]);
  std::string kvaid = ids[0].substr(2, 32);
  EXPECT_NE(plainFile().find("<kvaid>" + kvaid + "</kvaid>"),
            std::string::npos);
}

TEST_F(SysInfoTest, ALinkInTheFilesPlaceIsRefusedAndItsTargetUntouched) {
  std::string target = dir_.file("precious.txt");
  test::writeFile(target, "the user's own file");
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  StorePtr s = store();
  std::string kvaid;
  // The load refuses a symbolic link in the file's place with KEST_E_FILE_LOCK, leaving the linked
  // file's content and kvaid untouched.
  EXPECT_STATUS(loadSysInfo(1, s.get(), &kvaid, nullptr), KEST_E_FILE_LOCK);
  EXPECT_EQ(readFile(target), "the user's own file");
  EXPECT_TRUE(kvaid.empty());
}

TEST_F(SysInfoTest, AnotherDocumentInTheFileIsReplacedByTheDefault) {
  const std::string kId = "00112233445566778899aabbccddeeff";
  struct Case {
    const char* name;
    std::string plain;
    bool kept;
  } cases[] = {
      {"ours",
       "<KVASysInfo><systemprivacy>1</systemprivacy><kvaid>" + kId +
           "</kvaid><sysinfoDate>5</sysinfoDate></KVASysInfo>",
       true},
      {"another root",
       "<Other><systemprivacy>1</systemprivacy><kvaid>" + kId +
           "</kvaid></Other>",
       false},
      {"short kvaid",
       "<KVASysInfo><systemprivacy>1</systemprivacy><kvaid>0011</kvaid>"
       "</KVASysInfo>",
       false},
      {"upper-case kvaid",
       "<KVASysInfo><systemprivacy>1</systemprivacy><kvaid>"
       "00112233445566778899AABBCCDDEEFF</kvaid></KVASysInfo>",
       false},
  };
  // Only "ours" keeps the identifier and privacy 1; a foreign root, a short kvaid or an upper-case
  // kvaid causes a default document with privacy 2 and a new identifier to be saved.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writePlain(c.plain);
    StorePtr s = store();
    std::string kvaid;
    ASSERT_STATUS(loadSysInfo(1, s.get(), &kvaid, nullptr), KEST_OK);
    EXPECT_EQ(kvaid == kId, c.kept) << kvaid;
    EXPECT_EQ(privacy(s.get()), c.kept ? 1 : 2);
    EXPECT_TRUE(std::regex_match(kvaid, kKvaId));
    EXPECT_NE(plainFile().find("<KVASysInfo>"), std::string::npos);
  }
}

// LANG, the host name and command outputs come from outside: a value that
// XML cannot carry must not make the saved file unreadable, which would cost
// the installation its identifier and the user's privacy choice.
TEST_F(SysInfoTest, ProbeValuesXmlCannotCarryKeepTheFileReadable) {
  // LANG is saved so that it can be restored after the cases.
  const char* previous = std::getenv("LANG");
  std::string saved = previous != nullptr ? previous : "";
  for (const char* lang : {"fr_FR.\xE9", "en\x01US", "de\xED\xA0\x80"}) {
    SCOPED_TRACE(lang);
    // Removing the file makes each case start as a first start.
    std::remove(path_.c_str());
    std::string kvaid;
    {
      StorePtr s = store();
      ASSERT_STATUS(loadSysInfo(1, s.get(), &kvaid, nullptr), KEST_OK);
      ASSERT_STATUS(storePrivacyChoice(1, s.get(), 1, nullptr), KEST_OK);
      // LANG is set after the load and the privacy choice, so only the refresh probes the value.
      setenv("LANG", lang, 1);
      int changed = 0;
      ASSERT_STATUS(refreshSysInfo(1, s.get(), "en", "1.0", nullptr, nullptr,
                                   nullptr, &changed, nullptr),
                    KEST_OK);
      EXPECT_EQ(textField(s.get(), kSiOsLanguage), "KESTNA");
    }
    // The first store has already been destroyed; a new one reading the file proves the saved
    // document parses and kept the identifier and the choice.
    StorePtr again = store();
    std::string kvaidAgain;
    ASSERT_STATUS(loadSysInfo(1, again.get(), &kvaidAgain, nullptr), KEST_OK);
    EXPECT_EQ(kvaidAgain, kvaid);
    EXPECT_EQ(privacy(again.get()), 1);
  }
  if (previous != nullptr)
    setenv("LANG", saved.c_str(), 1);
  else
    unsetenv("LANG");
}

// Sets privacy 1 in memory from another thread while a refresh is about to
// replace the stored document, and gives that thread time to get in.
VorlanXML* racedStore = nullptr;
std::thread* racer = nullptr;
// The hook receives the stored store; the thread sets privacy 1 there, and the 100 ms sleep gives
// it time to run before the refresh goes on.
void setPrivacyDuringSwap(VorlanXML* stored) {
  racedStore = stored;
  racer = new std::thread([] {
    std::uint16_t on = 1;
    setSysInfoField(1, &on, racedStore, kSiSystemPrivacy, nullptr);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The replacement must not undo a privacy change made meanwhile, even when
// the file cannot be saved afterwards (here another process holds it), so
// that nothing but the document in memory can carry the change.
TEST_F(SysInfoTest, APrivacyChoiceMadeDuringARefreshIsNotUndone) {
  StorePtr s = store();
  std::string kvaid;
  ASSERT_STATUS(loadSysInfo(1, s.get(), &kvaid, nullptr), KEST_OK);
  ASSERT_STATUS(storePrivacyChoice(1, s.get(), 0, nullptr), KEST_OK);
  // The held lock keeps the refresh from saving the file.
  test::LockHolder holder(VORLAN_STORE_LOCKER, path_);
  ASSERT_EQ(holder.nextLine(), "locked");
  // Sets how long the refresh may wait for the held lock before giving up on the save.
  s->lockPatience = 50 * 1000;
  setSysInfoSwapHook(setPrivacyDuringSwap);
  int changed = 0;
  int rc = refreshSysInfo(1, s.get(), "en", "1.0", nullptr, nullptr, nullptr,
                          &changed, nullptr);
  // The hook is cleared and the thread joined before rc is checked, so a failing assertion leaves
  // neither behind for later tests.
  setSysInfoSwapHook(nullptr);
  ASSERT_NE(racer, nullptr);
  racer->join();
  delete racer;
  racer = nullptr;
  ASSERT_STATUS(rc, KEST_OK);
  // The refresh still returns KEST_OK, and the in-memory document keeps the privacy 1 set during
  // the swap.
  EXPECT_EQ(privacy(s.get()), 1);
  EXPECT_TRUE(holder.release());
}

TEST_F(SysInfoTest, APrivacyChoiceOfAnotherProcessIsNotWrittenOver) {
  test::LineProcess earlier(VORLAN_SINFO_CLIENT, path_);
  // Each client answers one line per command; a successful load is "0 " followed by the
  // identifier.
  std::string loaded = earlier.ask("load");
  ASSERT_EQ(loaded.rfind("0 ", 0), 0u) << loaded;
  {
    test::LineProcess other(VORLAN_SINFO_CLIENT, path_);
    ASSERT_EQ(other.ask("load"), loaded);
    // The other process loads the same identifier, stores privacy 1 and exits before the earlier
    // process refreshes.
    ASSERT_EQ(other.ask("privacy 1"), "0");
    EXPECT_TRUE(other.finish());
  }
  EXPECT_EQ(earlier.ask("refresh"), "0");
  // After its refresh, the earlier process holds the file's privacy 1 instead of its own stale
  // copy.
  EXPECT_EQ(earlier.ask("get"), "0 1") << "the refresh took the file's choice";
  EXPECT_TRUE(earlier.finish());
  test::LineProcess later(VORLAN_SINFO_CLIENT, path_);
  // A later process finds the same identifier and privacy 1 in the file.
  EXPECT_EQ(later.ask("load"), loaded);
  EXPECT_EQ(later.ask("get"), "0 1");
}

}  // namespace
}  // namespace vorlan
