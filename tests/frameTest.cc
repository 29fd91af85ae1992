// The frame: open/close states, the parameter document, file names, the
// file-creation mask and the status texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "frame/kestNames.h"
#include "frame/stampAccess.h"
#include "frame/vorlan.h"
#include "frame/vorlanParams.h"
#include "include/vorlan.h"
#include "logTestUtil.h"
#include "runtime/logging.h"
#include "soap/clientSoap.h"
#include "testUtil.h"
#include "xml/xmlHelpers.h"

namespace vorlan {
namespace {

using test::readFile;
using test::TempDir;
using test::waitUntil;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

std::string sha1Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string doc(const std::string& body) {
  return "<params><KVAEnabled>1</KVAEnabled>" + body + "</params>";
}

std::string takeText(char* text) {
  std::string copy = text != nullptr ? text : "(null)";
  std::free(text);
  return copy;
}

// The detail of this thread's last call, as a caller reads it.
std::string detail() {
  char* text = nullptr;
  EXPECT_STATUS(KestGetErrorDetail(&text), KEST_OK);
  return takeText(text);
}

// Restores the process mask that a WorkGroup test changes.
class MaskGuard {
 public:
  MaskGuard() : saved_(umask(022)) { umask(saved_); }
  ~MaskGuard() { umask(saved_); }
  static mode_t current() {
    mode_t m = umask(0);
    umask(m);
    return m;
  }

 private:
  mode_t saved_;
};

// Each test runs in its own process (CTest runs them one by one), but
// leaves the library closed anyway.
class FrameTest : public ::testing::Test {
 protected:
  void TearDown() override { KestLibClose(); }
  std::string workDoc(const std::string& body = "") {
    return doc("<WorkDir>" + dir_.path() + "</WorkDir>" + body);
  }
  TempDir dir_;
};

TEST_F(FrameTest, OpenAndCloseFollowTheStateMachine) {
  EXPECT_STATUS(KestLibClose(), KEST_E_NOT_ACTIVATED);  // never opened
  ASSERT_STATUS(KestLibOpen(workDoc("<LogLevel>4</LogLevel>").c_str()),
                KEST_OK);
  char* path = nullptr;
  ASSERT_STATUS(KestGetFilepath(".log", &path), KEST_OK);
  std::string log = takeText(path);

  // A second open is refused and leaves the first one, and its log, alone.
  EXPECT_STATUS(KestLibOpen(workDoc().c_str()), KEST_E_ALREADY_OPEN);
  EXPECT_STATUS(KestLibOpen(nullptr), KEST_E_ALREADY_OPEN);
  EXPECT_STATUS(KestGetFilepath(".log", &path), KEST_OK);
  std::free(path);

  EXPECT_STATUS(KestLibClose(), KEST_OK);
  EXPECT_STATUS(KestLibClose(), KEST_E_NOT_ACTIVATED);
  EXPECT_STATUS(KestGetFilepath(".log", &path), KEST_E_STAMP_INVALID);
  EXPECT_EQ(path, nullptr);
  std::string content = readFile(log);
  EXPECT_THAT(content, HasSubstr("<logstart>"));
  EXPECT_THAT(content, HasSubstr("<logend>"));

  // Open again after a close.
  ASSERT_STATUS(KestLibOpen(workDoc().c_str()), KEST_OK);
  EXPECT_STATUS(KestLibClose(), KEST_OK);
}

// The entries of a /proc directory: the process's threads, or its open
// files (the listing's own descriptor among them, every time alike).
int entries(const char* dir) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST_F(FrameTest, OpenCloseRoundsLeaveNoThreadOrFileBehind) {
  const std::string document = workDoc("<LogLevel>4</LogLevel>");
  // One round first: a sanitizer's runtime starts a thread of its own when
  // the process makes its first one.
  ASSERT_STATUS(KestLibOpen(document.c_str()), KEST_OK);
  ASSERT_STATUS(KestLibClose(), KEST_OK);
  const int threads = entries("/proc/self/task");
  const int files = entries("/proc/self/fd");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_STATUS(KestLibOpen(document.c_str()), KEST_OK);
    // While open, the log has its thread and its file, and they count.
    EXPECT_GT(entries("/proc/self/task"), threads);
    EXPECT_GT(entries("/proc/self/fd"), files);
    ASSERT_STATUS(KestLibClose(), KEST_OK);
    EXPECT_EQ(entries("/proc/self/task"), threads);
    EXPECT_EQ(entries("/proc/self/fd"), files);
  }
}

TEST_F(FrameTest, FailedOpenLeavesTheLibraryClosed) {
  struct Case {
    std::string document;
    int rc;
  } cases[] = {
      {"not xml at all", KEST_E_PARAMS_XML},
      {"", KEST_E_PARAMS_XML},
      {"<params><KVAEnabled>0</KVAEnabled></params>", KEST_E_NOT_ACTIVATED},
      {"<params><KVAEnabled>true</KVAEnabled></params>", KEST_E_NOT_ACTIVATED},
      {workDoc("<WorkGroup>no-such-group-vorlan</WorkGroup>"),
       KEST_E_INVALID_GROUP},
      // The mask set from WorkGroup is put back when a later step fails.
      {doc("<WorkGroup>kestworld</WorkGroup><WorkDir>/proc/version/sub"
           "</WorkDir><LogLevel>1</LogLevel>"),
       KEST_E_DIR_CREATE},
      // Reported whether or not anything is logged.
      {doc("<WorkDir>/proc/version/sub</WorkDir>"), KEST_E_DIR_CREATE},
      // Declared entities would be expanded unbounded and would carry a
      // password around its redaction.
      {"<!DOCTYPE p [<!ENTITY pw \"hunter2\">]><p><KVAEnabled>1</KVAEnabled>"
       "<ProxyPassword>&pw;</ProxyPassword></p>",
       KEST_E_PARAMS_XML},
      // No document of ours has a document type declaration.
      {"<!DOCTYPE params []>" + workDoc(), KEST_E_PARAMS_XML},
  };
  MaskGuard mask;
  umask(027);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(KestLibOpen(c.document.c_str()), c.rc);
    EXPECT_STATUS(KestLibClose(), KEST_E_NOT_ACTIVATED);
    char* path = nullptr;
    EXPECT_STATUS(KestGetFilepath(".log", &path), KEST_E_STAMP_INVALID);
    EXPECT_EQ(MaskGuard::current(), 027u);
  }
  ASSERT_STATUS(KestLibOpen(workDoc().c_str()), KEST_OK);
  EXPECT_STATUS(KestLibClose(), KEST_OK);
}

TEST_F(FrameTest, LogFileIsNeverALinkNorAnythingButAFile) {
  char* path = nullptr;
  ASSERT_STATUS(KestLibOpen(workDoc().c_str()), KEST_OK);
  ASSERT_STATUS(KestGetFilepath(".log", &path), KEST_OK);
  std::string log = takeText(path);
  ASSERT_STATUS(KestLibClose(), KEST_OK);
  const std::string withLog = workDoc("<LogLevel>1</LogLevel>");

  // A link planted in the log's place is not followed.
  test::writeFile(dir_.file("victim"), "precious");
  ASSERT_EQ(symlink(dir_.file("victim").c_str(), log.c_str()), 0);
  EXPECT_STATUS(KestLibOpen(withLog.c_str()), KEST_E_LOG_OPEN);
  EXPECT_EQ(readFile(dir_.file("victim")), "precious");
  ASSERT_EQ(unlink(log.c_str()), 0);
  // Nor is a FIFO opened as the log.
  ASSERT_EQ(mkfifo(log.c_str(), 0666), 0);
  EXPECT_STATUS(KestLibOpen(withLog.c_str()), KEST_E_LOG_OPEN);
  ASSERT_EQ(unlink(log.c_str()), 0);
  EXPECT_STATUS(KestLibOpen(withLog.c_str()), KEST_OK);
}

