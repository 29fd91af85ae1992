// Rotation of the log at its maximum size, and the copies it keeps.
#include <apr_file_info.h>
#include <apr_time.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <future>

#include "logTestUtil.h"

namespace vorlan::logtest {
namespace {

namespace fs = std::filesystem;

// The start record openLog() writes now.
std::size_t startRecordLength() {
  return std::string("<logstart>" + std::to_string(apr_time_now()) +
                     ": 4.0.0.29 revision: 7554</logstart>\n")
      .size();
}

// Content of `size` bytes standing for what other runs logged earlier.
std::string earlierContent(std::size_t size) {
  std::string content;
  while (content.size() < size) {
    std::string line = "earlier line " + std::to_string(content.size());
    line.resize(std::min<std::size_t>(line.size(), size - content.size() - 1),
                '.');
    content += line + "\n";
  }
  return content;
}

// The names "<log>_<suffix>" in `dir`, as suffixes.
std::vector<std::string> copySuffixes(const std::string& dir,
                                      const std::string& logName) {
  std::vector<std::string> suffixes;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(logName + "_", 0) == 0)
      suffixes.push_back(name.substr(logName.size() + 1));
  }
  std::sort(suffixes.begin(), suffixes.end());
  return suffixes;
}

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isdigit(c) != 0;
  });
}

struct RotationCase {
  const char* name;
  std::uint32_t maxSize;
  std::size_t sizeAfterOpen;  // the file, start record included
  int messages;
  int rotatingMessage;  // the message that finds the file full; -1 none
};

class LogRotationTest : public testing::TestWithParam<RotationCase> {};

