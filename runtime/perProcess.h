// Process-wide state that a child made by fork() does not inherit. After a
// fork only the forking thread lives on in the child: a mutex another thread
// held stays held there for good, and threads, queues and files of the
// parent belong to the parent. So the child starts from a fresh T the first
// time it asks, and the parent's is abandoned in the child: never used,
// joined, destroyed or freed there.
#ifndef VORLAN_RUNTIME_PERPROCESS_H
#define VORLAN_RUNTIME_PERPROCESS_H

#include <unistd.h>

#include <atomic>

namespace vorlan {

template <class T>
class PerProcess {
 public:
  // This process's T, made (default-constructed) on first use. Any thread.
  // The T lives as long as the process.
  T& get() {
    const pid_t self = getpid();
    Slot* slot = slot_.load(std::memory_order_acquire);
    if (slot != nullptr && slot->owner == self) return slot->value;
    auto* fresh = new Slot{self, T{}};
    // Another thread of this process may have renewed it meanwhile; then
    // its T is the one.
    if (slot_.compare_exchange_strong(slot, fresh, std::memory_order_acq_rel))
      return fresh->value;
    delete fresh;
    return slot->value;
  }

  // Whether this process already has its own T (false before first use and
  // in a child that has not asked yet). Any thread.
  bool ownedHere() const {
    Slot* slot = slot_.load(std::memory_order_acquire);
    return slot != nullptr && slot->owner == getpid();
  }

 private:
  struct Slot {
    pid_t owner;
    T value;
  };
  std::atomic<Slot*> slot_{nullptr};
};

}  // namespace vorlan

#endif