// Another process may hold the log's lock for as long as copying a large log
// aside takes: that must not fail this process's open, and the records wait
// for the lock. A process stopped while it holds the lock must not hang
// open or close either.
TEST_F(FrameTest, ABusyLogLockNeitherFailsNorHangsOpenOrClose) {
  char* path = nullptr;
  ASSERT_STATUS(KestLibOpen(workDoc().c_str()), KEST_OK);
  ASSERT_STATUS(KestGetFilepath(".log", &path), KEST_OK);
  std::string log = takeText(path);
  ASSERT_STATUS(KestLibClose(), KEST_OK);
  const std::string withLog = workDoc("<LogLevel>4</LogLevel>");
  test::writeFile(log, "");

  auto holder = std::make_unique<test::LockHolder>(VORLAN_STORE_LOCKER, log);
  ASSERT_EQ(holder->nextLine(), "locked");
  ASSERT_STATUS(KestLibOpen(withLog.c_str()), KEST_OK);
  // Longer than any bound the opening thread could have waited.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(readFile(log), "") << "nothing is written without the lock";
  EXPECT_TRUE(holder->release());
  ASSERT_TRUE(waitUntil([] { return pendingLogRecords(frameLog()) == 0; }));
  std::string content = readFile(log);
  EXPECT_EQ(content.rfind("<logstart>", 0), 0u) << content;
  EXPECT_THAT(content, HasSubstr("Initialization complete"));
  ASSERT_STATUS(KestLibClose(), KEST_OK);

  // Held for good: open, log and close all come back.
  holder = std::make_unique<test::LockHolder>(VORLAN_STORE_LOCKER, log);
  ASSERT_EQ(holder->nextLine(), "locked");
  std::future<int> closed = std::async(std::launch::async, [&] {
    int rc = KestLibOpen(withLog.c_str());
    writeLog(kLogInfo, frameLog(), "waiting for the lock");
    return rc == KEST_OK ? KestLibClose() : rc;
  });
  bool returned =
      closed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  holder.reset();  // ends a wait without bound, to report it
  EXPECT_TRUE(returned) << "open or close waited for the lock without bound";
  EXPECT_STATUS(closed.get(), KEST_OK);
}

// The host's own parses are untouched by an open library: a file that pulls
// in an external entity reads the same before, during and after.
TEST_F(FrameTest, HostParsesItsOwnFilesWhileTheLibraryIsOpen) {
  test::writeFile(dir_.file("part.xml"), "<part>host data</part>");
  test::writeFile(dir_.file("host.xml"),
                  "<!DOCTYPE host [<!ENTITY part SYSTEM \"part.xml\">]>"
                  "<host>&part;</host>");
  auto hostRead = [&]() -> std::string {
    XmlDocPtr doc(xmlReadFile(dir_.file("host.xml").c_str(), nullptr,
                              XML_PARSE_NOENT | XML_PARSE_NONET));
    if (doc == nullptr) return "(no document)";
    XmlCharPtr text(xmlNodeGetContent(xmlDocGetRootElement(doc.get())));
    return reinterpret_cast<const char*>(text.get());
  };
  EXPECT_EQ(hostRead(), "host data");
  ASSERT_STATUS(KestLibOpen(workDoc().c_str()), KEST_OK);
  EXPECT_EQ(hostRead(), "host data");
  ASSERT_STATUS(KestLibClose(), KEST_OK);
  EXPECT_EQ(hostRead(), "host data");
}

// The host's libxml2 state at its most permissive: every parser default
// that substitutes entities, loads DTDs, validates, is pedantic or drops
// blank text is on, and its own entity loader and error handlers count what
// reaches them. Everything is
// put back when the object goes.
class HostXmlState {
 public:
  HostXmlState() {
    loads_ = structuredErrors_ = genericErrors_ = 0;
    loader_ = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(countLoad);
    substitute_ = xmlSubstituteEntitiesDefault(1);
    loadExtDtd_ = xmlLoadExtDtdDefaultValue;
    xmlLoadExtDtdDefaultValue = XML_DETECT_IDS | XML_COMPLETE_ATTRS;
    validate_ = xmlDoValidityCheckingDefaultValue;
    xmlDoValidityCheckingDefaultValue = 1;
    pedantic_ = xmlPedanticParserDefault(1);
    keepBlanks_ = xmlKeepBlanksDefault(0);
    structured_ = xmlStructuredError;
    structuredContext_ = xmlStructuredErrorContext;
    xmlSetStructuredErrorFunc(nullptr, countStructuredError);
    generic_ = xmlGenericError;
    genericContext_ = xmlGenericErrorContext;
    xmlSetGenericErrorFunc(nullptr, countGenericError);
  }
  ~HostXmlState() {
    xmlSetGenericErrorFunc(genericContext_, generic_);
    xmlSetStructuredErrorFunc(structuredContext_, structured_);
    xmlKeepBlanksDefault(keepBlanks_);
    xmlPedanticParserDefault(pedantic_);
    xmlDoValidityCheckingDefaultValue = validate_;
    xmlLoadExtDtdDefaultValue = loadExtDtd_;
    xmlSubstituteEntitiesDefault(substitute_);
    xmlSetExternalEntityLoader(loader_);
  }
  HostXmlState(const HostXmlState&) = delete;
  HostXmlState& operator=(const HostXmlState&) = delete;

  // What reached the host since the last call.
  std::string takeCalls() {
    std::string calls = "loads " + std::to_string(loads_) + ", errors " +
                        std::to_string(structuredErrors_) + "+" +
                        std::to_string(genericErrors_);
    loads_ = structuredErrors_ = genericErrors_ = 0;
    return calls;
  }

 private:
  static xmlParserInputPtr countLoad(const char* url, const char* id,
                                     xmlParserCtxtPtr context) {
    ++loads_;
    return loader_(url, id, context);
  }
  static void countStructuredError(void*, xmlErrorPtr) { ++structuredErrors_; }
  static void countGenericError(void*, const char*, ...) { ++genericErrors_; }

  static inline int loads_ = 0;
  static inline int structuredErrors_ = 0;
  static inline int genericErrors_ = 0;
  static inline xmlExternalEntityLoader loader_ = nullptr;
  int substitute_, loadExtDtd_, validate_, pedantic_, keepBlanks_;
  xmlStructuredErrorFunc structured_;
  void* structuredContext_;
  xmlGenericErrorFunc generic_;
  void* genericContext_;
};

