// The ledger of the records this process accepted: each is counted from
// its acceptance until it has left the process's memory, delivered, written
// to the offline cache, or dropped. KVAFlush waits on it.
//
// Records are counted in two alternating epochs: a drain moves later
// records to the other epoch, then waits until the one it closed is
// empty, so that it waits for exactly the records accepted before it,
// however busy the application keeps the library. Drains take turns.
//
// Any thread: accept and settle are one atomic step each (a settle that
// empties an epoch someone waits for also takes waitLock_ to wake them).
#ifndef VORLAN_ANALYTICS_DELIVERYLEDGER_H
#define VORLAN_ANALYTICS_DELIVERYLEDGER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vorlan {

// How a record left the process's memory.
enum class Settlement {
  kDelivered,  // the service took it
  kParked,     // written to the cache for want of the location
  kKept,       // written to the cache, or dropped: not delivered
  kWithdrawn,  // never accepted after all (its call failed)
};

class DeliveryLedger {
 public:
  // Counts a record in: the epoch its settlement counts in.
  int accept();
  // Counts it out, as `how`. Exactly once per accept.
  void settle(int epoch, Settlement how);

  // What a drain found of the records it waited for.
  struct Drained {
    bool timedOut = false;  // some were still in memory at the deadline
    bool parked = false;    // some went to the cache for the location
    bool kept = false;      // some went to the cache, or were dropped
  };
  // Waits, until `deadline` at most, for every record accepted before the
  // call to settle, and tells how they did (records of earlier drains that
  // were not waited for out count here too). Never waits when none is in
  // memory.
  using Deadline = std::chrono::steady_clock::time_point;
  Drained drain(Deadline deadline);

  // Records in memory now, of both epochs.
  std::int64_t inMemory() const;

 private:
  struct Epoch {
    std::atomic<std::int64_t> open{0};
    std::atomic<bool> parked{false};
    std::atomic<bool> kept{false};
  };
  // Waits for epoch `e` to empty; false at the deadline.
  bool waitEmpty(int e, Deadline deadline);
  // Reads and clears what the epoch's settlements said.
  void takeOutcome(int e, Drained* into);

  std::mutex drainLock_;  // one drain at a time
  std::atomic<int> current_{0};
  Epoch epochs_[2];
  std::atomic<int> waiting_{0};  // drains waiting, to wake on an empty epoch
  std::mutex waitLock_;
  std::condition_variable emptied_;
};

}  // namespace vorlan

#endif
