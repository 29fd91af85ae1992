// One worker thread fed by a bounded queue (KestThread), and a pool of worker
// threads running submitted jobs (KestPool). Every operation takes a log
// context, which may be null, and logs its entry and exit on it.
#ifndef VORLAN_RUNTIME_KESTTHREADS_H
#define VORLAN_RUNTIME_KESTTHREADS_H

#include <apr_queue.h>
#include <apr_thread_mutex.h>
#include <apr_thread_pool.h>
#include <apr_thread_proc.h>
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/kestMem.h"
#include "runtime/status.h"

namespace vorlan {

// Releases an item that was queued but never handled.
using ReleaseFunc = void (*)(void* item);
// The memory an item holds while it waits, as its queue counts it.
using WeightFunc = std::size_t (*)(void* item);

struct KestThread {
  PoolPtr pool;  // owns the queue, the locks and the thread
  apr_thread_t* thread = nullptr;
  apr_thread_start_t run = nullptr;  // what the thread runs, and with what
  void* runData = nullptr;
  AprMutex stopLock;
  apr_queue_t* queue = nullptr;
  int capacity = 0;
  int lengthSnapshot = 0;
  int stopFlag GUARDED_BY(stopLock) = 0;
  ReleaseFunc release = nullptr;
  // Bound on the memory the queued items hold (0: none), and what they
  // hold now, by the weight function.
  WeightFunc weightOf = nullptr;
  std::size_t maxBytes = 0;
  std::atomic<std::int64_t> queuedBytes{0};
  bool joined = false;
};

// The largest queue a worker may have.
inline constexpr int kMaxQueueCapacity = 1 << 20;

// Creates a worker with a queue of `capacity` items (1 to
// kMaxQueueCapacity) and no thread yet.
// `release` (may be null) receives every item that leaves the queue without
// being handled: by drain, by stop on a full queue, by destroy. With
// `weightOf` and `maxBytes`, the queue is also full once the items in it
// hold `maxBytes` (one item is always taken into an empty queue).
// 0; KEST_E_RT_MEMORY memory, pool or queue; KEST_E_RT_MUTEX a lock.
int createKestThread(KestThread** out, int capacity, ReleaseFunc release,
                     LogContext* log, WeightFunc weightOf = nullptr,
                     std::size_t maxBytes = 0);

// Starts the thread, one of the library's own (see enterLibraryThread); `fn`
// receives the APR thread and `data`. 0, or KEST_E_THREAD_CREATE. Contract of
// `fn`: loop on takeKestThread() and return as soon as it hands out the stop
// flag set, releasing (not handling) the item that came with it.
int startKestThread(KestThread* t, apr_thread_start_t fn, void* data,
                    LogContext* log);

// Queues `item` without waiting; any thread may call it. 0; KEST_E_QUEUE_FULL
// full; KEST_E_QUEUE_MISSING the queue has been terminated; KEST_E_QUEUE any
// other failure.
int putKestThread(KestThread* t, void* item, LogContext* log);

// Waits for the next item. *item and *stop (read under the stop lock) are
// set with every result. 0; KEST_E_QUEUE_MISSING terminated; KEST_E_QUEUE
// interrupted or failed. Only the worker's own thread calls it.
int takeKestThread(KestThread* t, void** item, int* stop, LogContext* log);

// Takes every waiting item without waiting and hands each non-null one to
// the release function.
void drainKestThread(KestThread* t, LogContext* log);

// The stop flag, read under the stop lock. Any thread.
bool kestThreadStopping(KestThread* t);

// Whether an item of `weight` bytes would find the queue full, by the same
// hint: for refusing an item before it is made; put decides. Any thread.
bool kestThreadFull(KestThread* t, std::size_t weight);

// What the queued items hold by the weight function (0: none queued, when
// there is one). Any thread; a hint that may be stale at once.
std::int64_t kestThreadQueuedBytes(KestThread* t);

// Stores the queue's current length in lengthSnapshot.
void sampleKestThread(KestThread* t, LogContext* log);

// Tells the worker to stop (stop flag, then a null marker in the queue) and
// joins its thread when it was started. A full queue gives up its oldest
// item, to the release function, to make room for the marker. Returns 0.
// Called by one closing thread, never by the worker itself.
int stopKestThread(KestThread* t, LogContext* log);

// Stops the worker if that was not done, releases what is still queued,
// terminates the queue and frees everything. A null worker is accepted.
int destroyKestThread(KestThread* t, LogContext* log);

// Runs `job` on one of the pool's threads.
using KestJobFunc = void (*)(void* job);

struct KestPoolTask;

// The pool starts its threads as jobs come, up to `maximum`; once made,
// they stay until the pool goes.
// Lock rules: tasksLock is held only over the pool's own lists and counts,
// never across a call into APR; nothing of ours is held while APR's queue
// is pushed (which wakes a thread), so a submitting thread never waits for
// another across work.
struct KestPool {
  PoolPtr pool;  // owns the thread pool and the locks
  apr_thread_pool_t* threads = nullptr;
  AprMutex tasksLock;
  std::string name;  // its c_str() is the owner tag of every task
  int minimum = 0;
  int maximum = 0;
  apr_size_t queued = 0;
  apr_size_t busy = 0;
  apr_size_t run = 0;
  // Set by cancel and destroy; any thread may read it. Once it is set,
  // nothing more enters APR's queue: a thread counts itself in `entering`
  // before it reads the flag and out after its push, and cancel waits for
  // the count to fall to 0 before it takes the waiting tasks away (both
  // sequentially consistent).
  std::atomic<int> stopping{0};
  std::atomic<int> entering{0};
  ReleaseFunc release = nullptr;
  // Submitted jobs that have not started, how many there are and the
  // memory they hold (their weights); at most maxWaiting of them, holding
  // at most maxWaitingBytes, may wait (0: no bound; a job is always taken
  // when none waits).
  // `waiting` and `waitingBytes` change under tasksLock only; any thread
  // may read them as a hint (kestPoolFull).
  KestPoolTask* tasks GUARDED_BY(tasksLock) = nullptr;
  std::atomic<apr_size_t> waiting{0};
  std::atomic<std::size_t> waitingBytes{0};
  apr_size_t maxWaiting = 0;
  std::size_t maxWaitingBytes = 0;
  // APR inserts each task after every waiting one of its priority, walking
  // them all: at most `maximum` submitted jobs wait in its queue, the others
  // here in submission order, handed on as jobs start.
  KestPoolTask* heldFirst GUARDED_BY(tasksLock) = nullptr;
  KestPoolTask* heldLast GUARDED_BY(tasksLock) = nullptr;
  apr_size_t handedOn GUARDED_BY(tasksLock) = 0;  // in APR's queue
};

// Creates a pool without threads; they start as jobs come, up to
// `maximum`, and stay once made (`minimum` is kept for the statistics).
// `release` (may be null) receives jobs that were submitted but never ran.
// 0; KEST_E_RT_MEMORY memory or thread pool; KEST_E_RT_MUTEX a lock.
int createKestPool(KestPool** out, int minimum, int maximum, const char* name,
                   ReleaseFunc release, LogContext* log);

// Nothing to start: the threads come with the jobs; 0.
int startKestPool(KestPool* p, LogContext* log);

// Queues `job` for `fn`, with the pool's name as owner; it holds `weight`
// bytes while it waits. Returns APR's status: APR_SUCCESS when accepted
// (the pool then owns the job), an error when refused (the caller keeps
// it): APR_EAGAIN when the waiting jobs are at maxWaiting or would hold
// more than maxWaitingBytes, APR_EINVAL once the pool is cancelled. Any
// thread may call it; it never waits for a job.
int submitKestPool(KestPool* p, KestJobFunc fn, void* job,
                   std::size_t weight = 0);

// True when the waiting jobs are at most half of each bound (maxWaiting,
// maxWaitingBytes) that is set: a moment to hand the pool more. Any thread.
bool kestPoolHasRoom(KestPool* p);

// Whether a job of `weight` bytes would find the waiting jobs at a bound,
// by a reading without the lock: for refusing a job before it is made. A
// hint that may be stale at once; submit decides. Any thread.
bool kestPoolFull(const KestPool* p, std::size_t weight);

// The same, run once `delay` has passed (a scheduled task: it is not
// counted against maxWaiting). Cancel drops it like a waiting job, handing
// `job` to `release` (may be null) rather than the pool's.
int scheduleKestPool(KestPool* p, KestJobFunc fn, void* job,
                     apr_interval_time_t delay, ReleaseFunc release);

// Stores the number of waiting jobs (scheduled tasks not among them), busy
// threads and tasks run.
void sampleKestPool(KestPool* p, LogContext* log);

// Sets the stopping flag, drops every waiting job (to the release function)
// and waits for running jobs to finish. 0, or KEST_E_POOL_CANCEL. Never call it
// from one of the pool's threads.
int cancelKestPool(KestPool* p, LogContext* log);

// Sets the stopping flag, ends the threads (waiting for them), releases
// jobs that never ran and frees the pool. A null pool is accepted.
int destroyKestPool(KestPool* p, LogContext* log);

struct KestThreadDeleter {
  void operator()(KestThread* t) const noexcept {
    destroyKestThread(t, nullptr);
  }
};
// The owner of a worker: destroys it (stopping it first) when it goes.
using KestThreadPtr = std::unique_ptr<KestThread, KestThreadDeleter>;

struct KestPoolDeleter {
  void operator()(KestPool* p) const noexcept { destroyKestPool(p, nullptr); }
};
// The owner of a pool: destroys it when it goes.
using KestPoolPtr = std::unique_ptr<KestPool, KestPoolDeleter>;

// Blocks SIGPIPE for the calling thread, handing the mask it replaced to
// *previous when given. Threads of the library run with it blocked, so that
// a peer closing a connection gives EPIPE there and never signals the host.
void blockSigpipe(sigset_t* previous = nullptr);

// Makes the calling thread one of the library's own, once per thread:
// SIGPIPE blocked, and scheduled as SCHED_BATCH, so that a thread the
// library wakes never takes the CPU from the application thread that woke
// it (a woken batch thread does not preempt a running one). Called by
// every thread the library starts, first thing, and by nothing else: the
// application's threads keep their own scheduling.
void enterLibraryThread();

}  // namespace vorlan

#endif