// Whatever the host set, the library's parses load nothing, substitute
// nothing, keep blank text and report to no handler of the host's.
TEST_F(FrameTest, LibraryParsesIgnoreTheHostsXmlState) {
  test::writeFile(dir_.file("secret"), "SECRET");
  test::writeFile(dir_.file("params.dtd"),
                  "<!ELEMENT params ANY><!ENTITY e \"SECRET\">");
  const std::string settings = "<KVAEnabled>1</KVAEnabled><WorkDir>" +
                               dir_.path() + "</WorkDir><pad> <!-- --> </pad>";
  struct Case {
    const char* name;
    std::string document;
    int openRc, storeRc, replyRc;
  } cases[] = {
      {"well-formed", "<params>" + settings + "</params>", KEST_OK, KEST_OK,
       KEST_E_SERVER_FUNCTION},
      {"external entity",
       "<!DOCTYPE params [<!ENTITY e SYSTEM \"file://" + dir_.file("secret") +
           "\">]><params>" + settings +
           "<ClientHostname>&e;</ClientHostname></params>",
       KEST_E_PARAMS_XML, KEST_E_XML_READ, KEST_E_SERVER_XML},
      // Read as the UTF-8 it is said to be: a declared encoding is not
      // converted from, so no conversion error reaches the host's handler.
      {"declared encoding that cannot hold its bytes",
       "<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?><params>" + settings +
           "<ClientHostname>\xC3\xA9</ClientHostname></params>",
       KEST_OK, KEST_OK, KEST_E_SERVER_FUNCTION},
      // Texts are UTF-8: one that starts as UTF-16 is refused before
      // libxml2 converts it (its conversion errors are the host's too).
      {"byte-order mark of UTF-16",
       "\xFE\xFF\xD8\x41<params>" + settings + "</params>", KEST_E_PARAMS_XML,
       KEST_E_XML_READ, KEST_E_SERVER_XML},
      {"malformed", "<params>" + settings + "</pad></params>",
       KEST_E_PARAMS_XML, KEST_E_XML_READ, KEST_E_SERVER_XML},
      {"external DTD",
       "<!DOCTYPE params SYSTEM \"file://" + dir_.file("params.dtd") +
           "\"><params>" + settings + "<ClientHostname>&e;</ClientHostname>" +
           "</params>",
       KEST_E_PARAMS_XML, KEST_E_XML_READ, KEST_E_SERVER_XML},
  };
  HostXmlState host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& d = c.document;
    EXPECT_STATUS(KestLibOpen(d.c_str()), c.openRc);
    EXPECT_STATUS(KestLibClose(),
                  c.openRc == KEST_OK ? KEST_OK : KEST_E_NOT_ACTIVATED);
    EXPECT_EQ(host.takeCalls(), "loads 0, errors 0+0") << "parameters";

    XmlDocPtr doc;
    EXPECT_STATUS(textToXml(d.data(), d.size(), &doc, nullptr), c.storeRc);
    EXPECT_EQ(host.takeCalls(), "loads 0, errors 0+0") << "store text";
    if (doc != nullptr) {
      // Blank text is text, whatever the host's keep-blanks default.
      std::optional<std::string> pad;
      EXPECT_STATUS(getXmlString(&pad, "pad", doc.get(), nullptr, nullptr),
                    KEST_OK);
      EXPECT_EQ(pad, "  ");
      // A bad expression reports to the lookup's own handler too.
      EXPECT_STATUS(getRecordValue(doc.get(), "bad[", "x", &pad, nullptr),
                    KEST_OK);
      EXPECT_EQ(host.takeCalls(), "loads 0, errors 0+0") << "lookups";
    }

    EXPECT_STATUS(parseSoapReply(0, "Op", d.data(), d.size(), &doc, nullptr),
                  c.replyRc);
    EXPECT_EQ(host.takeCalls(), "loads 0, errors 0+0") << "SOAP reply";
  }
}

