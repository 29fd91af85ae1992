// The vorlan tool, run as its own process against work directories the
// library filled (and holds) in this one.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "analytics/kvaP.h"
#include "frame/kestNames.h"
#include "frame/vorlan.h"
#include "runtime/logging.h"
#include "runtime/workFiles.h"
#include "serviceFixture.h"
#include "testUtil.h"
#include "vorlan.h"

namespace vorlan {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Tests the vorlan tool by running it as a separate process against work directories that this
// process's library wrote. ToolTest::fill opens the library with an offline document and reports
// three events, then closes it unless asked to keep it open. runTool spawns the tool with standard
// output and error sent to temporary files, polls until it exits or a time limit passes, and
// returns a ToolRun. Follower keeps `log --follow` running and gathers its output through a pipe,
// while snapshot and sameTime check that read-only commands change no file. TearDown closes a
// library that a test left open, so each test starts closed.
struct ToolRun {
  int exitCode = -1;  // -1: ended by a signal or did not end
  std::string out, err;
};

// Runs the tool with `args` (and the built library's identity) and waits
// at most `limit` for it.
ToolRun runTool(const std::vector<std::string>& args,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
  // Holds the out and err files; they are read before runTool returns, and the directory is
  // removed with them after that.
  TempDir io;
  std::vector<std::string> all = {VORLAN_TOOL, "--library", VORLAN_LIBRARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The char pointers point into `all`, which outlives the spawn.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn: the child allocates nothing before exec, whatever the
  // test's other threads (the library's) hold at the time.
  const std::string out = io.file("out"), err = io.file("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, descriptor 1 and then 2 are opened on the files before exec, so nothing passes
  // through this process.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int spawned =
      posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A spawn failure is reported as exit code -1 with the reason in err.
  if (spawned != 0) return ToolRun{-1, "", "cannot start the tool"};
  ToolRun run;
  int status = 0;
  auto end = std::chrono::steady_clock::now() + limit;
  // Polls without blocking every 5 ms, so a tool that hangs cannot hold the test past `limit`.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      // Killed and then reaped so that no zombie remains; out is left empty and exitCode stays -1.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      run.err = "did not end within the limit";
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A run ended by a signal keeps -1.
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  run.out = readFile(out);
  run.err += readFile(err);
  return run;
}

// `extra` is appended inside the root element, for example "<MaxLogSize>6000</MaxLogSize>".
std::string document(const std::string& dir, const std::string& extra = "") {
  // No analytics service: every record waits in the offline cache.
  return "<vorlan><KVAEnabled>1</KVAEnabled><OfflineMode>1</OfflineMode>"
         "<WorkDir>" +
         dir + "</WorkDir><LogLevel>4</LogLevel>" + extra + "</vorlan>";
}

// The path of this build's file with `suffix` in `dir`, which is the same file the tool looks for
// under --library.
std::string workPath(const std::string& dir, const char* suffix) {
  return workFilePath(dir, VORLAN_BUILT_CUSTOMER_ID, VORLAN_BUILT_PRODUCT_ID,
                      suffix);
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  void TearDown() override {
    // A context is still present when a test stopped between open and close, or kept the library
    // open on purpose.
    if (kvaContext() != nullptr) KestLibClose();
  }

  // Opens the library on the work directory and reports three events,
  // which wait in the offline cache once it has closed (unless `keepOpen`).
  void fill(bool keepOpen = false) {
    ASSERT_STATUS(KestLibOpen(document(dir_.path()).c_str()), KEST_OK);
    // Saved so that the tool's output can be compared with the library's own kvaid.
    kvaid_ = kvaContext()->kvaid;
    ASSERT_STATUS(KVASetPrivacy(0), KEST_OK);
    // AppStart, FeatureStart and Login make the three records that the status and cache tests
    // count; session_ takes the session number used in the cache listing.
    ASSERT_STATUS(KVAAppStart("alice", nullptr, &session_), KEST_OK);
    ASSERT_STATUS(KVAFeatureStart("alice", "Export", nullptr, nullptr),
                  KEST_OK);
    ASSERT_STATUS(KVALogin("bob", nullptr, nullptr), KEST_OK);
    if (!keepOpen) {
      ASSERT_STATUS(KestLibClose(), KEST_OK);
    }
  }

  ToolRun tool(std::vector<std::string> args) {
    // Every run through this helper targets the fixture's directory.
    args.insert(args.begin(), {"--workdir", dir_.path()});
    return runTool(args);
  }

  TempDir dir_;
  std::string kvaid_;
  unsigned int session_ = 0;
};

TEST_F(ToolTest, StatusShowsWhatTheLibraryKeeps) {
  fill();
  ToolRun run = tool({"status"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("kvaid:          " + kvaid_ + "\n"));
  EXPECT_THAT(run.out, HasSubstr("privacy:        off (0)"));
  // Three live records, one for each event that fill reported.
  EXPECT_THAT(run.out, HasSubstr("not wrapped, 3 live records\n"));
  for (const char* suffix : {".log", ".cache", ".sinfo"}) {
    std::string path = workPath(dir_.path(), suffix);
    EXPECT_THAT(
        run.out,
        HasSubstr(path + ": " +
                  std::to_string(std::filesystem::file_size(path)) + " bytes"));
  }
  std::string cacheSize = std::to_string(
      std::filesystem::file_size(workPath(dir_.path(), ".cache")));
  EXPECT_THAT(run.out,
              HasSubstr("cache:          " + cacheSize + " of 4194304"));
  EXPECT_THAT(run.out, Not(HasSubstr("another build")));
  // Offline, nothing went to the service.
  EXPECT_THAT(run.out, HasSubstr("last delivery:  none in the log\n"));
  EXPECT_THAT(run.out, HasSubstr("last failure:   none in the log\n"));
  // With no exchange lines in an offline log, status shows the LogLevel hint; the next test, which
  // logs at LogLevel 3, expects it absent.
  EXPECT_THAT(run.out, HasSubstr("LogLevel 3 or more"));
}

// The parameter document against the service on loopback `port`, with the
// exchange lines in the log.
std::string serviceDocument(const std::string& dir, int port) {
  // Unlike document(), there is no OfflineMode, so the library talks to DaemonIP and DaemonPort.
  return "<vorlan><KVAEnabled>1</KVAEnabled><WorkDir>" + dir +
         "</WorkDir><LogLevel>3</LogLevel><DaemonIP>127.0.0.1</DaemonIP>"
         "<DaemonPort>" +
         std::to_string(port) + "</DaemonPort></vorlan>";
}

TEST_F(ToolTest, StatusShowsTheLastDeliveryAndTheLastFailure) {
  const std::string log = workPath(dir_.path(), ".log");
  // Waits up to waitUntil's default of 30 s for `text` to show in the log.
  auto logHolds = [&](const std::string& text) {
    return test::waitUntil(
        [&] { return readFile(log).find(text) != std::string::npos; });
  };
  // First nobody answers: the location request fails.
  const int dead = test::freePort();
  ASSERT_STATUS(KestLibOpen(serviceDocument(dir_.path(), dead).c_str()),
                KEST_OK);
  ASSERT_TRUE(logHolds("Exchange GetLocation failed"));
  ASSERT_STATUS(KestLibClose(), KEST_OK);
  // Then the service answers the location and takes a login; the feature
  // after it meets a fault and waits in the cache.
  test::TestService service(dir_);
  ASSERT_TRUE(service.ok());
  ASSERT_STATUS(
      KestLibOpen(serviceDocument(dir_.path(), service.port()).c_str()),
      KEST_OK);
  ASSERT_TRUE(logHolds("Exchange GetLocation answered"));
  ASSERT_STATUS(KVALogin("bob", nullptr, nullptr), KEST_OK);
  ASSERT_TRUE(logHolds("Exchange RecordLogIn delivered"));
  ASSERT_TRUE(service.control(R"({"mode": "fault"})"));
  ASSERT_STATUS(KVAFeatureStart("bob", "Export", nullptr, nullptr), KEST_OK);
  ASSERT_TRUE(logHolds("Exchange RecordFeatureStart kept in the cache"));
  ASSERT_STATUS(KestLibClose(), KEST_OK);

  ToolRun run = tool({"status"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // A UTC timestamp such as 2031-05-04 12:00:00 UTC; the URL's dots are escaped for the regex.
  const std::string when = "20[0-9]{2}-[0-9]{2}-[0-9]{2} [0-9:]{8} UTC";
  const std::string url =
      "http://127\\.0\\.0\\.1:" + std::to_string(service.port());
  EXPECT_TRUE(std::regex_search(
      run.out, std::regex("\nlast delivery:  " + when + " RecordLogIn to " +
                          url + "[^\n]*\n")))
      << run.out;
  EXPECT_TRUE(std::regex_search(
      run.out,
      std::regex("\nlast failure:   " + when + " RecordFeatureStart to " + url +
                 "[^\n]*\n +kept in the cache \\([^\n]*\\), sent again "
                 "later: HTTP 500\n")))
      << run.out;
  // The older GetLocation failure on the dead port is not shown, because only the newest failure
  // is reported.
  EXPECT_THAT(run.out, Not(HasSubstr(":" + std::to_string(dead))));
  EXPECT_THAT(run.out, Not(HasSubstr("LogLevel 3")));

  // Against a service that is no more, the failure is the newest line.
  ASSERT_STATUS(KestLibOpen(serviceDocument(dir_.path(), dead).c_str()),
                KEST_OK);
  // A location request runs 15 times and is dropped: once they are in the
  // log no exchange is under way, and none is cut short by the close.
  ASSERT_TRUE(test::waitUntil([&] {
    // Counts the failures after the last "RecordFeatureStart kept" line, so earlier failures on
    // the same port do not count; if that line is missing, find starts at npos and counts none, so
    // the wait goes on.
    const std::string text = readFile(log);
    std::size_t runs = 0;
    for (std::size_t at =
             text.find("Exchange GetLocation failed",
                       text.rfind("Exchange RecordFeatureStart kept"));
         at != std::string::npos;
         at = text.find("Exchange GetLocation failed", at + 1))
      ++runs;
    return runs >= 15;
  }));
  ASSERT_STATUS(KestLibClose(), KEST_OK);
  // The newest line is now the dead port's failure, while the last delivery is still the
  // RecordLogIn from the earlier service.
  run = tool({"status"});
  EXPECT_TRUE(std::regex_search(
      run.out, std::regex("\nlast failure:   " + when +
                          " GetLocation to "
                          "http://127\\.0\\.0\\.1:" +
                          std::to_string(dead) +
                          "[^\n]*\n +failed \\([^\n]*\\), asked "
                          "again: [^\n]*onnect[^\n]*\n")))
      << run.out;
  EXPECT_TRUE(std::regex_search(
      run.out,
      std::regex("\nlast delivery:  " + when + " RecordLogIn to " + url)))
      << run.out;
}

TEST_F(ToolTest, CacheListsEveryLiveRecord) {
  fill();
  ToolRun run = tool({"cache"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::string session = std::to_string(session_);
  // One line per record: name, an id made of the session and a number, a UTC time and a number.
  EXPECT_TRUE(std::regex_search(
      run.out, std::regex("\nRecordFeatureStart +" + session +
                          "_[0-9]+ +20[0-9-]+ [0-9:]+ UTC +[0-9]+\n")))
      << run.out;
  EXPECT_THAT(run.out, HasSubstr("\nRecordLogIn "));
  // The header and one line per record.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 4) << run.out;

  ToolRun xml = tool({"cache", "--xml"});
  ASSERT_EQ(xml.exitCode, 0) << xml.err;
  std::size_t records = 0;
  // ++at moves past each match, so every record element is counted once.
  for (std::size_t at = 0;
       (at = xml.out.find("<vorlanserver type=", at)) != std::string::npos;
       ++at)
    ++records;
  EXPECT_EQ(records, 3u) << xml.out;
  EXPECT_THAT(xml.out, HasSubstr("<username>bob</username>"));
}

// The tool prints the sinfo file as readable XML holding the kvaid and the privacy value of 0 that
// fill stored.
TEST_F(ToolTest, SinfoPrintsTheDecipheredDocument) {
  fill();
  ToolRun run = tool({"sinfo"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("<KVASysInfo>"));
  EXPECT_THAT(run.out, HasSubstr("<kvaid>" + kvaid_ + "</kvaid>"));
  EXPECT_THAT(run.out, HasSubstr("<systemprivacy>0</systemprivacy>"));
}

TEST_F(ToolTest, LogShowsRecordsFilteredByLevel) {
  fill();
  ToolRun all = tool({"log", "--lines", "all"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  // Output starts with the log's start record, whose year begins with 20; function-entry records
  // show up as level 16.
  EXPECT_EQ(all.out.rfind("start    20", 0), 0u) << all.out;
  EXPECT_THAT(all.out, HasSubstr("\nend      20"));
  EXPECT_THAT(all.out, HasSubstr("\nlevel 16 pid "));  // function entries

  // With --level 2, every message the tool prints has bit 0 or bit 1 set: level 16 & 3 is 0, so it
  // is left out, while levels 1 and 2 pass.
  ToolRun errors = tool({"log", "--lines", "all", "--level", "2"});
  ASSERT_EQ(errors.exitCode, 0) << errors.err;
  std::smatch level;
  std::string text = errors.out;
  int messages = 0;
  for (std::regex re("(^|\n)level ([0-9]+) ");
       std::regex_search(text, level, re); text = level.suffix()) {
    ++messages;
    EXPECT_NE(std::stoi(level[2]) & 3, 0) << level[0];
  }
  EXPECT_LT(messages, std::count(all.out.begin(), all.out.end(), '\n'));
  // The start record is printed whatever the filter, and an out-of-range level such as 9 is a
  // usage error with exit 2.
  EXPECT_THAT(errors.out, HasSubstr("start    20"));
  EXPECT_EQ(tool({"log", "--level", "9"}).exitCode, 2);
}

// A message record of the log's format, of `level`.
std::string logMessage(int level, const std::string& text) {
  return "<logmessage type=\"VORLAN\" gress=\"none\" loglevel=" +
         std::to_string(level) + " thid=1, pid=2>" + text +
         " toolTest: 1</logmessage>\n";
}

// The numbers of the "message N" lines in `out`, and whether every line is
// one of them.
std::vector<int> messageNumbers(const std::string& out, bool* onlyThose) {
  std::vector<int> numbers;
  *onlyThose = true;
  std::istringstream in(out);
  std::smatch m;
  const std::regex message("VORLAN: message ([0-9]+)");
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, message))
      numbers.push_back(std::stoi(m[1]));
    else
      *onlyThose = false;
  }
  return numbers;
}

TEST_F(ToolTest, LogPrintsTheLastRecordsOfABigLog) {
  // 200 MiB that are mostly a hole, then 120 records, the next to last
  // with a line break in its text. Read whole, the hole alone would print
  // 800 MB of "\x00".
  const std::string log = workPath(dir_.path(), ".log");
  writeFile(log, "<logstart>1797187621159202: 4.0.0.29</logstart>\n");
  // Extending the file to 200 << 20 bytes leaves a sparse hole after the start record, and the
  // records are appended after it.
  ASSERT_EQ(truncate(log.c_str(), 200 << 20), 0);
  {
    std::ofstream out(log, std::ios::app | std::ios::binary);
    // i % 3 == 0 gives level 1 for messages 0, 3, ..., 117; every other message is level 4.
    for (int i = 0; i < 120; ++i)
      out << logMessage(i % 3 == 0 ? 1 : 4,
                        "message " + std::to_string(i) +
                            (i == 118 ? "\nits second line" : ""));
  }
  struct Case {
    std::vector<std::string> args;
    int first, last, step;  // the message numbers expected
  };
  const Case cases[] = {
      {{"log"}, 70, 119, 1},  // 50 unless told
      {{"log", "--lines", "3"}, 117, 119, 1},
      {{"log", "--lines", "4", "--level", "1"}, 108, 117, 3},
      {{"log", "--level", "1", "--lines", "1"}, 117, 117, 3},
      {{"log", "--lines", "0"}, 0, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ToolRun run = tool(c.args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<int> expected;
    for (int i = c.first; i <= c.last; i += c.step) expected.push_back(i);
    bool onlyThose = false;
    EXPECT_EQ(messageNumbers(run.out, &onlyThose), expected);
    EXPECT_TRUE(onlyThose) << run.out.substr(0, 2000);
  }
  // The line break inside message 118 is printed as the two characters backslash and n, which
  // keeps the record on one line.
  EXPECT_THAT(tool({"log", "--lines", "2"}).out,
              HasSubstr("message 118\\nits second line toolTest: 1\n"));
}

// `vorlan log --follow` on a work directory, in a process of its own,
// its output gathered as it comes; ended when it goes out of scope.
class Follower {
 public:
  explicit Follower(const std::string& dir) {
    int toParent[2];
    if (pipe(toParent) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The tool's standard output goes into the pipe, and its standard error stays with the
      // test's.
      dup2(toParent[1], 1);
      execl(VORLAN_TOOL, VORLAN_TOOL, "--library", VORLAN_LIBRARY, "--workdir",
            dir.c_str(), "log", "--follow", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent keeps only the read end.
    close(toParent[1]);
    out_ = toParent[0];
  }
  ~Follower() {
    if (pid_ > 0) {
      // SIGCONT comes first, because a follower stopped by SIGSTOP would not act on SIGTERM until
      // it is continued.
      kill(pid_, SIGCONT);
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  bool started() const { return pid_ > 0 && out_ >= 0; }
  pid_t pid() const { return pid_; }
  const std::string& seen() const { return seen_; }

  // Whether `needle` shows in the output within 20 s.
  bool saw(const std::string& needle) {
    return test::waitUntil(
        [&] {
          pollfd p{out_, POLLIN, 0};
          if (poll(&p, 1, 10) > 0) {
            char buffer[4096];
            ssize_t n = read(out_, buffer, sizeof buffer);
            if (n > 0) seen_.append(buffer, static_cast<std::size_t>(n));
          }
          return seen_.find(needle) != std::string::npos;
        },
        std::chrono::seconds(20));
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string seen_;
};

TEST_F(ToolTest, LogFollowPrintsRecordsAsTheyAreWritten) {
  ASSERT_STATUS(
      KestLibOpen(
          document(dir_.path(), "<MaxLogSize>6000</MaxLogSize>").c_str()),
      KEST_OK);
  Follower follower(dir_.path());
  ASSERT_TRUE(follower.started());
  const std::string& seen = follower.seen();
  writeLog(kLogInfo, frameLog(), "written while followed %s: %d", "toolTest",
           __LINE__);
  EXPECT_TRUE(follower.saw("written while followed")) << seen;
  // Past MaxLogSize the log is rotated: emptied in place and begun again,
  // soon longer than it was. The records after it show all the same.
  for (int i = 0; i < 200; ++i)
    writeLog(kLogInfo, frameLog(), "filling the log %d %s: %d", i, "toolTest",
             __LINE__);
  // Waits until the log thread has written every queued record.
  ASSERT_TRUE(
      test::waitUntil([] { return pendingLogRecords(frameLog()) == 0; }));
  writeLog(kLogInfo, frameLog(), "written after the rotation %s: %d",
           "toolTest", __LINE__);
  EXPECT_TRUE(follower.saw("written after the rotation")) << seen;
  // The follower marks the rotation with a "rotated" line.
  EXPECT_THAT(seen, HasSubstr("\nrotated  ")) << seen;
  EXPECT_THAT(seen, HasSubstr("filling the log 199 ")) << seen;
  ASSERT_STATUS(KestLibClose(), KEST_OK);
  // Closing the library writes the end record, which the follower also prints.
  EXPECT_TRUE(follower.saw("\nend      ")) << seen;
}

TEST_F(ToolTest, OutputThatWaitsHoldsNoWriterUp) {
  // Enough records that their text overfills a small pipe and the tool's
  // own output buffer.
  ASSERT_STATUS(KestLibOpen(document(dir_.path()).c_str()), KEST_OK);
  for (int i = 0; i < 20; ++i)
    ASSERT_STATUS(KVAFeatureStart("alice", "Export", nullptr, nullptr),
                  KEST_OK);
  ASSERT_STATUS(KestLibClose(), KEST_OK);

  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  // Shrinks the pipe to 4096 bytes on Linux, so a small output fills it.
  ASSERT_GT(fcntl(pipeEnds[1], F_SETPIPE_SZ, 4096), 0);
  std::vector<std::string> all = {VORLAN_TOOL, "--library", VORLAN_LIBRARY,
                                  "--workdir", dir_.path(), "cache",
                                  "--xml"};
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, the write end becomes standard output and the read end is closed.
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ),
            0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end, so the drain loop below sees end of file once the tool exits.
  close(pipeEnds[1]);
  // Nobody reads the pipe yet: once it is full, the tool waits on it.
  EXPECT_TRUE(test::waitUntil([&] {
    int queued = 0;
    return ioctl(pipeEnds[0], FIONREAD, &queued) == 0 && queued >= 4096;
  }));
  // Extra time so the tool is surely waiting in that write.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // Meanwhile the library's writers take the cache file as they always do.
  PoolPtr pool;
  apr_file_t* file = nullptr;
  ASSERT_EQ(openWorkFile(workPath(dir_.path(), ".cache"), false, &pool, &file,
                         nullptr),
            APR_SUCCESS);
  // The cache lock must be won within 2 s while the tool is blocked, which shows the tool does not
  // hold it while its output waits.
  EXPECT_EQ(lockFileWithin(file, 2 * APR_USEC_PER_SEC), APR_SUCCESS);
  unlockFile(file);
  // Releases the pool that the file was opened in.
  pool.reset();

  std::string out;
  char buffer[4096];
  // Reading lets the tool finish, and read returns 0 once it has closed its output.
  for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::size_t records = 0;
  for (std::size_t at = 0;
       (at = out.find("<vorlanserver type=", at)) != std::string::npos; ++at)
    ++records;
  // At least the 20 FeatureStart records must come out whole.
  EXPECT_GE(records, 20u);
}

TEST_F(ToolTest, LogFollowMissesNoRecordWrittenJustBeforeARotation) {
  ASSERT_STATUS(
      KestLibOpen(
          document(dir_.path(), "<MaxLogSize>6000</MaxLogSize>").c_str()),
      KEST_OK);
  const std::string log = workPath(dir_.path(), ".log");
  Follower follower(dir_.path());
  ASSERT_TRUE(follower.started());
  const std::string& seen = follower.seen();
  writeLog(kLogInfo, frameLog(), "seen before the pause %s: %d", "toolTest",
           __LINE__);
  ASSERT_TRUE(follower.saw("seen before the pause")) << seen;
  // The tool is stopped between two of its reads (not while it holds the
  // log's lock, which the log thread would wait for).
  bool stopped = false;
  // Up to 10 tries. If the log thread cannot write within 1 s, the stopped tool holds the log's
  // lock, so it is continued for 30 ms and stopped again.
  for (int attempt = 0; attempt < 10 && !stopped; ++attempt) {
    kill(follower.pid(), SIGSTOP);
    writeLog(kLogInfo, frameLog(), "while stopped %d %s: %d", attempt,
             "toolTest", __LINE__);
    stopped = test::waitUntil([] { return pendingLogRecords(frameLog()) == 0; },
                              std::chrono::seconds(1));
    if (!stopped) {
      kill(follower.pid(), SIGCONT);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }
  ASSERT_TRUE(stopped);
  // Records up to the log's maximum size, then one more, before which the
  // log is rotated: those records are in the copy alone.
  int written = 0;
  // Each record is waited for before the size is checked, so the loop stops at the first size of
  // 6000 bytes or more.
  while (std::filesystem::file_size(log) < 6000) {
    writeLog(kLogInfo, frameLog(), "between the reads %d %s: %d", written++,
             "toolTest", __LINE__);
    ASSERT_TRUE(
        test::waitUntil([] { return pendingLogRecords(frameLog()) == 0; }));
  }
  writeLog(kLogInfo, frameLog(), "after the rotation %s: %d", "toolTest",
           __LINE__);
  ASSERT_TRUE(
      test::waitUntil([] { return pendingLogRecords(frameLog()) == 0; }));
  // Below 6000 bytes after the last record means the log was rotated once and begun again.
  ASSERT_LT(std::filesystem::file_size(log), 6000u);  // rotated once
  kill(follower.pid(), SIGCONT);
  EXPECT_TRUE(follower.saw("after the rotation")) << seen;
  // Every record written while the tool was stopped must still reach the follower after it
  // resumes.
  for (int i = 0; i < written; ++i)
    EXPECT_THAT(seen, HasSubstr("between the reads " + std::to_string(i) + " "))
        << i;
  EXPECT_THAT(seen, HasSubstr("\nrotated  "));
}

// Everything about a file that a reader could change.
struct FileState {
  std::string content;
  struct stat st;
};

// The files of `dir`. With `ageAccess`, each file's access time is first
// put before its modification time, where a read would move it on (as
// relatime does): a reader that touches it then shows.
std::map<std::string, FileState> snapshot(const std::string& dir,
                                          bool ageAccess) {
  std::map<std::string, FileState> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    FileState& state = files[entry.path().filename()];
    // lstat describes a link itself and does not follow it.
    lstat(entry.path().c_str(), &state.st);
    state.content = readFile(entry.path());
    if (ageAccess) {
      // The access time is set to 100 s before the modification time, and UTIME_OMIT leaves the
      // modification time as it is.
      timespec times[2] = {state.st.st_mtim, {0, UTIME_OMIT}};
      times[0].tv_sec -= 100;
      utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
      // Read again, because the utimensat call above also moved the change time.
      lstat(entry.path().c_str(), &state.st);
    }
  }
  return files;
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

TEST_F(ToolTest, ReadOnlyCommandsLeaveEveryFileAsItWas) {
  fill();
  std::map<std::string, FileState> before = snapshot(dir_.path(), true);
  // The .log, .cache and .sinfo files that fill left.
  ASSERT_EQ(before.size(), 3u);
  struct stat dirBefore;
  ASSERT_EQ(stat(dir_.path().c_str(), &dirBefore), 0);
  const std::vector<std::vector<std::string>> commands = {
      {"status"},         {"sinfo"}, {"cache"},
      {"cache", "--xml"}, {"log"},   {"log", "--level", "1"},
      {"privacy", "show"}};
  for (const auto& command : commands) {
    ToolRun run = tool(command);
    EXPECT_EQ(run.exitCode, 0) << command[0] << ": " << run.err;
  }
  // Not aged this time, so the check itself changes nothing.
  std::map<std::string, FileState> after = snapshot(dir_.path(), false);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [name, was] : before) {
    const FileState& now = after[name];
    EXPECT_EQ(now.content, was.content) << name;
    EXPECT_TRUE(sameTime(now.st.st_mtim, was.st.st_mtim)) << name;
    EXPECT_TRUE(sameTime(now.st.st_ctim, was.st.st_ctim)) << name;
    // An aged access time that moved means one of the commands read the file.
    EXPECT_TRUE(sameTime(now.st.st_atim, was.st.st_atim)) << name;
    EXPECT_EQ(now.st.st_mode, was.st.st_mode) << name;
  }
  struct stat dirAfter;
  ASSERT_EQ(stat(dir_.path().c_str(), &dirAfter), 0);
  // An unchanged directory time means no entry was created, removed or renamed.
  EXPECT_TRUE(sameTime(dirAfter.st_mtim, dirBefore.st_mtim));

  // Nothing missing is made: not the files, not the directory.
  TempDir empty;
  std::string absent = empty.file("absent");
  for (const std::string& dir : {empty.path(), absent}) {
    for (const auto& command : commands) {
      std::vector<std::string> args = {"--workdir", dir};
      args.insert(args.end(), command.begin(), command.end());
      // Only checks that each run ended by itself within the limit; the exit code may show an
      // error.
      EXPECT_NE(runTool(args).exitCode, -1) << command[0];
    }
  }
  // The empty directory stays empty, so "absent" was not created inside it either.
  EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
}

TEST_F(ToolTest, PrivacyIsStoredAsTheLibraryStoresIt) {
  fill(/*keepOpen=*/true);
  ToolRun on = tool({"privacy", "on"});
  ASSERT_EQ(on.exitCode, 0) << on.err;
  // The open library takes another process's choice up.
  EXPECT_TRUE(test::waitUntil([] { return KVAGetPrivacy() == 1; }));
  EXPECT_STATUS(KVALogin("carol", nullptr, nullptr), KEST_E_PRIVACY);
  EXPECT_THAT(tool({"privacy", "show"}).out, HasSubstr("privacy: on (1)"));

  // The choice is written under the store's file lock: while another
  // process holds it, the tool waits.
  std::string sinfo = workPath(dir_.path(), ".sinfo");
  auto holder = std::make_unique<test::LockHolder>(VORLAN_STORE_LOCKER, sinfo);
  // Waiting for "locked" makes sure the lock is held before the tool starts.
  ASSERT_EQ(holder->nextLine(), "locked");
  std::future<ToolRun> off = std::async(std::launch::async, [&] {
    return tool({"privacy", "off"});
  });
  // Still running after 500 ms means the tool is waiting for the lock.
  EXPECT_EQ(off.wait_for(std::chrono::milliseconds(500)),
            std::future_status::timeout);
  // true only when the helper has unlocked and exited with 0.
  EXPECT_TRUE(holder->release());
  ToolRun offRun = off.get();
  ASSERT_EQ(offRun.exitCode, 0) << offRun.err;
  EXPECT_TRUE(test::waitUntil([] { return KVAGetPrivacy() == 0; }));
  EXPECT_STATUS(KVALogin("carol", nullptr, nullptr), KEST_OK);
  ASSERT_STATUS(KestLibClose(), KEST_OK);
  // The library opens with the stored choice and its own kvaid.
  ASSERT_STATUS(KestLibOpen(document(dir_.path()).c_str()), KEST_OK);
  // On reopening, the stored choice is 0 and the kvaid is unchanged, so the tool's write kept the
  // kvaid.
  EXPECT_EQ(KVAGetPrivacy(), 0);
  EXPECT_EQ(kvaContext()->kvaid, kvaid_);
}

// With no choice stored, the tool says which default of the build applies.
TEST_F(ToolTest, PrivacyNotChosenNamesTheBuildsDefault) {
  ASSERT_STATUS(KestLibOpen(document(dir_.path()).c_str()), KEST_OK);
  ASSERT_STATUS(KestLibClose(), KEST_OK);
  ToolRun show = tool({"privacy", "show"});
  ASSERT_EQ(show.exitCode, 0) << show.err;
  // The flag value 2 in VORLAN_BUILT_FLAGS decides which of the two wordings is expected.
  EXPECT_THAT(show.out,
              HasSubstr(std::string("privacy: not chosen (2): the build's "
                                    "default applies, ") +
                        ((VORLAN_BUILT_FLAGS & 2) != 0 ? "nothing is reported"
                                                       : "reporting allowed")));
}

TEST_F(ToolTest, WorksOnADirectoryAnotherProcessIsUsing) {
  fill(/*keepOpen=*/true);
  std::atomic<bool> stop{false};
  // Reports an event about once a millisecond while 5 rounds of three commands run. Its results
  // are not checked, and only the tool's exit code of 0 is.
  std::thread reporter([&] {
    while (!stop.load()) {
      KVAFeatureStart("alice", "Busy", nullptr, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int round = 0; round < 5; ++round) {
    for (std::vector<std::string> command :
         {std::vector<std::string>{"status"}, std::vector<std::string>{"cache"},
          std::vector<std::string>{"log"}}) {
      ToolRun run = tool(command);
      EXPECT_EQ(run.exitCode, 0) << command[0] << ": " << run.err;
    }
  }
  // The loop is told to stop before the thread is joined.
  stop.store(true);
  reporter.join();
}

struct Damage {
  const char* name;
  const char* suffix;
  std::string content;  // empty: a link to another file instead
  std::vector<std::string> command;
  const char* message;
};

TEST_F(ToolTest, DamagedFilesGiveAMessageAndAFailure) {
  const std::string kHeader = std::string("0\x05\0\0\0", 5);
  const Damage cases[] = {
      {"sinfo not enciphered",
       ".sinfo",
       "<KVASysInfo/>",
       {"sinfo"},
       "cannot be read: KEST_E_"},
      {"sinfo planted as a link",
       ".sinfo",
       "",
       {"status"},
       "not a regular file"},
      {"sinfo planted as a link, printed",
       ".sinfo",
       "",
       {"sinfo"},
       "not a regular file"},
      {"cache larger than its bound",
       ".cache",
       kHeader + std::string((4 << 20) + 100, '0'),
       {"cache"},
       "is damaged"},
      {"cache record of neither kind",
       ".cache",
       std::string("0\x0e\0\0\0\x05\0\0\0xxxxx", 14),
       {"status"},
       "is damaged"},
      {"cache write offset inside a record",
       ".cache",
       std::string("0\x07\0\0\0\x02\0\0\0<a", 11),
       {"cache"},
       "is damaged"},
  };
  // Each case gets a fresh directory holding only the damaged file.
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    std::string path = workFilePath(dir.path(), VORLAN_BUILT_CUSTOMER_ID,
                                    VORLAN_BUILT_PRODUCT_ID, d.suffix);
    std::string target = dir.file("elsewhere");
    if (d.content.empty()) {
      writeFile(target, "not to be read");
      // The build's file name is made a symbolic link to `target`.
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    } else {
      writeFile(path, d.content);
    }
    std::vector<std::string> args = {"--workdir", dir.path()};
    args.insert(args.end(), d.command.begin(), d.command.end());
    ToolRun run = runTool(args);
    // Damaged or unusable files give exit 1, while usage errors give 2. The message may appear on
    // either stream.
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_THAT(run.out + run.err, HasSubstr(d.message));
    if (d.content.empty()) {
      // The link's target must not be written.
      EXPECT_EQ(readFile(target), "not to be read");
    }
  }

  // A FIFO planted as the log neither stalls nor is read.
  std::string log = workPath(dir_.path(), ".log");
  // Opening a FIFO to read would block with no writer; the 20 s limit keeps a stall short.
  ASSERT_EQ(mkfifo(log.c_str(), 0666), 0);
  ToolRun run =
      runTool({"--workdir", dir_.path(), "log"}, std::chrono::seconds(20));
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("not a regular file"));
}

TEST_F(ToolTest, FilesOfAnotherBuildAreNamed) {
  // Files with the stem of other build numbers are the only ones the hint may name, so notes.log
  // must not appear.
  const std::string other = fileStem(77, 4242);
  ASSERT_NE(other, fileStem(VORLAN_BUILT_CUSTOMER_ID, VORLAN_BUILT_PRODUCT_ID));
  writeFile(dir_.file(other + ".log"), "<logstart>1: 4.0.0.29</logstart>\n");
  writeFile(dir_.file(other + ".sinfo"), "x");
  writeFile(dir_.file("notes.log"), "not the library's");
  const std::string hint = "files of another build: " + other +
                           ".*; name its library with --library FILE";
  ToolRun status = tool({"status"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr(hint));
  EXPECT_THAT(status.out, Not(HasSubstr("notes")));
  // Without this build's own files, each command fails with exit 1 and names the other build.
  for (const char* command : {"log", "sinfo", "cache"}) {
    ToolRun run = tool({command});
    EXPECT_EQ(run.exitCode, 1) << command;
    EXPECT_THAT(run.err, HasSubstr("does not exist")) << command;
    EXPECT_THAT(run.err, HasSubstr(hint)) << command;
  }
  // Once the build's own files are there, only status names the others.
  fill();
  EXPECT_THAT(tool({"status"}).out, HasSubstr(hint));
  for (const char* command : {"log", "sinfo", "cache"}) {
    ToolRun run = tool({command});
    EXPECT_EQ(run.exitCode, 0) << command << run.err;
    EXPECT_THAT(run.out + run.err, Not(HasSubstr("another build"))) << command;
  }
}

TEST_F(ToolTest, AnEmptyCacheFileIsNoDamage) {
  // The library makes the file before it takes the file's lock and writes
  // the header, and its open takes an empty file for a new one: a reader
  // may find it so without anything being wrong.
  writeFile(workPath(dir_.path(), ".cache"), "");
  ToolRun status = tool({"status"});
  EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
  // An empty cache file is counted as zero records and not reported as damaged.
  EXPECT_THAT(status.out, HasSubstr("not wrapped, 0 live records\n"));
  EXPECT_THAT(status.out, Not(HasSubstr("damaged")));
  ToolRun cache = tool({"cache"});
  EXPECT_EQ(cache.exitCode, 0) << cache.err;
}

TEST_F(ToolTest, PlantedControlCharactersReachNoTerminal) {
  // Anyone may write these names in the shared directory: an escape
  // sequence in them must come out as text, not act on the terminal.
  // Bidirectional overrides, isolates and marks would reorder the text
  // that follows them.
  const std::vector<std::string> kBidi = {"\u202e", "\u202a", "\u2066",
                                          "\u2069", "\u200f", "\u061c"};
  std::string bidi;
  for (const std::string& b : kBidi) bidi += b;
  const std::string kEscape =
      "\x1b]0;owned\x07\x1b[2J\xc2\x9b"
      "31m" +
      bidi + "gnp.exe";
  // The log holds one record and one stray line, both carrying the escape text.
  writeFile(workPath(dir_.path(), ".log"),
            "<logmessage type=\"m\" gress=\"in\" loglevel=2 thid=1, pid=2>" +
                kEscape + "</logmessage>\n" + kEscape + "\n");
  // A file whose name starts with the log's name and carries the escape text, so that file names
  // are checked too.
  writeFile(workPath(dir_.path(), ".log") + "_1" + kEscape, "copy");
  std::string record = "<a>" + kEscape + "</a>";
  std::string cache = std::string("0\0\0\0\0", 5);
  // The record's size goes into one byte followed by three zero bytes, so the record and the whole
  // file must stay under 256 bytes.
  cache += std::string(1, static_cast<char>(record.size())) +
           std::string(3, '\0') + record;
  // Byte 1 of the header takes the total size of the built file.
  cache[1] = static_cast<char>(cache.size());
  writeFile(workPath(dir_.path(), ".cache"), cache);
  for (std::vector<std::string> command :
       {std::vector<std::string>{"log"}, std::vector<std::string>{"status"},
        std::vector<std::string>{"cache", "--xml"},
        std::vector<std::string>{"cache"}}) {
    ToolRun run = tool(command);
    SCOPED_TRACE(command[0] + (command.size() > 1 ? " " + command[1] : ""));
    EXPECT_NE(run.exitCode, -1);
    std::string all = run.out + run.err;
    // No ESC, BEL or 0x9b byte may reach either stream.
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](char c) {
                              return c == '\x1b' || c == '\x07' || c == '\x9b';
                            }),
              0);
    for (const std::string& b : kBidi)
      EXPECT_EQ(all.find(b), std::string::npos) << run.out;
    // Apart from the plain cache listing, the escape text must appear spelled out as backslash
    // sequences.
    if (command[0] != "cache" || command.size() > 1) {
      EXPECT_THAT(run.out, HasSubstr("\\x1b]0;owned\\x07\\x1b[2J"));
      EXPECT_THAT(
          run.out,
          HasSubstr("\\u202e\\u202a\\u2066\\u2069\\u200f\\u061cgnp.exe"));
    }
  }
}

// Each command's --help exits 0 and starts with "usage: vorlan " followed by the command; an
// unknown command, no command and "privacy maybe" exit 2.
TEST(ToolCommandLine, HelpForEveryCommand) {
  for (const char* command : {"status", "sinfo", "cache", "log", "privacy"}) {
    ToolRun run = runTool({command, "--help"});
    EXPECT_EQ(run.exitCode, 0) << command;
    EXPECT_EQ(run.out.rfind(std::string("usage: vorlan ") + command, 0), 0u)
        << run.out;
  }
  ToolRun help = runTool({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.out, HasSubstr("privacy on|off|show"));
  EXPECT_EQ(runTool({"frobnicate"}).exitCode, 2);
  EXPECT_EQ(runTool({}).exitCode, 2);
  EXPECT_EQ(runTool({"privacy", "maybe"}).exitCode, 2);
}

TEST(ToolCommandLine, MisuseGivesAMessageAndAFailure) {
  TempDir dir;
  const std::string absent = dir.file("absent"), file = dir.file("file");
  writeFile(file, "not a directory");
  // Exit 2 marks a usage error and also prints the usage text, while exit 1 marks a directory
  // problem.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"--workdri", dir.path(), "status"},
       2,
       "vorlan: unknown option --workdri\n"},
      {{"status", "--verbose"}, 2, "vorlan: unknown option --verbose\n"},
      {{"-x", "log"}, 2, "vorlan: unknown option -x\n"},
      {{"--workdir", dir.path(), "log", "--lines", "many"},
       2,
       "--lines takes a number or all"},
      {{"--workdir", dir.path(), "log", "--lines", "-3"},
       2,
       "--lines takes a number or all"},
      {{"--workdir", dir.path(), "log", "--lines"}, 2, "--lines needs a value"},
  };
  for (const char* command : {"status", "sinfo", "cache", "log"}) {
    cases.push_back({{"--workdir", absent, command},
                     1,
                     "vorlan: " + absent + ": no such directory\n"});
    cases.push_back({{"--workdir", file, command},
                     1,
                     "vorlan: " + file + ": is not a directory\n"});
  }
  cases.push_back({{"--workdir", absent, "privacy", "show"},
                   1,
                   "vorlan: " + absent + ": no such directory\n"});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ToolRun run = runTool(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message));
    if (c.exitCode == 2) {
      EXPECT_THAT(run.err, HasSubstr("usage: vorlan"));
    }
  }
  // None of the runs may create the absent directory.
  EXPECT_FALSE(std::filesystem::exists(absent));
}

}  // namespace
}  // namespace vorlan
