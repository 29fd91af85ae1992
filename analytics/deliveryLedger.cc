#include "analytics/deliveryLedger.h"

namespace vorlan {

int DeliveryLedger::accept() {
  int e = current_.load();
  epochs_[e].open.fetch_add(1);
  return e;
}

void DeliveryLedger::settle(int epoch, Settlement how) {
  Epoch& e = epochs_[epoch];
  // The outcome first: a drain that sees the epoch empty sees it too.
  if (how == Settlement::kParked) e.parked.store(true);
  if (how == Settlement::kKept) e.kept.store(true);
  if (e.open.fetch_sub(1) == 1 && waiting_.load() > 0) {
    std::lock_guard<std::mutex> lock(waitLock_);
    emptied_.notify_all();
  }
}

std::int64_t DeliveryLedger::inMemory() const {
  return epochs_[0].open.load() + epochs_[1].open.load();
}

bool DeliveryLedger::waitEmpty(int e, Deadline deadline) {
  std::atomic<std::int64_t>& open = epochs_[e].open;
  if (open.load() == 0) return true;
  waiting_.fetch_add(1);
  bool empty;
  {
    std::unique_lock<std::mutex> lock(waitLock_);
    empty = emptied_.wait_until(lock, deadline, [&] { return open.load() == 0; });
  }
  waiting_.fetch_sub(1);
  return empty;
}

void DeliveryLedger::takeOutcome(int e, Drained* into) {
  into->parked = epochs_[e].parked.exchange(false) || into->parked;
  into->kept = epochs_[e].kept.exchange(false) || into->kept;
}

DeliveryLedger::Drained DeliveryLedger::drain(Deadline deadline) {
  std::lock_guard<std::mutex> turn(drainLock_);
  Drained drained;
  const int current = current_.load();
  const int older = 1 - current;
  // What the other epoch holds is older than anything in this one: records
  // an earlier drain gave up on, or a straggler that counted in just as it
  // closed.
  if (!waitEmpty(older, deadline)) {
    drained.timedOut = true;
    return drained;
  }
  takeOutcome(older, &drained);
  current_.store(older);  // later records count in the emptied epoch
  if (!waitEmpty(current, deadline)) {
    drained.timedOut = true;
    return drained;
  }
  takeOutcome(current, &drained);
  return drained;
}

}  // namespace vorlan
