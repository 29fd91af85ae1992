#include "analytics/privacy.h"

#include <sys/stat.h>

#include <new>
#include <system_error>
#include <utility>

#include "runtime/kestThreads.h"
#include "runtime/logging.h"
#include "sysinfo/gethostinfoP.h"
#include "xml/SIAccess.h"

namespace vorlan {
namespace {

constexpr const char* kUnit = "privacy";
constexpr int kEncoding = 1;  // the payload cipher, as every store file
// A file changed this recently may change again without its stamp
// changing (the kernel's clock for file times is coarse): it is read again
// at every look until it is older.
constexpr std::int64_t kRecentNanos = 2'000'000'000;

std::int64_t nanos(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

int storedPrivacyOf(int readStatus, const std::string& text) {
  if (readStatus == KEST_E_XML_LOOKUP) return kPrivacyNotChosen;
  if (readStatus != 0) return readStatus;
  // Read as a number, "65536" or "" would pass for a choice of 0.
  if (text == "0") return kPrivacyOff;
  if (text == "1") return kPrivacyOn;
  return kPrivacyNotChosen;
}

bool privacyOnFor(int stored, std::uint32_t identityFlags) {
  if (stored == kPrivacyOff || stored == kPrivacyOn) return stored == kPrivacyOn;
  return (identityFlags & 2) != 0;
}

int storePrivacyChoiceInFile(const std::string& sinfoPath, int choice,
                             LogContext* log) {
  if (choice != kPrivacyOff && choice != kPrivacyOn)
    return KEST_E_INVALID_PARAMETER;
  VorlanXML* raw = nullptr;
  if (int rc = createSysInfoStore(&raw, log); rc != 0) return rc;
  StorePtr store(raw);
  store->filePath = sinfoPath;
  return storePrivacyInFile(kEncoding, store.get(),
                            static_cast<std::uint16_t>(choice), log);
}

PrivacyChoice::PrivacyChoice(VorlanXML* store, std::string sinfoPath,
                             int encoding, std::uint32_t identityFlags,
                             LogContext* log)
    : store_(store),
      path_(std::move(sinfoPath)),
      encoding_(encoding),
      identityFlags_(identityFlags),
      log_(log) {}

PrivacyChoice::~PrivacyChoice() { stopWatch(); }

void PrivacyChoice::settle() {
  int stored = this->stored();
  if (stored < 0) {
    writeLog(kLogWarning, log_, "Privacy choice unreadable (%s) %s: %d",
             statusName(stored), kUnit, __LINE__);
    stored = kPrivacyNotChosen;
  }
  {
    MutexLock lock(choiceLock_);
    lastStored_ = stored;
    on_.store(privacyOnFor(stored, identityFlags_));
  }
  // The store was loaded a while ago (the open may have waited for the
  // cache file meanwhile): the file is read now, whatever its stamp.
  seen_ = FileStamp{};
  lookAtFile();
  MutexLock lock(choiceLock_);
  if (lastStored_ == kPrivacyNotChosen)
    writeLog(kLogInfo, log_, "Privacy not chosen, the build's default: %s %s: %d",
             on_.load() ? "on" : "off", kUnit, __LINE__);
}

int PrivacyChoice::startWatch(std::function<void()> allowed) {
  if (watch_.joinable()) return KEST_E_THREAD_CREATE;
  try {
    allowed_ = std::move(allowed);
    watch_ = std::jthread([this](std::stop_token stop) {
      enterLibraryThread();
      watch(stop);
    });
  } catch (const std::exception&) {
    return KEST_E_THREAD_CREATE;
  }
  return 0;
}

void PrivacyChoice::stopWatch() {
  if (!watch_.joinable()) return;
  watch_.request_stop();  // wakes its wait
  watch_.join();
}

void PrivacyChoice::watch(std::stop_token stop) {
  const auto period = std::chrono::microseconds(kPrivacyWatchPeriod);
  std::unique_lock<std::mutex> lock(wakeLock_);
  for (;;) {
    // Returns early only when a stop is asked for.
    wake_.wait_for(lock, stop, period, [] { return false; });
    if (stop.stop_requested()) return;
    lock.unlock();
    try {
      if (lookAtFile() && allowed_) allowed_();
    } catch (...) {
      // Out of memory: nothing done this time; the host lives on.
    }
    lock.lock();
  }
}

PrivacyChoice::FileStamp PrivacyChoice::stampOfFile() const {
  FileStamp stamp;
  struct stat st;
  if (lstat(path_.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modified = nanos(st.st_mtim);
  stamp.changed = nanos(st.st_ctim);
  return stamp;
}

bool PrivacyChoice::lookAtFile() {
  const FileStamp stamp = stampOfFile();
  const std::int64_t now = static_cast<std::int64_t>(apr_time_now()) * 1000;
  if (stamp == seen_ && now - stamp.changed >= kRecentNanos) return false;
  const std::uint64_t choicesBefore = choices_.load();
  MutexLock lock(choiceLock_);
  // No save of this process between the read and the update of the store:
  // it would write what the update holds, a value the file has left.
  MutexLock file(store_->fileLock);
  std::string text;
  int rc =
      peekStoredPrivacy(encoding_, path_, kPrivacyWatchPatience, &text, nullptr);
  int stored = storedPrivacyOf(rc, text);
  if (stored < 0) {
    // Nothing learnt: the choice stays, and the file is looked at again.
    if (stored != lastFailure_)
      writeLog(kLogWarning, log_, "Privacy choice not read again (%s) %s: %d",
               statusName(stored), kUnit, __LINE__);
    lastFailure_ = stored;
    return false;
  }
  lastFailure_ = 0;
  // A choice made here since the look began wins; look again next time.
  if (choices_.load() != choicesBefore) return false;
  seen_ = stamp;
  if (stored == lastStored_) return false;
  lastStored_ = stored;
  // Live first: whoever reads the new stored value finds it in effect.
  const bool on = privacyOnFor(stored, identityFlags_);
  const bool allowedNow = on_.exchange(on) && !on;
  std::uint16_t value = static_cast<std::uint16_t>(stored);
  setSysInfoField(1, &value, store_, kSiSystemPrivacy, log_);
  writeLog(kLogInfo, log_, "Privacy choice %d taken up from the file %s: %d",
           stored, kUnit, __LINE__);
  return allowedNow;
}

int PrivacyChoice::choose(int choice) {
  if (choice != kPrivacyOff && choice != kPrivacyOn)
    return KEST_E_INVALID_PARAMETER;
  // In effect at once, before anything waits, and before the stored value
  // shows it.
  const bool on = choice == kPrivacyOn;
  on_.store(on);
  choices_.fetch_add(1);
  MutexLock lock(choiceLock_);
  // Again: the watch may have taken up an older choice in between.
  on_.store(on);
  int rc = storePrivacyChoice(encoding_, store_,
                              static_cast<std::uint16_t>(choice), log_);
  if (rc == 0) lastStored_ = choice;
  // Reads of the file that began before it was written are stale.
  choices_.fetch_add(1);
  return rc;
}

int PrivacyChoice::stored() const {
  std::string text;
  int rc = getStoreFieldText(1, store_, kSiSystemPrivacy, &text, log_);
  return storedPrivacyOf(rc, text);
}

}  // namespace vorlan