TEST_F(FrameTest, NullDocumentOpensTheFrameAlone) {
  setenv("HOME", dir_.path().c_str(), 1);
  ASSERT_STATUS(KestLibOpen(nullptr), KEST_OK);
  char* path = nullptr;
  ASSERT_STATUS(KestGetFilepath(".log", &path), KEST_OK);
  std::string log = takeText(path);
  // The default directory ends in a separator and the builder adds one.
  EXPECT_EQ(log, dir_.path() + "/.kestavorn//" +
                     sha1Hex("1200345").substr(0, 14) + ".log");
  struct stat st;
  ASSERT_EQ(stat((dir_.path() + "/.kestavorn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  EXPECT_NE(stat(log.c_str(), &st), 0) << "no log without LogLevel";
}

// Swaps the directory just made for a link to another directory, as another
// user of a shared parent could between its creation and its widening.
std::string foreignDir;
void swapInALink(const std::string& made) {
  std::string dir = made;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::filesystem::rename(dir, dir + ".moved");
  std::filesystem::create_directory_symlink(foreignDir, dir);
}

TEST_F(FrameTest, TheWorkDirectoryIsWidenedNeverThroughALink) {
  foreignDir = dir_.file("foreign");
  ASSERT_EQ(mkdir(foreignDir.c_str(), 0700), 0);
  MaskGuard mask;
  umask(022);
  setWorkDirCreatedHook(swapInALink);
  const std::string shared = dir_.file("shared") + "/";
  int rc = KestLibOpen(doc("<WorkDir>" + shared + "</WorkDir>").c_str());
  setWorkDirCreatedHook(nullptr);
  ASSERT_STATUS(rc, KEST_OK);
  struct stat st;
  ASSERT_EQ(stat(foreignDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a foreign directory was widened";
  ASSERT_STATUS(KestLibClose(), KEST_OK);

  // Without a swap the directory is widened beyond the mask.
  const std::string own = dir_.file("own");
  ASSERT_STATUS(KestLibOpen(doc("<WorkDir>" + own + "</WorkDir>").c_str()),
                KEST_OK);
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
}

// A server that forks workers while the library is open: in the child the
// library is not open, nothing of the parent's is closed or joined there,
// and the child may open its own; the parent goes on as before.
// The AddressSanitizer runtime of this compiler takes no lock of its
// allocator around fork(): a child forked while another thread allocates can
// hang at its first allocation, whatever the library does. Under it the
// process's threads are quiet when it forks.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocatorSurvivesFork = false;
#else
constexpr bool kAllocatorSurvivesFork = true;
#endif

// Whether every thread of the process but the caller is asleep in the
// kernel: none of them can be inside the allocator then, holding its lock.
bool otherThreadsAsleep() {
  const std::string self = std::to_string(gettid());
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::string stat = readFile((task.path() / "stat").string());
    std::size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size()) continue;  // gone
    if (stat[end + 2] != 'S') return false;
  }
  return true;
}

TEST_F(FrameTest, AForkedChildStartsWithTheLibraryClosed) {
  // Offline: no location request goes and comes back on the workers
  // meanwhile (without a service it is asked again and again), so that
  // under the sanitizer the threads can all be found asleep at the fork.
  const std::string withLog =
      workDoc("<LogLevel>4</LogLevel><OfflineMode>1</OfflineMode>");
  ASSERT_STATUS(KestLibOpen(withLog.c_str()), KEST_OK);
  char* path = nullptr;
  ASSERT_STATUS(KestGetFilepath(".log", &path), KEST_OK);
  std::string log = takeText(path);
  // The log thread is kept busy while the process forks.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i)
      writeLog(kLogInfo, frameLog(), "parent busy %d", i);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!kAllocatorSurvivesFork) {
    stop = true;
    writer.join();
    ASSERT_TRUE(waitUntil([] { return pendingLogRecords(frameLog()) == 0; }));
    // The log thread frees what it wrote after counting it written.
    ASSERT_TRUE(waitUntil(otherThreadsAsleep));
  }
  pid_t child = fork();
  if (child == 0) {
    alarm(20);  // a hang ends the child, and the test fails
    auto started = std::chrono::steady_clock::now();
    if (KestLibClose() != KEST_E_NOT_ACTIVATED) _exit(10);
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(1))
      _exit(11);
    char* childPath = nullptr;
    if (KestGetFilepath(".log", &childPath) != KEST_E_STAMP_INVALID) _exit(12);
    if (KestLibOpen(withLog.c_str()) != KEST_OK) _exit(13);
    if (writeLog(kLogInfo, frameLog(), "child logs") != 0) _exit(14);
    if (!waitUntil([] { return pendingLogRecords(frameLog()) == 0; }))
      _exit(15);
    if (KestLibClose() != KEST_OK) _exit(16);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  waitpid(child, &status, 0);
  stop = true;
  if (writer.joinable()) writer.join();
  EXPECT_TRUE(WIFEXITED(status))
      << "the child was ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The busy writer may have filled the queue: let the log thread catch up.
  ASSERT_TRUE(waitUntil([] { return pendingLogRecords(frameLog()) == 0; }));
  ASSERT_STATUS(writeLog(kLogInfo, frameLog(), "parent after the fork"),
                KEST_OK);
  ASSERT_TRUE(waitUntil([] { return pendingLogRecords(frameLog()) == 0; }));
  std::string content = readFile(log);
  EXPECT_NE(content.find("parent after the fork"), std::string::npos);
  EXPECT_NE(
      content.find("pid=" + std::to_string(child) + ">child logs</logmessage>"),
      std::string::npos);
  EXPECT_STATUS(KestLibClose(), KEST_OK);
}

TEST_F(FrameTest, LogOpenFailuresAreReported) {
  // The log's own name taken by a directory: the file cannot be opened.
  char* path = nullptr;
  ASSERT_STATUS(KestLibOpen(workDoc().c_str()), KEST_OK);
  ASSERT_STATUS(KestGetFilepath(".log", &path), KEST_OK);
  std::string log = takeText(path);
  ASSERT_STATUS(KestLibClose(), KEST_OK);
  ASSERT_EQ(mkdir(log.c_str(), 0700), 0);
  EXPECT_STATUS(KestLibOpen(workDoc("<LogLevel>6</LogLevel>").c_str()),
                KEST_E_LOG_OPEN);
  EXPECT_THAT(detail(), HasSubstr(log));
  EXPECT_STATUS(KestLibClose(), KEST_E_NOT_ACTIVATED);
}

// The level-1 messages of the open library's log, once every message
// queued so far is written.
std::vector<std::string> errorLines() {
  std::string log = test::libraryFile(".log");
  EXPECT_NE(log, "");
  EXPECT_TRUE(logtest::waitWritten(frameLog()));
  std::vector<std::string> lines;
  for (const logtest::Record& r : logtest::parseLog(readFile(log)))
    if (r.kind == logtest::Record::kMessage && (r.level & 1) != 0)
      lines.push_back(r.text);
  return lines;
}

// A mistaken setting is named in one error line and in the open's detail,
// with the value it had (never a proxy credential's) and what is used
// instead, and the open goes on as it did.
TEST_F(FrameTest, MistakenSettingsAreToldAndTheOpenGoesOn) {
  const std::string longSecret(300, 's');
  struct Case {
    std::string body;
    std::string line;
  } cases[] = {
      {"<DeamonPort>8080</DeamonPort>",
       "Setting DeamonPort unknown (did you mean DaemonPort?): ignored"},
      {"<DaemonPort>8080 </DaemonPort>",
       "Setting DaemonPort \"8080 \" refused (not a port, 1 to 65535): the "
       "build's service address is used"},
      {"<DaemonPort>99999</DaemonPort>",
       "Setting DaemonPort \"99999\" refused (not a port"},
      {"<ProxyPort>0</ProxyPort>", "Setting ProxyPort \"0\" refused"},
      {"<DaemonIP>http://127.0.0.1:8080/</DaemonIP>",
       "Setting DaemonIP \"http://127.0.0.1:8080/\" refused (not a host name "
       "or address"},
      {"<ProxyIP>proxy example</ProxyIP>",
       "Setting ProxyIP \"proxy example\" refused"},
      // The proxy's port has a setting of its own.
      {"<ProxyIP>proxy.example:3128</ProxyIP>",
       "Setting ProxyIP \"proxy.example:3128\" refused"},
      {"<DaemonIP>relay.example:8443</DaemonIP><DaemonPort>8080</DaemonPort>",
       "Setting DaemonPort \"8080\" refused (DaemonIP carries a port "
       "already): the port of DaemonIP is used"},
      {"<KVAConnTO>5s</KVAConnTO>",
       "Setting KVAConnTO \"5s\" refused (not a number): 30000 is used"},
      {"<SoapThreadsMax>99999999999</SoapThreadsMax>",
       "Setting SoapThreadsMax \"99999999999\" refused (out of range): 10 is "
       "used"},
      {"<LogQLen>2000000</LogQLen>",
       "Setting LogQLen \"2000000\" refused (out of range, at most 1048576): "
       "600 is used"},
      {"<OfflineMode>yes</OfflineMode>",
       "Setting OfflineMode \"yes\" refused (not 0 or 1): off is used"},
      {"<KeepAlive>yes</KeepAlive>",
       "Setting KeepAlive \"yes\" refused (not 0 or 1): off is used"},
      {"<KeepAlve>1</KeepAlve>",
       "Setting KeepAlve unknown (did you mean KeepAlive?): ignored"},
      {"<ProxyPassword>" + longSecret + "</ProxyPassword>",
       "Setting ProxyPassword KESTREMOVED refused (longer than 256 bytes): no "
       "proxy password is used"},
      {"<ClientHostname>a&#9;&lt;b</ClientHostname>"
       "<ClientHostname>c</ClientHostname>",
       "Setting ClientHostname given again: the first is used"},
      // Not a number: the log is kept anyway, at errors, to tell it.
      {"<LogLevel>three</LogLevel>",
       "Setting LogLevel \"three\" refused (not a number): 1 (errors) is used"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A log of its own for each.
    std::string body = "<WorkDir>" + dir_.file(std::to_string(++round)) +
                       "</WorkDir>" + c.body;
    if (body.find("LogLevel") == std::string::npos)
      body += "<LogLevel>1</LogLevel>";
    body += "<CloseTimeout>0</CloseTimeout>";
    ASSERT_STATUS(KestLibOpen(doc(body).c_str()), KEST_OK);
    EXPECT_THAT(detail(), HasSubstr(c.line));
    std::vector<std::string> lines = errorLines();
    EXPECT_THAT(lines, Contains(HasSubstr(c.line)));
    for (const std::string& line : lines)
      EXPECT_THAT(line, Not(HasSubstr("sss"))) << "a credential shown";
    ASSERT_STATUS(KestLibClose(), KEST_OK);
  }
  // A document with nothing amiss leaves no detail and no error line:
  // wrappers, comments and a free root name are not settings.
  ASSERT_STATUS(
      KestLibOpen(("<config><!-- mine --><vorlan><KVAEnabled>1</KVAEnabled>"
                   "<WorkDir>" +
                   dir_.path() +
                   "</WorkDir><LogLevel>1</LogLevel>"
                   "<DaemonIP>[::1]:8080</DaemonIP><ProxyIP>proxy-1.example"
                   "</ProxyIP><ProxyPort>3128</ProxyPort><KeepAlive>1"
                   "</KeepAlive></vorlan></config>")
                      .c_str()),
      KEST_OK);
  EXPECT_EQ(detail(), "");
  EXPECT_THAT(errorLines(), Not(Contains(HasSubstr("Setting"))));
}

// KestGetErrorDetail gives what the status code cannot: the path and the
// system's error, the CA file's name, the refused KVAEnabled. It belongs
// to the thread's last call, and reading the message leaves it in place.
TEST_F(FrameTest, ErrorDetailSaysWhatTheCodeCannot) {
  test::writeFile(dir_.file("notpem"), "not a certificate\n");
  struct Case {
    std::string document;
    int rc;
    std::vector<std::string> parts;
  } cases[] = {
      {doc("<WorkDir>/proc/vorlan-none/work</WorkDir>"),
       KEST_E_DIR_CREATE,
       {"/proc/vorlan-none/work", "No such file or directory"}},
      {workDoc("<HTTPSEnabled>1</HTTPSEnabled><HTTPSCAFile>" +
               dir_.file("missing.pem") + "</HTTPSCAFile>"),
       KEST_E_NET_INIT,
       {"HTTPSCAFile", dir_.file("missing.pem"), "No such file or directory"}},
      {workDoc("<HTTPSEnabled>1</HTTPSEnabled><HTTPSCAFile>" +
               dir_.file("notpem") + "</HTTPSCAFile>"),
       KEST_E_NET_INIT,
       {dir_.file("notpem"), "no PEM certificate"}},
      {"<p><KVAEnabled>true</KVAEnabled></p>",
       KEST_E_NOT_ACTIVATED,
       {"KVAEnabled \"true\"", "unless it is 1"}},
      {workDoc("<WorkGroup>vorlan-no-such-group</WorkGroup>"),
       KEST_E_INVALID_GROUP,
       {"WorkGroup vorlan-no-such-group: no such group"}},
      {"<p>\n<KVAEnabled>1</KVAEnabled>",
       KEST_E_PARAMS_XML,
       {"not well-formed, line 2, column ", "end of data"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_STATUS(KestLibOpen(c.document.c_str()), c.rc);
    char* message = nullptr;
    ASSERT_STATUS(KestGetErrorMsg(c.rc, &message), KEST_OK);
    std::free(message);
    std::string text = detail();
    for (const std::string& part : c.parts) EXPECT_THAT(text, HasSubstr(part));
    EXPECT_EQ(detail(), text) << "reading it cleared it";
    std::thread([] { EXPECT_EQ(detail(), ""); }).join();
  }

  // The next call starts afresh, whatever it is (the last case left a
  // detail).
  ASSERT_NE(detail(), "");
  char* path = nullptr;
  EXPECT_STATUS(KestGetFilepath(nullptr, &path), KEST_E_INVALID_PARAMETER);
  EXPECT_EQ(detail(), "");
  EXPECT_STATUS(KestLibOpen(workDoc().c_str()), KEST_OK);
  EXPECT_EQ(detail(), "");
  EXPECT_STATUS(KestGetErrorDetail(nullptr), KEST_E_INVALID_PARAMETER);
}

// A flush that could not deliver names the exchange that failed: its URL
// and libcurl's own words.
TEST_F(FrameTest, AFailedFlushNamesTheExchange) {
  ASSERT_STATUS(KestLibOpen(workDoc("<DaemonIP>127.0.0.1</DaemonIP>"
                                    "<DaemonPort>1</DaemonPort>")
                                .c_str()),
                KEST_OK);
  ASSERT_STATUS(KVALogin("u", nullptr, nullptr), KEST_OK);
  int rc = KVAFlush(2000);
  EXPECT_TRUE(rc == KEST_E_FLUSH_KEPT || rc == KEST_E_FLUSH_TIMEOUT) << rc;
  std::string text = detail();
  EXPECT_THAT(text, HasSubstr("http://127.0.0.1:1"));
  EXPECT_THAT(text, HasSubstr("Couldn't connect to server"));
}

// Every credential is redacted in the logged document: the first of each
// key, which is used, one given again, and one misspelt.
TEST_F(FrameTest, LoggedDocumentIsRedactedOnce) {
  ASSERT_STATUS(KestLibOpen(workDoc("<LogLevel>3</LogLevel>"
                                    "<ProxyUsername>alice</ProxyUsername>"
                                    "<x><ProxyPassword>pw-one</ProxyPassword>"
                                    "<ProxyPassword>second</ProxyPassword>"
                                    "<ProxyPasword>third</ProxyPasword></x>")
                                .c_str()),
                KEST_OK);
  EXPECT_EQ(proxyCredentials(), "alice:pw-one");
  EXPECT_EQ(proxyAddress(), "");
  char* path = nullptr;
  ASSERT_STATUS(KestGetFilepath(".log", &path), KEST_OK);
  std::string log = takeText(path);
  // Records still queued at close are discarded: wait for the open's.
  std::string content;
  for (int i = 0; i < 500; ++i) {
    content = readFile(log);
    if (content.find("Initialization complete") != std::string::npos) break;
    usleep(10000);
  }
  EXPECT_THAT(content, HasSubstr("kvaLibOpen with <?xml"));
  EXPECT_THAT(content, HasSubstr("<ProxyUsername>KESTREMOVED</ProxyUsername>"));
  EXPECT_THAT(content, HasSubstr("<ProxyPassword>KESTREMOVED</ProxyPassword>"));
  EXPECT_THAT(content, Not(HasSubstr("second")));
  EXPECT_THAT(content, Not(HasSubstr("third")));
  EXPECT_THAT(content, Not(HasSubstr("alice")));
  EXPECT_THAT(content, Not(HasSubstr("pw-one")));
}

TEST_F(FrameTest, ProxyTextsJoinHostPortAndCredentials) {
  struct Case {
    std::string body, address, credentials;
  } cases[] = {
      {"<ProxyIP>proxy.example</ProxyIP>", "proxy.example:80", ""},
      {"<ProxyIP>p</ProxyIP><ProxyPort>3128</ProxyPort>", "p:3128", ""},
      {"<ProxyUsername>u</ProxyUsername>", "", "u:"},
      {"<ProxyIP>p</ProxyIP><ProxyUsername>u</ProxyUsername>"
       "<ProxyPassword>pw</ProxyPassword>",
       "p:80", "u:pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_STATUS(KestLibOpen(workDoc(c.body).c_str()), KEST_OK);
    EXPECT_EQ(proxyAddress(), c.address);
    EXPECT_EQ(proxyCredentials(), c.credentials);
    ASSERT_STATUS(KestLibClose(), KEST_OK);
    EXPECT_EQ(proxyAddress(), "");
  }
}

TEST_F(FrameTest, WorkGroupSetsTheFileCreationMask) {
  MaskGuard guard;
  struct Case {
    const char* group;
    int rc;
    mode_t mask;
  } cases[] = {
      {"kestworld", 0, 0},
      {"KestWorld", 0, 0},
      {"KESTWORLDwide", 0, 0},
      {"root", 0, 2},
      {"kestworl", KEST_E_INVALID_GROUP, 027},
      {"no-such-group-vorlan", KEST_E_INVALID_GROUP, 027},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    umask(027);
    EXPECT_EQ(applyWorkGroup(c.group), c.rc);
    EXPECT_EQ(MaskGuard::current(), c.mask);
  }
  umask(027);
  EXPECT_EQ(applyWorkGroup(nullptr), 0);
  EXPECT_EQ(MaskGuard::current(), 027u);

  // Through the open, files made afterwards are writable by everybody.
  ASSERT_STATUS(KestLibOpen(workDoc("<WorkGroup>kestworld</WorkGroup>"
                                    "<LogLevel>1</LogLevel>")
                                .c_str()),
                KEST_OK);
  char* path = nullptr;
  ASSERT_STATUS(KestGetFilepath(".log", &path), KEST_OK);
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  std::free(path);
}

TEST(FileStem, FollowsTheWrappingArithmetic) {
  struct Case {
    std::uint32_t customer, product;
    const char* number;
  } cases[] = {
      {12, 345, "1200345"},
      {50000, 1, "705032705"},
      {30000, 0, "18446744072414584320"},
      {21474, 83648, "18446744071562067968"},
      {21474, 83647, "2147483647"},
      {0, 0, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(fileStemNumber(c.customer, c.product), c.number);
    std::string number = c.number;
    EXPECT_EQ(fileStem(c.customer, c.product),
              sha1Hex(number).substr(0, 2 * number.size()));
  }
  EXPECT_EQ(fileStem(21474, 83648).size(), 40u);
  EXPECT_EQ(fileStem(12, 345).size(), 14u);
}

TEST(WorkdirCheck, MakesTheDirectoryAndBuildsThePath) {
  TempDir dir;
  std::string work = dir.file("work");
  ASSERT_EQ(resolveWorkDir(work.c_str()), 0);
  char* path = nullptr;
  ASSERT_EQ(workdirCheck(&path, 345, 12, ".sinfo", nullptr), 0);
  EXPECT_EQ(takeText(path), work + "/" + fileStem(12, 345) + ".sinfo");
  struct stat st;
  ASSERT_EQ(stat(work.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // A regular file where the directory should be.
  test::writeFile(dir.file("plain"), "x");
  ASSERT_EQ(resolveWorkDir(dir.file("plain").c_str()), 0);
  EXPECT_STATUS(workdirCheck(&path, 345, 12, ".log", nullptr),
                KEST_E_DIR_CREATE);
  EXPECT_EQ(path, nullptr);

  // Without HOME the password entry gives the home directory.
  clearWorkDir();
  const char* home = std::getenv("HOME");
  std::string saved = home != nullptr ? home : "";
  unsetenv("HOME");
  std::string resolved;
  EXPECT_EQ(copyWorkDir(&resolved, nullptr), 0);
  EXPECT_THAT(resolved, ::testing::EndsWith("/.kestavorn/"));
  if (home != nullptr) setenv("HOME", saved.c_str(), 1);
  clearWorkDir();
}

class ParamsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(loadLibraryStamp(), 0); }
  void TearDown() override {
    releaseVorlanParams(params_, nullptr);
    releaseLibraryStamp(nullptr);
    setHttpsSwitch(0);
  }
  int read(const std::string& body) {
    releaseVorlanParams(params_, nullptr);
    params_ = nullptr;
    EXPECT_EQ(createVorlanParams(&params_, nullptr), 0);
    return readVorlanParams(doc(body).c_str(), &redacted_, params_, nullptr);
  }
  VorlanParams* params_ = nullptr;
  std::string redacted_;
};

TEST_F(ParamsTest, NewRecordHasTheDefaults) {
  ASSERT_EQ(createVorlanParams(&params_, nullptr), 0);
  EXPECT_EQ(params_->maxLogSize, 1048576u);  // the identity's default
  EXPECT_EQ(params_->logQLen, 600);
  EXPECT_EQ(params_->cacheQLen, 0);  // 0: the library's defaults
  EXPECT_EQ(params_->soapQLen, 0);
  EXPECT_EQ(params_->queueMemory, 0u);
  EXPECT_EQ(params_->soapThreadsMax, 10);
  EXPECT_EQ(params_->soapThreadsMin, 10);
  EXPECT_EQ(params_->keepAlive, 0);
  EXPECT_EQ(params_->logLevel, 0);
  EXPECT_EQ(params_->kvaEnabled, 0);
  EXPECT_FALSE(params_->workDir);
  EXPECT_EQ(readVorlanParams(nullptr, &redacted_, params_, nullptr), 0);
  EXPECT_EQ(params_->maxLogSize, 1048576u);

  // Once a document is read MaxLogSize comes from it alone.
  ASSERT_EQ(read(""), 0);
  EXPECT_EQ(params_->maxLogSize, 0u);
  EXPECT_EQ(params_->kvaConnTO, 30000);
  EXPECT_EQ(params_->kvaTransTO, 30000);
  EXPECT_EQ(*params_->clientHostname, "KESTNA");
  ASSERT_EQ(read("<QueueMemory>65536</QueueMemory>"), 0);
  EXPECT_EQ(params_->queueMemory, 65536u);

  releaseLibraryStamp(nullptr);
  VorlanParams* none = nullptr;
  EXPECT_STATUS(createVorlanParams(&none, nullptr), KEST_E_STAMP_INVALID);
  EXPECT_EQ(none, nullptr);
}

TEST_F(ParamsTest, NumbersAndSwitchesFollowTheirKinds) {
  struct Case {
    std::string body;
    int VorlanParams::*field;
    int expected;
  } cases[] = {
      {"<LogLevel>9</LogLevel>", &VorlanParams::logLevel, 6},
      {"<LogLevel>-1</LogLevel>", &VorlanParams::logLevel, 6},
      // A level that is not a number is refused, and errors are logged so
      // that the refusal is seen.
      {"<LogLevel>3 </LogLevel>", &VorlanParams::logLevel, 1},
      {"<LogLevel> 3</LogLevel>", &VorlanParams::logLevel, 3},
      {"<LogLevel>abc</LogLevel>", &VorlanParams::logLevel, 1},
      {"<LogLevel>4</LogLevel>", &VorlanParams::logLevel, 4},
      // Too large for the C library's conversion: it saturates.
      {"<LogLevel>99999999999999999999</LogLevel>", &VorlanParams::logLevel, 6},
      {"<KVAConnTO>0</KVAConnTO>", &VorlanParams::kvaConnTO, 30000},
      {"<KVAConnTO>1500</KVAConnTO>", &VorlanParams::kvaConnTO, 1500},
      {"<KVATRANSTO>12a</KVATRANSTO>", &VorlanParams::kvaTransTO, 30000},
      {"<LogQLen>0</LogQLen>", &VorlanParams::logQLen, 600},
      {"<LogQLen>-5</LogQLen>", &VorlanParams::logQLen, 600},
      {"<LogQLen>7</LogQLen>", &VorlanParams::logQLen, 7},
      {"<CacheQLen>3</CacheQLen>", &VorlanParams::cacheQLen, 3},
      {"<SoapThreadsMax>4</SoapThreadsMax>", &VorlanParams::soapThreadsMax, 4},
      {"<SoapThreadsMin></SoapThreadsMin>", &VorlanParams::soapThreadsMin, 10},
      {"<HTTPSEnabled>1yes</HTTPSEnabled>", &VorlanParams::httpsEnabled, 1},
      {"<HTTPSEnabled>true</HTTPSEnabled>", &VorlanParams::httpsEnabled, 0},
      {"<OfflineMode>1</OfflineMode>", &VorlanParams::offlineMode, 1},
      {"<OfflineMode> 1</OfflineMode>", &VorlanParams::offlineMode, 0},
      {"<KeepAlive>1</KeepAlive>", &VorlanParams::keepAlive, 1},
      {"<KeepAlive>0</KeepAlive>", &VorlanParams::keepAlive, 0},
      {"<KeepAlive>x</KeepAlive>", &VorlanParams::keepAlive, 0},
      // Nested anywhere, first match in document order.
      {"<a><b><LogLevel>2</LogLevel></b></a><LogLevel>5</LogLevel>",
       &VorlanParams::logLevel, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_EQ(read(c.body), 0);
    EXPECT_EQ(params_->*c.field, c.expected);
  }
  ASSERT_EQ(read("<MaxLogSize>4096</MaxLogSize>"), 0);
  EXPECT_EQ(params_->maxLogSize, 4096u);
  ASSERT_EQ(read("<MaxLogSize>4096 </MaxLogSize>"), 0);
  EXPECT_EQ(params_->maxLogSize, 0u);
  ASSERT_EQ(read("<MaxLogSize>99999999999999999999</MaxLogSize>"), 0);
  EXPECT_EQ(params_->maxLogSize, 4294967295u);
  ASSERT_EQ(read("<HTTPSEnabled>1</HTTPSEnabled>"), 0);
  EXPECT_EQ(httpsSwitch(), 1);
}

TEST_F(ParamsTest, KvaEnabledMustBeOn) {
  struct Case {
    const char* document;
    int rc;
  } cases[] = {
      {"<p><KVAEnabled>1abc</KVAEnabled></p>", 0},
      {"<p><KVAEnabled>true</KVAEnabled></p>", KEST_E_NOT_ACTIVATED},
      {"<p><KVAEnabled> 1</KVAEnabled></p>", KEST_E_NOT_ACTIVATED},
      {"<p><KVAEnabled>0</KVAEnabled></p>", KEST_E_NOT_ACTIVATED},
      {"<p><KVAEnabled/></p>", KEST_E_NOT_ACTIVATED},
      {"<KVAEnabled>1</KVAEnabled>", 0},  // the root itself is looked at
      {"<p><KVAEnabled>1</KVAEnabled>", KEST_E_PARAMS_XML},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    releaseVorlanParams(params_, nullptr);
    ASSERT_EQ(createVorlanParams(&params_, nullptr), 0);
    EXPECT_EQ(readVorlanParams(c.document, &redacted_, params_, nullptr), c.rc);
  }
}

TEST_F(ParamsTest, EveryTextKeepsItsLimitAndDropsOneByteMore) {
  // Each value but a port's ends in a two-byte character: limits count
  // bytes. A port is digits alone.
  const std::string twoBytes = "\xC3\xA9";
  const std::string port = "0000008080";
  struct Case {
    const char* key;
    std::size_t limit;
    std::optional<std::string> VorlanParams::*field;
    const char* fill;
  } cases[] = {
      {"HTTPSCAFile", 4096, &VorlanParams::httpsCAFile, "v"},
      {"WorkDir", 4096, &VorlanParams::workDir, "v"},
      {"WorkGroup", 256, &VorlanParams::workGroup, "v"},
      {"ProxyIP", 1024, &VorlanParams::proxyIP, "v"},
      {"ProxyUsername", 256, &VorlanParams::proxyUsername, "v"},
      {"ProxyPassword", 256, &VorlanParams::proxyPassword, "v"},
      {"ProxyPort", 10, &VorlanParams::proxyPort, "0"},
      {"DaemonIP", 1024, &VorlanParams::daemonIP, "v"},
      {"DaemonPort", 10, &VorlanParams::daemonPort, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string open = std::string("<") + c.key + ">";
    const std::string close = std::string("</") + c.key + ">";
    const std::string atLimit =
        c.fill[0] == '0' ? port : std::string(c.limit - 2, 'v') + twoBytes;
    ASSERT_EQ(read(open + atLimit + close), 0);
    EXPECT_EQ(params_->*c.field, atLimit);
    ASSERT_EQ(read(open + c.fill + atLimit + close), 0);
    EXPECT_FALSE(params_->*c.field) << "one byte over the limit";
    ASSERT_EQ(read(""), 0);
    EXPECT_FALSE(params_->*c.field) << "absent";
  }
  // Texts are read with their entities replaced.
  ASSERT_EQ(read("<WorkGroup>g &amp; h</WorkGroup>"), 0);
  EXPECT_EQ(*params_->workGroup, "g & h");
}

TEST_F(ParamsTest, ClientHostnameIsCutWithoutSplittingACharacter) {
  const std::string h182(182, 'h'), h183(183, 'h'), h184(184, 'h');
  const std::string e = "\xC3\xA9", euro = "\xE2\x82\xAC",
                    smile = "\xF0\x9F\x98\x80";
  struct Case {
    std::string value, kept;
  } cases[] = {
      {h184, h184},
      {h184 + "h", h184},
      {std::string(200, 'h'), h184},
      {h182 + e, h182 + e},  // ends at 184
      {h183 + e, h183},      // 183 and 184
      {h183 + e + "zz", h183},
      {std::string(181, 'h') + euro, std::string(181, 'h') + euro},
      {h182 + euro, h182},  // 182 to 184
      {std::string(180, 'h') + smile, std::string(180, 'h') + smile},
      {std::string(181, 'h') + smile, std::string(181, 'h')},  // 181 to 184
      {"", "KESTNA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.size());
    ASSERT_EQ(read("<ClientHostname>" + c.value + "</ClientHostname>"), 0);
    ASSERT_TRUE(params_->clientHostname);
    EXPECT_EQ(*params_->clientHostname, c.kept);
  }
  ASSERT_EQ(read(""), 0);
  EXPECT_EQ(*params_->clientHostname, "KESTNA");
}

TEST_F(ParamsTest, HostileAndLargeDocumentsFailOrPassCleanly) {
  // Entities that expand a billionfold are refused by the parser.
  std::string laughs = "<!DOCTYPE p [<!ENTITY a \"aaaaaaaaaa\">";
  for (char e = 'b'; e <= 'k'; ++e) {
    laughs += std::string("<!ENTITY ") + e + " \"";
    for (int i = 0; i < 10; ++i) laughs += std::string("&") + char(e - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><p><KVAEnabled>1</KVAEnabled><WorkDir>&k;</WorkDir></p>";
  releaseVorlanParams(params_, nullptr);
  ASSERT_EQ(createVorlanParams(&params_, nullptr), 0);
  EXPECT_STATUS(readVorlanParams(laughs.c_str(), &redacted_, params_, nullptr),
                KEST_E_PARAMS_XML);

  // An external entity is never loaded.
  test::TempDir dir;
  test::writeFile(dir.file("secret"), "SECRET");
  std::string external = "<!DOCTYPE p [<!ENTITY x SYSTEM \"file://" +
                         dir.file("secret") +
                         "\">]><p><KVAEnabled>1</KVAEnabled>"
                         "<WorkGroup>&x;</WorkGroup></p>";
  int rc = readVorlanParams(external.c_str(), &redacted_, params_, nullptr);
  if (rc == 0 && params_->workGroup) {
    EXPECT_EQ(params_->workGroup->find("SECRET"), std::string::npos);
  }
  EXPECT_EQ(redacted_.find("SECRET"), std::string::npos);

  // Ten megabytes of settings and comments.
  std::string big = "<p><KVAEnabled>1</KVAEnabled>";
  while (big.size() < 10 * 1024 * 1024)
    big += "<pad>" + std::string(1000, 'x') + "</pad>";
  big += "<LogLevel>2</LogLevel></p>";
  ASSERT_EQ(readVorlanParams(big.c_str(), &redacted_, params_, nullptr), 0);
  EXPECT_EQ(params_->logLevel, 2);
}

TEST(Version, ReturnVersionAllocatesTheText) {
  char* version = nullptr;
  ASSERT_STATUS(ReturnVersion(&version, nullptr), KEST_OK);
  EXPECT_STREQ(version, "Library Version: 4.0.0.29 KVA: 4.0.0.29");
  EXPECT_EQ(std::strlen(version), 39u);
  std::free(version);
  EXPECT_STATUS(ReturnVersion(nullptr, nullptr), KEST_OK);
}

TEST(Identity, QueriesNeedALoadedRecord) {
  std::uint32_t id = 77;
  char* text = reinterpret_cast<char*>(1);
  EXPECT_STATUS(stampCustomerId(&id, nullptr), KEST_E_STAMP_INVALID);
  EXPECT_EQ(id, 77u);
  EXPECT_STATUS(stampHost(&text, nullptr), KEST_E_STAMP_INVALID);
  EXPECT_EQ(text, nullptr);
  char* path = reinterpret_cast<char*>(1);
  EXPECT_STATUS(KestGetFilepath(".log", &path), KEST_E_STAMP_INVALID);
  EXPECT_EQ(path, nullptr);
  EXPECT_STATUS(KestGetFilepath(".log", nullptr), KEST_E_INVALID_PARAMETER);

  ASSERT_EQ(loadLibraryStamp(), 0);
  EXPECT_EQ(stampCustomerId(&id, nullptr), 0);
  EXPECT_EQ(id, 12u);
  EXPECT_EQ(stampProductId(&id, nullptr), 0);
  EXPECT_EQ(id, 345u);
  EXPECT_EQ(stampHost(&text, nullptr), 0);
  EXPECT_EQ(takeText(text), "analytics.kestavorn.example");
  EXPECT_EQ(stampSuffix(&text, nullptr), 0);
  EXPECT_EQ(takeText(text), "/KestActServ");
  std::int32_t size = 0;
  EXPECT_EQ(stampMaxCacheSize(&size, nullptr), 0);
  EXPECT_EQ(size, 4194304);

  // A stored host without a terminator is handed out as its first 127.
  StampRecord record{
      "VORLAN-STAMP", kStampLayoutVersion, 1, 2, 0, 0, 0, {}, {}, 0};
  std::memset(record.host, 'h', sizeof record.host);
  record.checksum = stampChecksum(record);
  ASSERT_EQ(loadLibraryStampFrom(record), 0);
  EXPECT_EQ(stampHost(&text, nullptr), 0);
  EXPECT_EQ(takeText(text), std::string(127, 'h'));
  releaseLibraryStamp(nullptr);
}

TEST(Identity, InvalidRecordsAreRefused) {
  auto valid = [] {
    StampRecord r{
        "VORLAN-STAMP", kStampLayoutVersion, 12, 345, 0, 1, 2, "h", "/s", 0};
    r.checksum = stampChecksum(r);
    return r;
  };
  StampRecord badMagic = valid();
  badMagic.magic[0] = 'X';
  StampRecord badVersion = valid();
  badVersion.layoutVersion = 2;
  badVersion.checksum = stampChecksum(badVersion);
  StampRecord badChecksum = valid();
  badChecksum.flags = 1;
  StampRecord bigCustomer = valid();
  bigCustomer.customerId = 100000;
  bigCustomer.checksum = stampChecksum(bigCustomer);
  StampRecord bigProduct = valid();
  bigProduct.productId = 100000;
  bigProduct.checksum = stampChecksum(bigProduct);
  for (const StampRecord& r :
       {badMagic, badVersion, badChecksum, bigCustomer, bigProduct}) {
    EXPECT_STATUS(loadLibraryStampFrom(r), KEST_E_STAMP_INVALID);
  }
  EXPECT_EQ(loadLibraryStampFrom(valid()), 0);
  releaseLibraryStamp(nullptr);
}

TEST(StatusText, EveryCodeHasItsMessage) {
  struct Row {
    int code;
    const char* text;
  } rows[] = {
      {0, "No Error"},
      {KEST_E_MEMORY, "Memory error"},
      {KEST_E_INVALID_PARAMETER, "Invalid parameter to routine"},
      {KEST_E_ALREADY_OPEN, "library already initialized"},
      {KEST_E_PARAMS_XML, "XML corrupt or invalid"},
      {KEST_E_KVA_NOT_OPEN, "KVA library not initialized"},
      {KEST_E_PRIVACY, "Can't complete due to privacy set"},
      {KEST_E_NOT_ACTIVATED, "Neither KVA nor KVL activated"},
      {KEST_E_KVA_MUTEX, "Mutex creation failed"},
      {KEST_E_CIPHER_MEMORY, "memory error"},
      {KEST_E_CIPHER_KEY, "invalid key"},
      {KEST_E_CIPHER_TOO_LONG, "Plain text too long"},
      {KEST_E_CIPHER_EMPTY, "encrypt or decrypt data empty"},
      {KEST_E_CIPHER_DATA, "A data error occurred"},
      {KEST_E_RT_MEMORY, "Memory error"},
      {KEST_E_FILE_WRITE, "File write error"},
      {KEST_E_DIR_CREATE, "Directory create failure"},
      {KEST_E_DIR_NOT_FOUND, "Directory not found"},
      {KEST_E_THREAD_CREATE, "thread creation"},
      {KEST_E_LOCATION_INVALID, "Missing or invalid location information"},
      {KEST_E_LOG_FILE, "Missing or invalid log file"},
      {KEST_E_LOG_LOCK, "Error locking log file"},
      {KEST_E_LOG_UNLOCK, "Error unlocking log file"},
      {KEST_E_POOL_CANCEL, "Error deleting jobs from pool"},
      {KEST_E_QUEUE_MISSING, "Thread queue missing"},
      {KEST_E_QUEUE, "Job queue error"},
      {KEST_E_COUNTRY_CODE, "Invalid country code"},
      {KEST_E_SUBSYSTEM, "Library subsystem failure"},
      {KEST_E_LOG_HEADER, "Invalid log header"},
      {KEST_E_FILE_LOCK, "File lock error"},
      {KEST_E_FILE_UNLOCK, "File unlock error"},
      {KEST_E_RT_MUTEX, "Mutex creation failed"},
      {KEST_E_XML_COPY, "Copy of XML data failed"},
      {KEST_E_INVALID_GROUP, "Invalid group specified"},
      {KEST_E_XML_SET, "Attempt to set xml failed"},
      {KEST_E_LOG_WRITE, "Log file write error"},
      {KEST_E_LOG_OPEN, "Log file open error"},
      {KEST_E_LOG_SEEK, "Log file seek error"},
      {KEST_E_LOG_START, "Log file header error"},
      {KEST_E_SYSINFO_EXISTS, "SysInfo already exists"},
      {KEST_E_QUEUE_FULL, "Thread job queue full"},
      {KEST_E_COMMAND_NOT_FOUND, "Linux command not found"},
      {KEST_E_COMMAND_FAILED, "System command failed"},
      {KEST_E_MISSING_CHAR, "String missing char"},
      {KEST_E_EMPTY_VALUE, "Empty value"},
      {KEST_E_ENCRYPTION, "Encryption error"},
      {KEST_E_INVALID_UTF8, "Invalid UTF8 encoding"},
      {KEST_E_SOAP_MEMORY, "memory error"},
      {KEST_E_SERVER_XML, "Server returned invalid XML"},
      {KEST_E_SERVER_FUNCTION, "Server responded to wrong function"},
      {KEST_E_REGISTRATION_XML, "Invalid registration xml"},
      {KEST_E_SOAP_FUNCTION, "Invalid SOAP function"},
      {KEST_E_JOB_FAILED, "KVA thread job failed"},
      {KEST_E_CACHE_ACCESS, "Invalid access to cache file"},
      {KEST_E_CACHE_LOCK, "Cache file lock error"},
      {KEST_E_CACHE_UNLOCK, "Cache file unlock error"},
      {KEST_E_CACHE_OPEN, "Cache file open failure"},
      {KEST_E_CACHE_TRUNCATE, "Cache file truncation error"},
      {KEST_E_CACHE_SEEK, "Cache file seek error"},
      {KEST_E_CACHE_WRITE, "Cache file write failure"},
      {KEST_E_CACHE_READ, "Cache file read failure"},
      {KEST_E_CACHE_XML, "XML corrupt or invalid"},
      {KEST_E_CACHE_LOCATION, "Location information missing"},
      {KEST_E_RECORD_MUTEX, "Mutex creation failed"},
      {KEST_E_CACHE_MUTEX, "Mutex Lock error"},
      {KEST_E_CACHE_TOO_SMALL, "Cache file too small"},
      {KEST_E_CACHE_CORRUPT, "Cache file corrupt"},
      {KEST_E_SERVER_INTERNAL, "Internal use"},
      {KEST_E_SERVER_NO_INFO, "Server errored but did not return info"},
      {KEST_E_SERVER_FAILURE, "SOAP failure"},
      {KEST_E_SERVER_SOAP_DATA, "SOAP invalid soap data"},
      {KEST_E_SERVER_PRODUCT_ID, "SOAP product ID invalid"},
      {KEST_E_SERVER_CUSTOMER_ID, "SOAP customer ID invalid"},
      {KEST_E_SERVER_DATE, "SOAP date invalid"},
      {KEST_E_SERVER_DB, "SOAP DB error"},
      {KEST_E_SERVER_IP, "SOAP cannot get IP address"},
      {KEST_E_SERVER_IDS, "SOAP invalid prodID or custID"},
      {KEST_E_NET_INIT, "SOAP Network initialization failed"},
      {KEST_E_NET_URL, "SOAP Invalid URL specified"},
      {KEST_E_NET_PROXY, "SOAP Proxy can't be resolved"},
      {KEST_E_NET_HOST, "SOAP Host can't be resolved"},
      {KEST_E_NET_CONNECT, "SOAP Couldn't connect to host"},
      {KEST_E_NET_WRITE, "SOAP Network write error"},
      {KEST_E_NET_READ, "SOAP Network read error"},
      {KEST_E_NET_MEMORY, "SOAP Memory error"},
      {KEST_E_NET_TIMEOUT, "SOAP Connection timed out"},
      {KEST_E_NET_EMPTY, "SOAP Empty response from server"},
      {KEST_E_NET_SEND, "SOAP Network send error"},
      {KEST_E_NET_RECV, "SOAP Network receive error"},
      {KEST_E_NET_FILESIZE, "SOAP Network filesize error"},
      {KEST_E_XML_MEMORY, "Memory error"},
      {KEST_E_XML_LOOKUP, "Lookup of tag failed"},
      {KEST_E_XML_READ, "XML file read error"},
      {KEST_E_XML_WRITE, "XML file write error"},
      {KEST_E_XML_CONVERT, "XML type conversion failed"},
      {KEST_E_XML_MUTEX, "Mutex creation failed"},
      {KEST_E_XML_OPEN, "XML file open error"},
      {KEST_E_XML_LOCK, "XML file lock failed"},
      {KEST_E_XML_UNLOCK, "XML file unlock failed"},
      {KEST_E_XML_SEEK, "XML file seek error"},
      {KEST_E_STAMP_MEMORY, "Memory error"},
      {KEST_E_CONTEXT_MUTEX, "Mutex creation failed"},
      {KEST_E_STAMP_INVALID, "Library's stamped values invalid"},
      {KEST_E_JNI_MEMORY, "JNI memory error"},
      {KEST_E_JAVA_MEMORY, "Java or JNI memory error"},
      {KEST_E_JNI_RANGE, "Value out of range"},
      {KEST_E_JNI_ALLOC, "JNI memory error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    char* text = nullptr;
    ASSERT_STATUS(KestGetErrorMsg(row.code, &text), KEST_OK);
    EXPECT_EQ(takeText(text), row.text);
  }
  for (int n = 0; n <= 98; ++n) {
    char* text = nullptr;
    ASSERT_STATUS(KestGetErrorMsg(KEST_E_TRANSFER_FIRST - n, &text), KEST_OK);
    EXPECT_EQ(takeText(text), "SOAP transmission error " + std::to_string(n));
  }
  for (int code : {12345, -4499, -4399, -1, -3071, 1}) {
    char* text = nullptr;
    ASSERT_STATUS(KestGetErrorMsg(code, &text), KEST_OK);
    EXPECT_EQ(takeText(text), "Invalid Error Code") << code;
  }
  EXPECT_STATUS(KestGetErrorMsg(0, nullptr), KEST_E_INVALID_PARAMETER);
}

}  // namespace
}  // namespace vorlan
