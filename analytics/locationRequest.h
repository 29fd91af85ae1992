// The state of the location request (a "GetLocation" job): whether one is
// under way, how many runs its budget has left, and whether a cache resend
// waits for its reply. The jobs themselves are kvasoap's.
//
// Any thread; every operation is one atomic step.
#ifndef VORLAN_ANALYTICS_LOCATIONREQUEST_H
#define VORLAN_ANALYTICS_LOCATIONREQUEST_H

#include <atomic>

namespace vorlan {

class LocationRequest {
 public:
  // Runs of a request, first attempt and resubmissions, before it is
  // dropped; the budget is never refilled by a success.
  static constexpr int kRuns = 15;

  // Marks a request under way: true when none was (the caller then
  // dispatches one), false when one is (the asker's wish is noted, for a
  // request that ends without the location: endDropped).
  bool begin() {
    if (!pending_.exchange(true)) {
      wanted_.store(false);
      return true;
    }
    wanted_.store(true);
    return false;
  }
  // The request has ended, one way or another: the next record that lacks
  // the location may start a new one.
  void end() { pending_.store(false); }
  // The request was dropped, its budget spent: ended, and true when a
  // record asked for the location while it ran (the caller then starts a
  // new one, which that record would otherwise never see).
  bool endDropped() {
    pending_.store(false);
    return wanted_.exchange(false);
  }
  bool pending() const { return pending_.load(); }

  // Takes one run from the budget: true while runs are left. With none
  // left the budget is refilled, for the next request, and the answer is
  // false: the request is dropped.
  bool takeRun();

  // A cache resend was refused (no location yet, or privacy on): the worker
  // that stores the next location reply resends.
  void oweResend() { resendOwed_.store(true); }
  // Takes the owed resend: true when one was owed.
  bool takeOwedResend() { return resendOwed_.exchange(false); }
  bool resendOwed() const { return resendOwed_.load(); }

 private:
  std::atomic<bool> pending_{false};
  std::atomic<bool> wanted_{false};
  std::atomic<int> runsLeft_{kRuns};
  std::atomic<bool> resendOwed_{false};
};

}  // namespace vorlan

#endif
