/*
 * Keeps the process's work directory and derives the names of the library's files in it.
 * resolveWorkDir() sets the directory at open, or leaves it to be resolved from the home directory
 * on first use. copyWorkDir() hands out a copy under the same mutex. workdirCheck() makes the
 * directory when it is missing, widens its mode, and joins it with a stem hashed from the customer
 * and product numbers and a suffix. A test hook can run between the directory's creation and its
 * widening.
 */
#include "frame/kestNames.h"

#include <apr_sha1.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/binhex.h"
#include "runtime/errorDetail.h"
#include "runtime/kestMem.h"
#include "runtime/logging.h"
#include "runtime/perProcess.h"

namespace vorlan {
namespace {

constexpr const char* kUnit = "kestNames";

// There is one per process through PerProcess. An empty dir means not yet resolved, and
// copyWorkDir() then resolves the default on demand.
struct WorkDir {
  Mutex mutex;
  std::optional<std::string> dir GUARDED_BY(mutex);
};
PerProcess<WorkDir> workDirState;

std::optional<std::string> homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::string(home);
  // HOME wins when it is set and non-empty. Otherwise the password entry is read, starting from
  // the system's size hint or 1024 bytes and doubling on ERANGE for at most 16 rounds before
  // giving up.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (int round = 0; round < 16; ++round) {
    passwd entry;
    passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr ||
        *found->pw_dir == '\0')
      return std::nullopt;
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

// Sets the directory: `configured`, or the default when it is null. The
// mutex of `state` must be held.
int resolveLocked(WorkDir& state, const char* configured)
    REQUIRES(state.mutex) {
  if (configured != nullptr) {
    state.dir = configured;
    return 0;
  }
  std::optional<std::string> home = homeDirectory();
  if (!home) {
    setErrorDetail(
        "No home directory (HOME unset, no password entry): name a WorkDir");
    return KEST_E_DIR_NOT_FOUND;
  }
  // HOME=/home/u, for example, gives "/home/u/.kestavorn/". The trailing separator stays, so
  // workFilePath() yields "/home/u/.kestavorn//" followed by the stem.
  state.dir = *home + "/.kestavorn/";
  return 0;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Atomic, so a test can set it while other threads make paths. It is loaded once per directory
// creation.
std::atomic<WorkDirHook> createdHook{nullptr};

// Gives the directory this process just made mode 0777, which the process
// mask narrowed at mkdir: the directory is shared by every user of the
// build. Done through a descriptor opened without following a link, and only
// on a directory of this process's user, so that whatever was swapped in
// under the name meanwhile is never widened.
void widenDirectory(std::string dir) {
  // A trailing separator would make open() follow a link after all.
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // O_NOFOLLOW refuses a symbolic link, and fstat() then checks the very directory that was opened
  // rather than whatever the name points to later.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid())
    fchmod(fd, 0777);
  close(fd);
}

}  // namespace

std::string fileStemNumber(std::uint32_t customerId, std::uint32_t productId) {
  // The unsigned arithmetic wraps mod 2^32 before the cast. customerId 7 and productId 42 give
  // 700042. customerId 30000 gives 3000000000, which reads as -1294967296 in 32 bits and is
  // printed as 18446744072414584320.
  auto n = static_cast<std::int32_t>(customerId * 100000u + productId);
  auto value = static_cast<std::uint64_t>(static_cast<std::int64_t>(n));
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIu64, value);
  return text;
}

std::string fileStem(std::uint32_t customerId, std::uint32_t productId) {
  std::string number = fileStemNumber(customerId, productId);
  apr_sha1_ctx_t sha;
  apr_sha1_init(&sha);
  apr_sha1_update(&sha, number.data(), static_cast<unsigned>(number.size()));
  unsigned char digest[APR_SHA1_DIGESTSIZE];
  apr_sha1_final(digest, &sha);
  std::string hex;
  appendHex(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest),
      &hex);
  // The stem keeps two hex digits per character of the number. "700042" keeps 12 digits, while the
  // 20-character number above keeps all 40 digits of the SHA-1.
  return hex.substr(0, 2 * number.size());
}

std::string workFilePath(const std::string& dir, std::uint32_t customerId,
                         std::uint32_t productId, const char* suffix) {
  return dir + "/" + fileStem(customerId, productId) +
         (suffix != nullptr ? suffix : "");
}

void setWorkDirCreatedHook(WorkDirHook hook) { createdHook.store(hook); }

int resolveWorkDir(const char* configured) {
  WorkDir& state = workDirState.get();
  MutexLock lock(state.mutex);
  // It is cleared first, so a failed default resolution leaves no stale directory from an earlier
  // open.
  state.dir.reset();
  return resolveLocked(state, configured);
}

void clearWorkDir() {
  WorkDir& state = workDirState.get();
  MutexLock lock(state.mutex);
  state.dir.reset();
}

int copyWorkDir(std::string* out, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  out->clear();
  WorkDir& state = workDirState.get();
  MutexLock lock(state.mutex);
  // Resolution happens under the lock, so concurrent first callers resolve it once and all see the
  // same text.
  if (!state.dir) {
    if (int rc = resolveLocked(state, nullptr); rc != 0)
      return logExit(log, rc, kUnit, __LINE__);
  }
  *out = *state.dir;
  return logExit(log, 0, kUnit, __LINE__);
}

int workdirCheck(char** outPath, std::uint32_t productId,
                 std::uint32_t customerId, const char* suffix,
                 LogContext* log) {
  *outPath = nullptr;
  logEntry(log, kUnit, __LINE__);
  std::string dir;
  if (int rc = copyWorkDir(&dir, log); rc != 0)
    return logExit(log, rc, kUnit, __LINE__);
  if (!isDirectory(dir)) {
    // The hook runs before the widening, so a test sees the mode that the process mask gave.
    if (mkdir(dir.c_str(), 0777) == 0) {
      if (WorkDirHook hook = createdHook.load()) hook(dir);
      widenDirectory(dir);
    } else if (int error = errno; !isDirectory(dir)) {
      // (another process may have made it meanwhile)
      setFileErrorDetail("Cannot make the work directory", dir, error);
      writeLog(kLogError, log, "%s %s: %d", textForLog(errorDetail()).c_str(),
               kUnit, __LINE__);
      return logExit(log, KEST_E_DIR_CREATE, kUnit, __LINE__);
    }
  }
  // The path is built whether the directory was found or just made, and a file of that name need
  // not exist.
  std::string path = workFilePath(dir, customerId, productId, suffix);
  *outPath = copyCText(path.data(), path.size());
  if (*outPath == nullptr)
    return logExit(log, KEST_E_RT_MEMORY, kUnit, __LINE__);
  return logExit(log, 0, kUnit, __LINE__);
}

}  // namespace vorlan