TEST_P(LogRotationTest, RotatesBeforeTheRecordThatFindsTheFileFull) {
  const RotationCase& c = GetParam();
  LogDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("rot.log");
  std::string earlier = earlierContent(c.sizeAfterOpen - startRecordLength());
  writeFile(path, earlier);

  auto beforeOpen = static_cast<unsigned long long>(apr_time_now());
  LogContext* ctx = nullptr;
  ASSERT_EQ(openLog(&ctx, c.maxSize, 32, 4, path.c_str()), 0);
  LogPtr log(ctx);
  const std::string opened = readFile(path);
  ASSERT_EQ(opened.size(), c.sizeAfterOpen);
  ASSERT_EQ(opened.substr(0, earlier.size()), earlier);  // not truncated

  std::vector<std::string> records;
  for (int i = 0; i < c.messages; ++i) {
    std::string text = "message " + std::to_string(i) + " " +
                       std::string(40, static_cast<char>('a' + i));
    ASSERT_EQ(writeLog(4, ctx, "%s", text.c_str()), 0);
    records.push_back(messageRecord("", 4, text));
  }
  ASSERT_TRUE(waitWritten(ctx));
  auto afterWrites = static_cast<unsigned long long>(apr_time_now());
  const std::string content = readFile(path);
  std::vector<std::string> copies = copySuffixes(dir.path(), "rot.log");

  if (c.rotatingMessage < 0) {
    std::string expected = opened;
    for (const auto& r : records) expected += r;
    EXPECT_EQ(content, expected);
    EXPECT_TRUE(copies.empty());
    return;
  }
  ASSERT_EQ(copies.size(), 1u);
  ASSERT_TRUE(allDigits(copies[0])) << copies[0];
  unsigned long long copyTime = std::stoull(copies[0]);
  EXPECT_GE(copyTime, beforeOpen);
  EXPECT_LE(copyTime, afterWrites);

  // The copy: the old content byte for byte, the last record whole.
  std::string old = opened;
  for (int i = 0; i < c.rotatingMessage; ++i) old += records[i];
  EXPECT_EQ(readFile(path + "_" + copies[0]), old);
  if (c.rotatingMessage > 0) {
    EXPECT_GT(old.size(), c.maxSize);
  }

  // The log: the truncation record, then the rest.
  std::vector<Record> parsed = parseLog(content);
  ASSERT_FALSE(parsed.empty());
  EXPECT_EQ(parsed[0].kind, Record::kTruncated) << parsed[0].line;
  EXPECT_GE(parsed[0].time, copyTime);
  EXPECT_LE(parsed[0].time, afterWrites);
  std::string rest;
  for (int i = c.rotatingMessage; i < c.messages; ++i) rest += records[i];
  EXPECT_EQ(content.substr(parsed[0].line.size() + 1), rest);

  log.reset();
  EXPECT_EQ(parseLog(readFile(path)).back().kind, Record::kEnd);
  EXPECT_EQ(copySuffixes(dir.path(), "rot.log").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, LogRotationTest,
    testing::Values(RotationCase{"Below", 1000, 990, 3, 1},
                    RotationCase{"OneBelow", 1000, 999, 2, 1},
                    RotationCase{"AtMaximum", 1000, 1000, 2, 0},
                    RotationCase{"Above", 1000, 1500, 2, 0},
                    RotationCase{"NoMaximum", 0, 5000, 3, -1}),
    [](const testing::TestParamInfo<RotationCase>& p) {
      return std::string(p.param.name);
    });

apr_time_t changeTime(const std::string& path) {
  apr_finfo_t info;
  apr_pool_t* pool = nullptr;
  apr_pool_create(&pool, nullptr);
  apr_time_t t = 0;
  if (apr_stat(&info, path.c_str(), APR_FINFO_CTIME, pool) == APR_SUCCESS)
    t = info.ctime;
  apr_pool_destroy(pool);
  return t;
}

// Earlier copies, created oldest first, named so that the order of their
// names is not the order of their change times.
const char* const kEarlierCopies[] = {"300", "100", "400", "200"};

class LogCopiesTest : public testing::TestWithParam<int> {};

TEST_P(LogCopiesTest, RotationKeepsTheTwoNewestEarlierCopies) {
  const int earlierCount = GetParam();
  LogDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("keep.log");
  apr_time_t previous = 0;
  for (int i = 0; i < earlierCount; ++i) {
    std::string copy = path + "_" + kEarlierCopies[i];
    writeFile(copy, std::string("copy ") + kEarlierCopies[i] + "\n");
    // Change times must differ as the log sees them: touch the inode again
    // until they do.
    ASSERT_TRUE(waitUntil([&] {
      if (changeTime(copy) > previous) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      chmod(copy.c_str(), 0600);
      return false;
    }));
    previous = changeTime(copy);
  }
  writeFile(path, earlierContent(2000));

  LogContext* ctx = nullptr;
  ASSERT_EQ(openLog(&ctx, 1000, 8, 4, path.c_str()), 0);
  LogPtr log(ctx);
  ASSERT_EQ(writeLog(4, ctx, "rotating"), 0);
  ASSERT_TRUE(waitWritten(ctx));
  log.reset();

  std::vector<std::string> expected;
  for (int i = std::max(0, earlierCount - 2); i < earlierCount; ++i)
    expected.push_back(kEarlierCopies[i]);
  std::vector<std::string> kept;
  std::string made;
  for (const std::string& s : copySuffixes(dir.path(), "keep.log")) {
    if (std::find(std::begin(kEarlierCopies), std::end(kEarlierCopies), s) !=
        std::end(kEarlierCopies)) {
      kept.push_back(s);
    } else {
      EXPECT_TRUE(made.empty()) << "second new copy " << s;
      made = s;
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(kept, expected);
  ASSERT_TRUE(allDigits(made)) << "the rotation made no copy";
  for (const std::string& s : kept)
    EXPECT_EQ(readFile(path + "_" + s), "copy " + s + "\n");
  std::vector<Record> records = parseLog(readFile(path));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].kind, Record::kTruncated);
}

INSTANTIATE_TEST_SUITE_P(EarlierCopies, LogCopiesTest, testing::Range(0, 5),
                         [](const testing::TestParamInfo<int>& p) {
                           return std::to_string(p.param) + "Earlier";
                         });

// The work directory is writable by every user: names planted among the
// copies (a FIFO, a directory, a link) are neither opened nor deleted, and
// rotation goes on around them.
TEST(LogCopiesPlantedTest, NamesThatAreNotCopiesAreLeftAlone) {
  LogDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("plant.log");
  ASSERT_EQ(mkfifo((path + "_fifo").c_str(), 0666), 0);
  ASSERT_EQ(mkdir((path + "_dir").c_str(), 0777), 0);
  writeFile(dir.file("victim"), "precious");
  ASSERT_EQ(symlink(dir.file("victim").c_str(), (path + "_link").c_str()), 0);
  for (const char* copy : {"_100", "_200", "_300"}) {
    writeFile(path + copy, "copy\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  writeFile(path, earlierContent(2000));

  LogContext* ctx = nullptr;
  ASSERT_EQ(openLog(&ctx, 1000, 8, 4, path.c_str()), 0);
  ASSERT_EQ(writeLog(4, ctx, "rotating"), 0);
  std::future<bool> closed = std::async(std::launch::async, [ctx] {
    bool written = waitWritten(ctx);
    closeLog(ctx);
    return written;
  });
  bool returned =
      closed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!returned) {
    // Lets a log thread stuck opening the FIFO go, to report it.
    int fd = open((path + "_fifo").c_str(), O_WRONLY | O_NONBLOCK);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (fd >= 0) close(fd);
  }
  ASSERT_TRUE(returned) << "rotation or close hung on a planted name";
  EXPECT_TRUE(closed.get());

  struct stat st;
  EXPECT_TRUE(lstat((path + "_fifo").c_str(), &st) == 0 &&
              S_ISFIFO(st.st_mode));
  EXPECT_TRUE(lstat((path + "_dir").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  EXPECT_TRUE(lstat((path + "_link").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(dir.file("victim")), "precious");
  // The regular copies: the oldest went, the two newest and a new one stay.
  std::vector<std::string> regular;
  for (const std::string& s : copySuffixes(dir.path(), "plant.log"))
    if (allDigits(s)) regular.push_back(s);
  EXPECT_EQ(regular.size(), 3u);
  auto kept = [&](const char* name) {
    return std::find(regular.begin(), regular.end(), name) != regular.end();
  };
  EXPECT_FALSE(kept("100"));
  EXPECT_TRUE(kept("200"));
  EXPECT_TRUE(kept("300"));
}

// Runs `body` in a child process as a user that file permissions apply to
// (nobody, when the tests run as root); its exit status, or -1.
int asUnprivilegedChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

// Writes a full log with three earlier copies into `dir`, opens it, makes
// the directory unsearchable (so no copy can be looked at and none made)
// and writes one record; 0 when the log thread got through it and closed.
int rotateInALockedDirectory(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0) return 2;
  const std::string path = dir + "/locked.log";
  for (const char* copy : {"_100", "_200", "_300"})
    writeFile(path + copy, "copy\n");
  writeFile(path, earlierContent(2000));
  LogContext* ctx = nullptr;
  if (openLog(&ctx, 1000, 8, 4, path.c_str()) != 0) return 3;
  if (chmod(dir.c_str(), 0600) != 0) return 4;
  int rc = writeLog(4, ctx, "after the failed rotation") == 0 ? 0 : 5;
  if (rc == 0 && !waitWritten(ctx)) rc = 6;
  closeLog(ctx);
  chmod(dir.c_str(), 0700);
  return rc;
}

// A rotation that can neither look at the copies nor make one records why
// in the log (and the system log) and writes the record all the same, once:
// nothing it reports sets off another rotation.
TEST(LogRotationErrorTest, UnreadableCopiesAndAFailedCopyAreRecorded) {
  LogDir parent;
  ASSERT_TRUE(parent.ok());
  ASSERT_EQ(chmod(parent.path().c_str(), 0777), 0);
  const std::string dir = parent.file("locked");
  ASSERT_EQ(asUnprivilegedChild([&] { return rotateInALockedDirectory(dir); }),
            0);

  std::vector<Record> records = parseLog(readFile(dir + "/locked.log"));
  std::vector<std::string> errors;
  for (const Record& r : records)
    if (r.kind == Record::kOther && r.line.rfind("<log", 0) == 0)
      errors.push_back(r.line);
  // The copies are looked at in the directory's order, before the copy.
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors.back(),
            "<logCopyError>Error opening log copy file, skipping log truncate "
            "(Permission denied)</logCopyError>");
  std::sort(errors.begin(), errors.end() - 1);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(errors[i], "<logRotationError>File info error for locked.log_" +
                             std::to_string(100 * (i + 1)) +
                             "</logRotationError>");
  std::vector<std::string> texts = messageTexts(records);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "after the failed rotation"),
            1);
  EXPECT_EQ(records.back().kind, Record::kEnd);
  EXPECT_EQ(copySuffixes(dir, "locked.log"),
            (std::vector<std::string>{"100", "200", "300"}));
}

// A copy that cannot be deleted (another user's, in a shared sticky
// directory) is recorded, and the rotation goes on.
TEST(LogRotationErrorTest, ACopyThatCannotBeDeletedIsRecorded) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs a copy of another user: run the tests as root";
  LogDir parent;
  ASSERT_TRUE(parent.ok());
  ASSERT_EQ(chmod(parent.path().c_str(), 01777), 0);
  const std::string path = parent.file("sticky.log");
  for (const char* copy : {"_100", "_200", "_300"}) {
    writeFile(path + copy, "copy\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  writeFile(path, earlierContent(2000));
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(asUnprivilegedChild([&] {
              LogContext* ctx = nullptr;
              if (openLog(&ctx, 1000, 8, 4, path.c_str()) != 0) return 3;
              int rc = writeLog(4, ctx, "rotated") == 0 ? 0 : 5;
              if (rc == 0 && !waitWritten(ctx)) rc = 6;
              closeLog(ctx);
              return rc;
            }),
            0);
  std::string made;
  for (const std::string& s : copySuffixes(parent.path(), "sticky.log"))
    if (s != "100" && s != "200" && s != "300") made = s;
  ASSERT_FALSE(made.empty()) << "the rotation made no copy";
  EXPECT_NE(readFile(path + "_" + made)
                .find("<logRotationError>File delete error for sticky.log_100"
                      "</logRotationError>\n"),
            std::string::npos);
  EXPECT_EQ(parseLog(readFile(path))[0].kind, Record::kTruncated);
}

}  // namespace
}  // namespace vorlan::logtest
