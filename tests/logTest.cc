// The log's levels, the exact form of its records, module names, null
// contexts and failed opens.
#include <apr_errno.h>
#include <apr_time.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "logTestUtil.h"
#include "testUtil.h"

namespace vorlan::logtest {
namespace {

// Levels 1 to 3 each add one more bit to the mask (1, 3, 7), any level of 4 or more gives all six
// low bits (63), and 0 or below gives no mask at all; the failure message names the level of a row
// that goes wrong.
TEST(LogLevelTest, MaskForEachLevelSetting) {
  const struct {
    int logLevel;
    int mask;
  } cases[] = {{-5, 0}, {0, 0},  {1, 1},  {2, 3},
               {3, 7},  {4, 63}, {5, 63}, {6, 63}};
  for (const auto& c : cases) {
    EXPECT_EQ(logMaskForLevel(c.logLevel), c.mask) << "LogLevel " << c.logLevel;
  }
}

// LogLevel 0 or below still counts as a successful open, but it yields a null context and never
// creates the file. The context starts out pointing at a dummy so that the test proves openLog
// really clears it.
TEST(LogLevelTest, BelowOneOpensNoLog) {
  LogDir dir;
  ASSERT_TRUE(dir.ok());
  for (int logLevel : {0, -1}) {
    SCOPED_TRACE(logLevel);
    std::string path = dir.file("level" + std::to_string(logLevel) + ".log");
    LogContext dummy;
    LogContext* ctx = &dummy;
    EXPECT_EQ(openLog(&ctx, 1000, 8, logLevel, path.c_str()), 0);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// Which of a fixed set of message levels each LogLevel setting writes.
struct LevelCase {
  int logLevel;
  std::vector<int> written;
};

class LogLevelFilterTest : public testing::TestWithParam<LevelCase> {};

TEST_P(LogLevelFilterTest, WritesLevelsSharingABitWithTheMask) {
  // Besides single bits, the list holds combined levels (33, 34, 9, 48), so a message is written
  // when any of its bits is in the mask. With LogLevel 1 (mask 1), 33 = 32|1 and 9 = 8|1 pass
  // while 48 = 32|16 does not.
  const std::vector<int> levels = {1, 2, 4, 8, 16, 32, 33, 34, 9, 48};
  LogDir dir;
  ASSERT_TRUE(dir.ok());
  std::string path = dir.file("levels.log");
  LogContext* ctx = nullptr;
  ASSERT_EQ(openLog(&ctx, 0, 32, GetParam().logLevel, path.c_str()), 0);
  LogPtr log(ctx);
  for (int level : levels) EXPECT_EQ(writeLog(level, ctx, "at %d", level), 0);
  // Records still queued at close are dropped (see the close test of the log thread), so the test
  // waits for the queue to empty before the reset closes the log and appends its end record.
  ASSERT_TRUE(waitWritten(ctx));
  log.reset();

  std::vector<int> written;
  for (const Record& r : parseLog(readFile(path))) {
    // The start and end records are skipped; each message must carry its own level in its text, so
    // a record written under the wrong level shows up.
    if (r.kind != Record::kMessage) continue;
    EXPECT_EQ(r.text, "at " + std::to_string(r.level));
    written.push_back(r.level);
  }
  EXPECT_EQ(written, GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LogLevelFilterTest,
    testing::Values(LevelCase{1, {1, 33, 9}}, LevelCase{2, {1, 2, 33, 34, 9}},
                    LevelCase{3, {1, 2, 4, 33, 34, 9}},
                    LevelCase{4, {1, 2, 4, 8, 16, 32, 33, 34, 9, 48}},
                    LevelCase{6, {1, 2, 4, 8, 16, 32, 33, 34, 9, 48}}),
    [](const testing::TestParamInfo<LevelCase>& p) {
      // Gives the instances names such as LogLevel4.
      return "LogLevel" + std::to_string(p.param.logLevel);
    });

TEST(LogRecordTest, RecordsHaveTheirExactForm) {
  LogDir dir;
  ASSERT_TRUE(dir.ok());
  std::string path = dir.file("form.log");
  // umask can only be read by setting it, so it is set to 0 and then put back at once; the old
  // value is kept for the mode check at the end.
  mode_t mask = umask(0);
  umask(mask);

  // The start record's time must fall between these two readings of apr_time_now, and the end
  // record's time between the two taken around the close.
  auto beforeOpen = static_cast<unsigned long long>(apr_time_now());
  LogContext* ctx = nullptr;
  ASSERT_EQ(openLog(&ctx, 0, 32, 4, path.c_str()), 0);
  auto afterOpen = static_cast<unsigned long long>(apr_time_now());
  LogPtr log(ctx);
  ASSERT_EQ(setLogModuleName("FORM", ctx), 0);

  // Entry beats exit: 48 is "in".
  const struct {
    int level;
    const char* gress;
  } gresses[] = {{1, "none"}, {16, "in"}, {32, "out"},
                 {33, "out"}, {48, "in"}, {12, "none"}};
  // messageRecord derives gress from the level: bit 16 gives "in", else bit 32 gives "out", else
  // "none". So 12 (8|4) is "none", and 48 is "in" because 16 is tested first.
  for (const auto& g : gresses)
    EXPECT_EQ(writeLog(g.level, ctx, "%s %d|%s", "level", g.level, g.gress), 0);
  // The other thread's id is kept for its expected record. The join comes before the unit records
  // so that their order in the queue is fixed.
  pthread_t other{};
  std::thread([&] {
    other = pthread_self();
    writeLog(2, ctx, "from another thread");
  }).join();
  // The unit records come out as "unit: number" at level 16 for entry and 32 for exit, and logExit
  // hands back the status it was given, 0 and then 7.
  logEntry(ctx, "unitA", 11);
  EXPECT_EQ(logExit(ctx, 0, "unitB", 22), 0);
  // A failed step's exit is an exit like any other, out of LogLevel 1.
  EXPECT_EQ(logExit(ctx, 7, "unitC", 33), 7);
  // The APR text is produced here the same way, so that the level-1 record "unitE: 55 - text" can
  // be matched exactly.
  char aprText[256];
  apr_strerror(APR_ENOENT, aprText, sizeof aprText);
  logAprError(ctx, APR_ENOENT, "unitE", 55);
  ASSERT_TRUE(waitWritten(ctx));
  auto beforeClose = static_cast<unsigned long long>(apr_time_now());
  log.reset();
  auto afterClose = static_cast<unsigned long long>(apr_time_now());

  std::string content = readFile(path);
  std::vector<Record> records = parseLog(content);
  // Start and end, six gress messages, one from the other thread and four unit records.
  ASSERT_EQ(records.size(), 2 + std::size(gresses) + 1 + 4);
  for (const Record& r : records)
    EXPECT_NE(r.kind, Record::kOther) << "not a record: " << r.line;

  EXPECT_EQ(records.front().kind, Record::kStart);
  EXPECT_GE(records.front().time, beforeOpen);
  EXPECT_LE(records.front().time, afterOpen);
  EXPECT_EQ(records.back().kind, Record::kEnd);
  EXPECT_GE(records.back().time, beforeClose);
  EXPECT_LE(records.back().time, afterClose);

  std::string expected;
  for (const auto& g : gresses) {
    expected += messageRecord(
        "FORM", g.level, "level " + std::to_string(g.level) + "|" + g.gress);
  }
  expected += messageRecord("FORM", 2, "from another thread", other);
  expected += messageRecord("FORM", 16, "unitA: 11");
  expected += messageRecord("FORM", 32, "unitB: 22");
  expected += messageRecord("FORM", 32, "unitC: 33");
  expected += messageRecord("FORM", 1, std::string("unitE: 55 - ") + aprText);
  // The text between the two frames is cut out: it begins after the first newline, and the search
  // for the last line's start begins at size - 2 so that the end record's own final newline is
  // skipped.
  std::size_t startEnd = content.find('\n') + 1;
  std::size_t endStart = content.rfind('\n', content.size() - 2) + 1;
  EXPECT_EQ(content.substr(startEnd, endStart - startEnd), expected);

  // Created 0666 narrowed by the umask.
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(LogRecordTest, ModuleNamesAndLongTexts) {
  LogDir dir;
  ASSERT_TRUE(dir.ok());
  std::string path = dir.file("modules.log");
  LogContext* base = nullptr;
  ASSERT_EQ(openLog(&base, 0, 32, 4, path.c_str()), 0);
  LogPtr baseLog(base);
  LogContext* shared = nullptr;
  // shareLog gives a second context that writes to the same file under its own module name.
  ASSERT_EQ(shareLog(base, "SHARED", &shared), 0);
  ASSERT_NE(shared, nullptr);
  LogPtr sharedLog(shared);

  const std::string longModule(400, 'M');
  const std::string longText(20000, 't');
  // Before any name is set, the module attribute is empty.
  EXPECT_EQ(writeLog(1, base, "unnamed"), 0);
  EXPECT_EQ(setLogModuleName("BASE", base), 0);
  EXPECT_EQ(writeLog(1, base, "named"), 0);
  EXPECT_EQ(writeLog(1, shared, "shared"), 0);
  // A null name is refused with KEST_E_LOG_HEADER, and the earlier name stays: the next record
  // still reads BASE.
  EXPECT_STATUS(setLogModuleName(nullptr, base), KEST_E_LOG_HEADER);
  EXPECT_EQ(writeLog(1, base, "still named"), 0);
  // A 400-character module name and a 20000-character text must be written whole, with nothing
  // cut.
  EXPECT_EQ(setLogModuleName(longModule.c_str(), shared), 0);
  EXPECT_EQ(writeLog(1, shared, "%s", longText.c_str()), 0);
  ASSERT_TRUE(waitWritten(base));
  sharedLog.reset();
  // The shared context's close leaves the log open for its base.
  EXPECT_EQ(writeLog(1, base, "after shared close"), 0);
  ASSERT_TRUE(waitWritten(base));
  baseLog.reset();

  std::string content = readFile(path);
  std::string expected = messageRecord("", 1, "unnamed") +
                         messageRecord("BASE", 1, "named") +
                         messageRecord("SHARED", 1, "shared") +
                         messageRecord("BASE", 1, "still named") +
                         messageRecord(longModule, 1, longText) +
                         messageRecord("BASE", 1, "after shared close");
  // The messages are searched for as one run rather than compared with the whole file, because the
  // start and end records surround them.
  EXPECT_NE(content.find(expected), std::string::npos);
  std::vector<Record> records = parseLog(content);
  // Six messages plus one start and one end: closing the shared context wrote no end record of its
  // own.
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records.front().kind, Record::kStart);
  EXPECT_EQ(records.back().kind, Record::kEnd);
}

// With a null context, every entry point returns success and does nothing else; shareLog clears
// its output, and logExit still passes its status through.
TEST(LogNullTest, NullContextIsAcceptedEverywhere) {
  EXPECT_EQ(writeLog(1, nullptr, "nowhere %d", 1), 0);
  EXPECT_EQ(setLogModuleName("X", nullptr), 0);
  EXPECT_EQ(pendingLogRecords(nullptr), 0);
  EXPECT_EQ(closeLog(nullptr), 0);
  LogContext dummy;
  LogContext* out = &dummy;
  EXPECT_EQ(shareLog(nullptr, "X", &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(logExit(nullptr, 9, "unit", 1), 9);
}

// Counts all the entries a directory lists, "." and ".." included, or gives 0 when it cannot be
// opened. The descriptor that opendir opens is counted in the readings before and after alike, so
// the two can be compared.
std::size_t entriesOf(const char* dirPath) {
  std::size_t n = 0;
  if (DIR* d = opendir(dirPath)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// A directory as the path or a missing parent directory gives KEST_E_LOG_OPEN, and a null path
// gives KEST_E_LOG_FILE. Each leaves the context null and the process with as many descriptors and
// threads as before.
TEST(LogOpenTest, FailedOpenLeavesNothingOpen) {
  LogDir dir;
  ASSERT_TRUE(dir.ok());
  SystemLogRecorder systemLog;  // keeps the reports off the real system log
  const std::string missing = dir.file("missing") + "/x.log";
  const struct {
    const char* what;
    const char* path;
    int rc;
  } cases[] = {{"a directory", dir.path().c_str(), KEST_E_LOG_OPEN},
               {"in a missing directory", missing.c_str(), KEST_E_LOG_OPEN},
               {"null", nullptr, KEST_E_LOG_FILE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t fds = entriesOf("/proc/self/fd");
    std::size_t threads = entriesOf("/proc/self/task");
    LogContext dummy;
    LogContext* ctx = &dummy;
    EXPECT_EQ(openLog(&ctx, 1000, 8, 4, c.path), c.rc);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(entriesOf("/proc/self/fd"), fds);
    EXPECT_EQ(entriesOf("/proc/self/task"), threads);
  }
  // A failed open creates no directory for a missing parent.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

}  // namespace
}  // namespace vorlan::logtest
