// The pause between cache resends while the service refuses records: none
// at first; once a record comes back (sent for the first time, or
// resent), 1 s, doubling with each pass whose records come back, up to 5
// minutes; a resent record delivered ends it. The resends themselves are
// kvaCache's, which orders a pass for the end of each pause.
//
// The cache thread reports records that came back (failed); any thread
// may report a delivery or ask. Lock-free.
#ifndef VORLAN_ANALYTICS_RESENDBACKOFF_H
#define VORLAN_ANALYTICS_RESENDBACKOFF_H

#include <apr_time.h>

#include <algorithm>
#include <atomic>

namespace vorlan {

class ResendBackoff {
 public:
  static constexpr apr_interval_time_t kFirst = apr_time_from_sec(1);
  static constexpr apr_interval_time_t kMost = apr_time_from_sec(300);

  // A record came back at `now`. True when this starts a new pause (the
  // first such record since the last pause ended: one pass, one step); the
  // caller then orders the next pass for notBefore().
  bool failed(apr_time_t now) {
    if (now < notBefore_.load()) return false;  // the same pass
    const apr_interval_time_t last = delay_.load();
    const apr_interval_time_t next =
        last == 0 ? kFirst : std::min(last * 2, kMost);
    delay_.store(next);
    notBefore_.store(now + next);
    return true;
  }
  // A resent record was delivered: the service takes them again.
  void delivered() {
    delay_.store(0);
    notBefore_.store(0);
  }
  // Whether a pass must wait at `now`.
  bool pausing(apr_time_t now) const { return now < notBefore_.load(); }
  apr_time_t notBefore() const { return notBefore_.load(); }

 private:
  std::atomic<apr_time_t> notBefore_{0};
  std::atomic<apr_interval_time_t> delay_{0};
};

}  // namespace vorlan

#endif
