// Memory pools over APR, and small owners for APR and C resources.
#ifndef VORLAN_RUNTIME_KESTMEM_H
#define VORLAN_RUNTIME_KESTMEM_H

#include <apr_pools.h>
#include <apr_thread_mutex.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "runtime/status.h"
#include "runtime/threadAnnotations.h"

namespace vorlan {

// Creates a pool with an allocator of its own (guarded by a mutex, since
// APR threads allocate from their parent's allocator). With `maxFree` other
// than 0 the allocator hands memory beyond that size back to the system at
// once. `parent` may be null. `label`, a text that outlives the pool, tags
// it for APR's pool debugging. Returns 0, or KEST_E_RT_MEMORY with *out null.
// Needs apr_initialize().
int createMemPool(apr_pool_t** out, apr_pool_t* parent, const char* label,
                  apr_size_t maxFree, LogContext* log);

// Destroys the pool in *slot, if any, and clears the slot. Returns 0.
int destroyMemPool(apr_pool_t** slot, LogContext* log);

struct PoolDeleter {
  void operator()(apr_pool_t* p) const noexcept { apr_pool_destroy(p); }
};
using PoolPtr = std::unique_ptr<apr_pool_t, PoolDeleter>;

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
// A text from malloc(), as handed to callers of the C interface.
using CText = std::unique_ptr<char, FreeDeleter>;

// An APR thread mutex made in a pool, which destroys it, as a capability
// that clang's analysis knows.
class CAPABILITY("mutex") AprMutex {
 public:
  // Makes the mutex in `pool`: APR_SUCCESS or APR's status.
  apr_status_t create(apr_pool_t* pool) {
    return apr_thread_mutex_create(&m_, APR_THREAD_MUTEX_DEFAULT, pool);
  }
  void lock() ACQUIRE() { apr_thread_mutex_lock(m_); }
  void unlock() RELEASE() { apr_thread_mutex_unlock(m_); }

 private:
  apr_thread_mutex_t* m_ = nullptr;
};

// std::mutex as a capability (libstdc++'s carries no annotations).
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// Holds a mutex (AprMutex or Mutex) for its scope.
template <class M>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  M& m_;
};

// Locks a mutex for a function that returns holding it when it succeeds:
// unlocks it when the scope ends unless keep() was called.
template <class M>
class LockUnlessKept {
 public:
  explicit LockUnlessKept(M& m) NO_THREAD_SAFETY_ANALYSIS : m_(m) { m_.lock(); }
  ~LockUnlessKept() NO_THREAD_SAFETY_ANALYSIS {
    if (!kept_) m_.unlock();
  }
  LockUnlessKept(const LockUnlessKept&) = delete;
  LockUnlessKept& operator=(const LockUnlessKept&) = delete;
  void keep() { kept_ = true; }

 private:
  M& m_;
  bool kept_ = false;
};

// Holds an APR mutex for its scope only when one is given: for accessors
// whose caller says whether it holds the lock already. The analysis cannot
// follow such a choice; functions using it say so.
class OptionalLock {
 public:
  explicit OptionalLock(AprMutex* m) NO_THREAD_SAFETY_ANALYSIS : m_(m) {
    if (m_ != nullptr) m_->lock();
  }
  ~OptionalLock() NO_THREAD_SAFETY_ANALYSIS {
    if (m_ != nullptr) m_->unlock();
  }
  OptionalLock(const OptionalLock&) = delete;
  OptionalLock& operator=(const OptionalLock&) = delete;

 private:
  AprMutex* m_;
};

// Copies `s` with malloc(); null when memory runs out.
char* copyCText(const char* s, std::size_t len);

}  // namespace vorlan

#endif
