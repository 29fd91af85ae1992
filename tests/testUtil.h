// Small helpers shared by the tests.
#ifndef VORLAN_TESTS_TESTUTIL_H
#define VORLAN_TESTS_TESTUTIL_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/status.h"

namespace vorlan::test {

// Compares two status codes and names both when they differ.
inline ::testing::AssertionResult statusEq(const char* actualText,
                                           const char* expectedText, int actual,
                                           int expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << actualText << " is " << actual << " (" << statusName(actual)
         << "), expected " << expectedText << ", " << expected << " ("
         << statusName(expected) << ")";
}

#define EXPECT_STATUS(actual, expected) \
  EXPECT_PRED_FORMAT2(::vorlan::test::statusEq, actual, expected)
#define ASSERT_STATUS(actual, expected) \
  ASSERT_PRED_FORMAT2(::vorlan::test::statusEq, actual, expected)

// A fresh directory under the system's temporary directory, removed with
// its content when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vorlan-test-XXXXXX")
            .string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Elements "d" nested `depth` deep: "<d><d>...</d></d>".
inline std::string nestedElements(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<d>";
  for (int i = 0; i < depth; ++i) text += "</d>";
  return text;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The path of the open library's file with `suffix` (".log"); "" when the
// library is not open.
inline std::string libraryFile(const char* suffix) {
  char* path = nullptr;
  if (KestGetFilepath(suffix, &path) != KEST_OK) return "";
  std::string copy = path;
  std::free(path);
  return copy;
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Polls `done` until it holds or `limit` has passed; the result is its last
// answer. Only for waiting on another thread or process, never to measure.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// This process's environment with the entries of `env` ("NAME=value") in
// it, each replacing the inherited one of its name; null-terminated, for
// execve(). The pointers live as long as `env` and the environment.
inline std::vector<char*> environmentWith(const std::vector<std::string>& env) {
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& mine : env)
      replaced |= entry.substr(0, entry.find('=') + 1) ==
                  mine.substr(0, mine.find('=') + 1);
    if (!replaced) envp.push_back(*e);
  }
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  return envp;
}

// A helper program in another process, driven line by line: send() writes
// one line to its standard input, nextLine() reads one line of its output
// ("" at its end). The destructor closes its input and waits for it.
// `env` entries ("NAME=value") are added to the program's environment.
class LineProcess {
 public:
  LineProcess(const char* program, const std::string& argument,
              const std::vector<std::string>& env = {}) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
      return;
    // Made before fork(): the child allocates nothing before exec.
    std::vector<char*> envp = environmentWith(env);
    char* argv[] = {const_cast<char*>(program),
                    const_cast<char*>(argument.c_str()), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      execve(program, argv, envp.data());
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fdopen(fromChild[0], "r");
  }
  ~LineProcess() { finish(); }
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  bool send(const std::string& line) {
    std::string text = line + "\n";
    return in_ >= 0 && write(in_, text.data(), text.size()) ==
                           static_cast<ssize_t>(text.size());
  }
  std::string nextLine() {
    char line[256] = {};
    if (out_ == nullptr || std::fgets(line, sizeof line, out_) == nullptr)
      return "";
    std::string s = line;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // The program's process ID (for a signal), -1 once it has been waited for.
  pid_t pid() const { return pid_; }
  // Sends `line` and returns the answer.
  std::string ask(const std::string& line) {
    return send(line) ? nextLine() : "";
  }
  // Closes the input and waits: true when the program exited with 0.
  bool finish() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (out_ != nullptr) std::fclose(out_);
    out_ = nullptr;
    if (pid_ <= 0) return false;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

// Another process holding a file's advisory lock (the storeLocker helper,
// whose path `locker` names) until release() or destruction.
class LockHolder {
 public:
  LockHolder(const char* locker, const std::string& path)
      : process_(locker, path) {}
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // The helper's next line of output ("locked", "unlocked"), or "".
  std::string nextLine() { return process_.nextLine(); }

  // Tells the helper to unlock; true once it has and has exited cleanly.
  bool release() {
    if (released_) return false;
    released_ = true;
    bool unlocked = process_.ask("go") == "unlocked";
    return process_.finish() && unlocked;
  }

 private:
  LineProcess process_;
  bool released_ = false;
};

}  // namespace vorlan::test

#endif
