// The user's privacy choice: whether anything of this process may go to
// the analytics service. This unit owns it: nothing else reads, resolves,
// stores or watches the choice. Everyone else asks one of two questions:
// may a record leave this process now (recordsMayLeave), may a location
// request go now (locationMayBeAsked).
//
// The choice is kept as "systemprivacy" in the system-information store and
// its ".sinfo" file, which every process of the build shares: 0 reporting
// allowed, 1 privacy on, 2 not chosen. A process's live choice is only ever
// on or off: a stored 2, or a value that is missing or not a number,
// resolves to the build's default (identity flag 0x02: private), at the
// open and whenever the stored value is read again.
//
// Threads: the two questions read one atomic and take no lock (any thread,
// any rate). choose() and the watch thread serialise on choiceLock_; a
// choice takes effect before it waits for anything, and before the stored
// value that KVAGetPrivacy reads shows it.
// Lock order: choiceLock_, then the store's file lock (the watch takes its
// in-process mutex alone, so that no save of this process comes between
// its read of the file and its update of the store), then its document
// lock.
#ifndef VORLAN_ANALYTICS_PRIVACY_H
#define VORLAN_ANALYTICS_PRIVACY_H

#include <apr_time.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/kestMem.h"
#include "runtime/status.h"
#include "xml/xmlFileAccess.h"

namespace vorlan {

// The stored choice.
enum StoredPrivacy : int {
  kPrivacyOff = 0,
  kPrivacyOn = 1,
  kPrivacyNotChosen = 2,
};

// How often the watch looks at the file, and how long it waits for a
// writer of another process to let go of it.
inline constexpr apr_interval_time_t kPrivacyWatchPeriod = APR_USEC_PER_SEC / 4;
inline constexpr apr_interval_time_t kPrivacyWatchPatience =
    APR_USEC_PER_SEC / 4;

// The stored choice that a read of the text of "systemprivacy" gives: 0
// or 1 for the text "0" or "1", as the library writes them; 2 for any
// other text, and for a missing field (`readStatus` KEST_E_XML_LOOKUP). A
// read that failed otherwise gives its status.
int storedPrivacyOf(int readStatus, const std::string& text);

// Whether privacy is on for a stored choice in a build with
// `identityFlags`: the choice when there is one, else the build's default.
bool privacyOnFor(int stored, std::uint32_t identityFlags);

// Stores `choice` in the ".sinfo" file at `sinfoPath` as KVASetPrivacy
// does, for a process that has no open library (the vorlan tool): under the
// file's lock, a missing or unreadable file becoming a default description
// with the choice. 0; KEST_E_INVALID_PARAMETER for a value other than 0 or
// 1 (nothing is stored); the store's codes.
int storePrivacyChoiceInFile(const std::string& sinfoPath, int choice,
                             LogContext* log);

// The live choice of the open analytics context.
class PrivacyChoice {
 public:
  // For the context's system-information store, whose file is `sinfoPath`
  // and which outlives this object. Privacy is on until settle().
  PrivacyChoice(VorlanXML* store, std::string sinfoPath, int encoding,
                std::uint32_t identityFlags, LogContext* log);
  ~PrivacyChoice();
  PrivacyChoice(const PrivacyChoice&) = delete;
  PrivacyChoice& operator=(const PrivacyChoice&) = delete;

  // Settles the live choice on the value the store holds (it has been
  // loaded), then on the file's, which another process may have changed
  // since. The opening thread, before anything can report.
  void settle() EXCLUDES(choiceLock_);

  // Starts the watch: a thread of its own that looks at the file every
  // kPrivacyWatchPeriod, whatever the other threads are doing, and makes a
  // stored choice that changed there (another process's) this process's. A
  // file it cannot read tells it nothing: the choice stays. `allowed` runs
  // on the watch thread when a choice taken up allows reporting again. 0;
  // KEST_E_THREAD_CREATE.
  int startWatch(std::function<void()> allowed);
  // Stops and joins the watch; `allowed` is not called afterwards. Any
  // thread but the watch's; also when it never started.
  void stopWatch();

  // May a record leave this process now? Reporting calls and every resend
  // of the offline cache ask.
  bool recordsMayLeave() const { return !on_.load(); }
  // May a location request go now? Today the same answer.
  bool locationMayBeAsked() const { return !on_.load(); }

  // KVASetPrivacy: 0 or 1 becomes the live choice at once, before anything
  // waits, and is then stored in the file under its lock.
  // 0; the store's status when the file cannot be written (the choice holds
  // for this process all the same); KEST_E_INVALID_PARAMETER for any other
  // value, which changes nothing. Any thread.
  int choose(int choice) EXCLUDES(choiceLock_);

  // KVAGetPrivacy: the stored choice, 0, 1 or 2 (not chosen), or a negative
  // status when the store cannot be read. Changes nothing. Any thread.
  int stored() const;

 private:
  // What identifies a version of the file: a rewrite changes it.
  struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0, changed = 0;  // nanoseconds
    bool operator==(const FileStamp&) const = default;
  };
  FileStamp stampOfFile() const;
  void watch(std::stop_token stop);
  // One look at the file: reads it when it changed, and takes up a stored
  // choice that differs from the one last seen there. True when that
  // choice allows reporting where it was refused.
  bool lookAtFile() EXCLUDES(choiceLock_);

  VorlanXML* const store_;
  const std::string path_;
  const int encoding_;
  const std::uint32_t identityFlags_;
  LogContext* const log_;

  std::atomic<bool> on_{true};
  Mutex choiceLock_;
  // The stored choice as this process last saw the file hold it.
  int lastStored_ GUARDED_BY(choiceLock_) = kPrivacyNotChosen;
  // Counts choices made here: a read of the file that began before one is
  // stale.
  std::atomic<std::uint64_t> choices_{0};

  // The watch's own (and the opening thread's, before the watch starts).
  FileStamp seen_;
  int lastFailure_ = 0;
  std::function<void()> allowed_;
  std::mutex wakeLock_;
  std::condition_variable_any wake_;
  std::jthread watch_;
};

}  // namespace vorlan

#endif
