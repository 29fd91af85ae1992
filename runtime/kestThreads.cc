#include "runtime/kestThreads.h"

#include <pthread.h>
#include <sched.h>

#include <new>

#include "runtime/kestMem.h"
#include "runtime/logging.h"

namespace vorlan {
namespace {

constexpr const char* kUnit = "kestThreads";
constexpr apr_size_t kThreadPoolMaxFree = 32;
constexpr apr_size_t kWorkerPoolMaxFree = 64;
constexpr apr_byte_t kTaskPriority = 127;

int readStopFlag(KestThread* t) {
  MutexLock lock(t->stopLock);
  return t->stopFlag;
}

std::int64_t weightOf(KestThread* t, void* item) {
  return item != nullptr && t->weightOf != nullptr
             ? static_cast<std::int64_t>(t->weightOf(item))
             : 0;
}

// An item has left the queue: its weight no longer counts.
void leftQueue(KestThread* t, void* item) {
  t->queuedBytes.fetch_sub(weightOf(t, item));
}

void releaseItem(KestThread* t, void* item) {
  leftQueue(t, item);
  if (item != nullptr && t->release != nullptr) t->release(item);
}

}  // namespace

int createKestThread(KestThread** out, int capacity, ReleaseFunc release,
                     LogContext* log, WeightFunc weightOf,
                     std::size_t maxBytes) {
  *out = nullptr;
  logEntry(log, kUnit, __LINE__);
  // APR allocates the whole queue at once and does not survive a failed
  // allocation, so the capacity is bounded here.
  if (capacity < 1 || capacity > kMaxQueueCapacity)
    return logExit(log, KEST_E_RT_MEMORY, kUnit, __LINE__);
  std::unique_ptr<KestThread> t(new (std::nothrow) KestThread);
  apr_pool_t* pool = nullptr;
  if (t == nullptr ||
      createMemPool(&pool, nullptr, "KestThread", kThreadPoolMaxFree, log) != 0)
    return logExit(log, KEST_E_RT_MEMORY, kUnit, __LINE__);
  t->pool.reset(pool);
  if (t->stopLock.create(pool) != APR_SUCCESS)
    return logExit(log, KEST_E_RT_MUTEX, kUnit, __LINE__);
  if (apr_queue_create(&t->queue, static_cast<unsigned>(capacity), pool) !=
      APR_SUCCESS)
    return logExit(log, KEST_E_RT_MEMORY, kUnit, __LINE__);
  t->capacity = capacity;
  t->release = release;
  t->weightOf = weightOf;
  t->maxBytes = weightOf != nullptr ? maxBytes : 0;
  *out = t.release();
  return logExit(log, 0, kUnit, __LINE__);
}

void blockSigpipe(sigset_t* previous) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, previous);
}

void enterLibraryThread() {
  thread_local bool entered = false;
  if (entered) return;
  entered = true;
  blockSigpipe();
  // Allowed to any process: it only gives up the right to preempt. Only
  // from the ordinary policy: a thread born of a real-time host thread
  // keeps it, or a real-time caller waiting on one of our locks could wait
  // for as long as its peers keep the CPU. Where it is refused the thread
  // runs as it is.
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0 ||
      policy != SCHED_OTHER)
    return;
  param.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

namespace {

void* APR_THREAD_FUNC runKestThread(apr_thread_t* thread, void* data) {
  enterLibraryThread();
  auto* t = static_cast<KestThread*>(data);
  return t->run(thread, t->runData);
}

}  // namespace

int startKestThread(KestThread* t, apr_thread_start_t fn, void* data,
                    LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  if (t == nullptr || t->thread != nullptr || fn == nullptr)
    return logExit(log, KEST_E_THREAD_CREATE, kUnit, __LINE__);
  t->run = fn;
  t->runData = data;
  apr_threadattr_t* attr = nullptr;
  // The thread inherits the creator's signal mask.
  sigset_t previous;
  blockSigpipe(&previous);
  bool created = apr_threadattr_create(&attr, t->pool.get()) == APR_SUCCESS &&
                 apr_thread_create(&t->thread, attr, runKestThread, t,
                                   t->pool.get()) == APR_SUCCESS;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!created) {
    t->thread = nullptr;
    return logExit(log, KEST_E_THREAD_CREATE, kUnit, __LINE__);
  }
  return logExit(log, 0, kUnit, __LINE__);
}

int putKestThread(KestThread* t, void* item, LogContext* log) {
  if (t == nullptr || t->queue == nullptr) return KEST_E_QUEUE_MISSING;
  // Counted before the push, so that the taker never takes away more than
  // was counted; given back when the push fails.
  const std::int64_t weight = weightOf(t, item);
  const std::int64_t before = t->queuedBytes.fetch_add(weight);
  // A full queue is the caller's to report (in a burst it comes in runs):
  // here only in the detail.
  if (t->maxBytes != 0 && before > 0 &&
      before + weight > static_cast<std::int64_t>(t->maxBytes)) {
    t->queuedBytes.fetch_sub(weight);
    writeLog(kLogDetail, log, "Thread queue is full %s: %d", kUnit, __LINE__);
    return KEST_E_QUEUE_FULL;
  }
  apr_status_t st = apr_queue_trypush(t->queue, item);
  if (st == APR_SUCCESS) return 0;
  t->queuedBytes.fetch_sub(weight);
  if (st == APR_EAGAIN) {
    writeLog(kLogDetail, log, "Thread queue is full %s: %d", kUnit, __LINE__);
    return KEST_E_QUEUE_FULL;
  }
  if (st == APR_EOF) return KEST_E_QUEUE_MISSING;
  writeLog(kLogExit, log, "%s: %d (%d)", kUnit, __LINE__, st);
  return KEST_E_QUEUE;
}

int takeKestThread(KestThread* t, void** item, int* stop, LogContext* log) {
  *item = nullptr;
  *stop = 0;
  if (t == nullptr || t->queue == nullptr) return KEST_E_QUEUE_MISSING;
  apr_status_t st = apr_queue_pop(t->queue, item);
  *stop = readStopFlag(t);
  if (st == APR_SUCCESS) {
    leftQueue(t, *item);
    return 0;
  }
  *item = nullptr;
  if (st == APR_EOF) return KEST_E_QUEUE_MISSING;
  writeLog(kLogExit, log, "%s: %d (%d)", kUnit, __LINE__, st);
  return KEST_E_QUEUE;
}

void drainKestThread(KestThread* t, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  if (t != nullptr && t->queue != nullptr) {
    void* item = nullptr;
    while (apr_queue_trypop(t->queue, &item) == APR_SUCCESS) {
      releaseItem(t, item);
      item = nullptr;
    }
  }
  logExit(log, 0, kUnit, __LINE__);
}

bool kestThreadStopping(KestThread* t) { return readStopFlag(t) != 0; }

bool kestThreadFull(KestThread* t, std::size_t weight) {
  if (t == nullptr || t->queue == nullptr) return true;
  if (apr_queue_size(t->queue) >= static_cast<unsigned>(t->capacity))
    return true;
  const std::int64_t held = t->queuedBytes.load(std::memory_order_relaxed);
  return t->maxBytes != 0 && held > 0 &&
         held + static_cast<std::int64_t>(weight) >
             static_cast<std::int64_t>(t->maxBytes);
}

std::int64_t kestThreadQueuedBytes(KestThread* t) {
  return t != nullptr ? t->queuedBytes.load() : 0;
}

void sampleKestThread(KestThread* t, LogContext* log) {
  (void)log;
  if (t != nullptr && t->queue != nullptr)
    t->lengthSnapshot = static_cast<int>(apr_queue_size(t->queue));
}

int stopKestThread(KestThread* t, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  if (t == nullptr) return logExit(log, 0, kUnit, __LINE__);
  {
    MutexLock lock(t->stopLock);
    t->stopFlag = 1;
  }
  apr_status_t st = apr_queue_trypush(t->queue, nullptr);
  if (st == APR_EOF) {
    writeLog(kLogExit, log, "Queue already shutdown %s: %d", kUnit, __LINE__);
  } else {
    // Make room for the marker; the item given up goes to its owner's
    // release function rather than being leaked. Other threads may refill
    // the queue meanwhile, so try a bounded number of times.
    for (int tries = 0; st == APR_EAGAIN && tries <= t->capacity; ++tries) {
      void* item = nullptr;
      if (apr_queue_trypop(t->queue, &item) != APR_SUCCESS) break;
      releaseItem(t, item);
      st = apr_queue_trypush(t->queue, nullptr);
    }
  }
  if (st != APR_SUCCESS && st != APR_EOF) {
    // Terminating wakes the worker; its take then reports the stop flag.
    // What is still queued can no longer be taken out: release it first.
    drainKestThread(t, log);
    apr_queue_term(t->queue);
    writeLog(kLogExit, log, "Forcing thread down %s: %d", kUnit, __LINE__);
  }
  // The flag is set before any wake-up, so a started worker always ends:
  // join it, so that nothing of ours runs once stop has returned.
  if (t->thread != nullptr && !t->joined) {
    apr_status_t retval = APR_SUCCESS;
    apr_thread_join(&retval, t->thread);
    t->joined = true;
  }
  return logExit(log, 0, kUnit, __LINE__);
}

int destroyKestThread(KestThread* t, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  if (t == nullptr) return logExit(log, 0, kUnit, __LINE__);
  if (t->thread != nullptr && !t->joined) stopKestThread(t, log);
  drainKestThread(t, log);
  apr_queue_term(t->queue);
  delete t;  // its pool takes the queue and the locks
  return logExit(log, 0, kUnit, __LINE__);
}

// A job on its way through the pool. Listed in KestPool::tasks from submit
// until a pool thread starts it, so that jobs APR drops can be released.
struct KestPoolTask {
  KestPool* pool;
  KestJobFunc fn;
  void* job;
  KestPoolTask* prev;
  KestPoolTask* next;
  bool counted;                      // counts against the pool's maxWaiting
  std::size_t weight;                // the memory it holds while it waits
  ReleaseFunc release;               // for the job when it never runs
  KestPoolTask* heldNext = nullptr;  // among the held ones
};

namespace {

void linkTask(KestPool* p, KestPoolTask* task) REQUIRES(p->tasksLock) {
  task->next = p->tasks;
  if (p->tasks != nullptr) p->tasks->prev = task;
  p->tasks = task;
  if (task->counted) {
    ++p->waiting;
    p->waitingBytes += task->weight;
  }
}

void unlinkTask(KestPool* p, KestPoolTask* task) REQUIRES(p->tasksLock) {
  if (task->counted) {
    --p->waiting;
    p->waitingBytes -= task->weight;
  }
  if (task->prev != nullptr)
    task->prev->next = task->next;
  else
    p->tasks = task->next;
  if (task->next != nullptr) task->next->prev = task->prev;
  task->prev = task->next = nullptr;
}

// How many submitted jobs may wait in APR's queue.
apr_size_t handOnLimit(const KestPool* p) {
  return static_cast<apr_size_t>(p->maximum > 0 ? p->maximum : 1);
}

void holdTask(KestPool* p, KestPoolTask* task) REQUIRES(p->tasksLock) {
  task->heldNext = nullptr;
  if (p->heldLast != nullptr)
    p->heldLast->heldNext = task;
  else
    p->heldFirst = task;
  p->heldLast = task;
}

void* APR_THREAD_FUNC runPoolTask(apr_thread_t*, void* data);

// Gives `task` to APR. APR_ENOMEM when APR made no task of it; any other
// failure is a thread that could not be started for it, and the task is
// queued all the same: it runs on an existing thread, or is released at
// cancel or destroy.
apr_status_t pushTask(KestPool* p, KestPoolTask* task, bool scheduled,
                      apr_interval_time_t delay) {
  // The owner tag is compared by address: always the same pointer.
  auto* owner = const_cast<char*>(p->name.c_str());
  apr_status_t st = scheduled
                        ? apr_thread_pool_schedule(p->threads, runPoolTask,
                                                   task, delay, owner)
                        : apr_thread_pool_push(p->threads, runPoolTask, task,
                                               kTaskPriority, owner);
  return st == APR_ENOMEM ? st : APR_SUCCESS;
}

// Counts the calling thread among those about to push to APR, unless the
// pool is stopping (false: it must not push). Paired with leavePush.
void leavePush(KestPool* p) {
  // The last one out wakes a stopping thread waiting for it.
  if (p->entering.fetch_sub(1) == 1 && p->stopping.load() != 0)
    p->entering.notify_all();
}

bool enterPush(KestPool* p) {
  p->entering.fetch_add(1);
  if (p->stopping.load() == 0) return true;
  // Stepping back counts as leaving: the stopping thread may be waiting
  // for this very count.
  leavePush(p);
  return false;
}

// Sets the stopping flag and waits until no thread is on its way into
// APR's queue: from then on nothing enters it. Pushes are short; the wait
// sleeps rather than spins, so that a pushing thread of lower priority
// gets the CPU to finish.
void stopPushes(KestPool* p) {
  p->stopping.store(1);
  for (int n = p->entering.load(); n != 0; n = p->entering.load())
    p->entering.wait(n);
}

// Hands held jobs on to APR while its queue has room; none once cancel has
// begun.
void handOnHeldTasks(KestPool* p) {
  if (!enterPush(p)) return;
  for (;;) {
    KestPoolTask* next = nullptr;
    {
      MutexLock lock(p->tasksLock);
      next = p->heldFirst;
      if (next == nullptr || p->handedOn >= handOnLimit(p)) break;
      p->heldFirst = next->heldNext;
      if (p->heldFirst == nullptr) p->heldLast = nullptr;
      ++p->handedOn;
    }
    if (pushTask(p, next, false, 0) != APR_SUCCESS) {
      // Held again, first in line, for the next job that starts.
      MutexLock lock(p->tasksLock);
      --p->handedOn;
      next->heldNext = p->heldFirst;
      p->heldFirst = next;
      if (p->heldLast == nullptr) p->heldLast = next;
      break;
    }
  }
  leavePush(p);
}

// The task that asks for a thread: the thread it starts is the library's
// from then on, like one that starts with a job.
void* APR_THREAD_FUNC runNothing(apr_thread_t*, void*) {
  enterLibraryThread();
  return nullptr;
}

// APR starts a thread only for a push that finds none idle, and a thread
// it wakes counts as idle until it runs: a burst pushed while one thread
// was waking leaves every job of it to that thread, however long each
// takes. So a job that starts while others wait and no thread is idle asks
// for one more, by pushing a task that does nothing; the thread is then
// made on this thread of the pool. APR drops the task at cancel like any
// of the pool's.
void askForThread(KestPool* p) {
  if (apr_thread_pool_idle_count(p->threads) != 0 ||
      apr_thread_pool_threads_count(p->threads) >=
          static_cast<apr_size_t>(p->maximum) ||
      !enterPush(p))
    return;
  apr_thread_pool_push(p->threads, runNothing, nullptr, kTaskPriority,
                       const_cast<char*>(p->name.c_str()));
  leavePush(p);
}

void* APR_THREAD_FUNC runPoolTask(apr_thread_t*, void* data) {
  // Pool threads are the library's own, whoever made them (APR starts them
  // from the thread that pushes).
  enterLibraryThread();
  auto* task = static_cast<KestPoolTask*>(data);
  KestPool* p = task->pool;
  bool held = false;
  apr_size_t waiting = 0;  // in APR's queue, not started
  {
    MutexLock lock(p->tasksLock);
    unlinkTask(p, task);
    if (task->counted) --p->handedOn;
    held = p->heldFirst != nullptr;
    waiting = p->handedOn;
  }
  // Its place in APR's queue goes to the next held job.
  if (held) handOnHeldTasks(p);
  if (waiting != 0) askForThread(p);
  task->fn(task->job);
  delete task;
  return nullptr;
}

// Releases every job still listed: APR removed them without running them,
// or they were still held.
void releaseWaitingTasks(KestPool* p) {
  KestPoolTask* list = nullptr;
  {
    MutexLock lock(p->tasksLock);
    list = p->tasks;
    p->tasks = nullptr;
    p->waiting = 0;
    p->waitingBytes = 0;
    p->heldFirst = p->heldLast = nullptr;
    p->handedOn = 0;
  }
  while (list != nullptr) {
    KestPoolTask* next = list->next;
    if (list->release != nullptr && list->job != nullptr)
      list->release(list->job);
    delete list;
    list = next;
  }
}

}  // namespace

int createKestPool(KestPool** out, int minimum, int maximum, const char* name,
                   ReleaseFunc release, LogContext* log) {
  *out = nullptr;
  logEntry(log, kUnit, __LINE__);
  if (name == nullptr || minimum < 0 || maximum < 1)
    return logExit(log, KEST_E_RT_MEMORY, kUnit, __LINE__);
  std::unique_ptr<KestPool> p(new (std::nothrow) KestPool);
  apr_pool_t* pool = nullptr;
  if (p == nullptr ||
      createMemPool(&pool, nullptr, "KestPool", kWorkerPoolMaxFree, log) != 0)
    return logExit(log, KEST_E_RT_MEMORY, kUnit, __LINE__);
  p->pool.reset(pool);
  try {
    p->name = name;
  } catch (const std::bad_alloc&) {
    return logExit(log, KEST_E_RT_MEMORY, kUnit, __LINE__);
  }
  if (p->tasksLock.create(pool) != APR_SUCCESS)
    return logExit(log, KEST_E_RT_MUTEX, kUnit, __LINE__);
  // No thread yet: APR starts one for a pushed job when none is idle (the
  // threshold of waiting jobs is 0), up to the maximum. Every thread made
  // stays until the pool goes: one APR lets end when idle detaches and
  // frees its own memory pool after it has left APR's count, which the
  // pool's destruction may already be freeing.
  if (apr_thread_pool_create(&p->threads, 0, static_cast<apr_size_t>(maximum),
                             pool) != APR_SUCCESS)
    return logExit(log, KEST_E_RT_MEMORY, kUnit, __LINE__);
  apr_thread_pool_threshold_set(p->threads, 0);
  apr_thread_pool_idle_max_set(p->threads, static_cast<apr_size_t>(maximum));
  p->minimum = minimum;
  p->maximum = maximum;
  p->release = release;
  *out = p.release();
  return logExit(log, 0, kUnit, __LINE__);
}

int startKestPool(KestPool* p, LogContext* log) {
  (void)p;
  logEntry(log, kUnit, __LINE__);
  return logExit(log, 0, kUnit, __LINE__);
}

namespace {

// Queues a task with APR: pushed now, or scheduled after `delay` (when
// `scheduled`).
int enqueueTask(KestPool* p, KestJobFunc fn, void* job, std::size_t weight,
                bool scheduled, apr_interval_time_t delay,
                ReleaseFunc release) {
  if (p == nullptr || p->threads == nullptr || fn == nullptr) return APR_EINVAL;
  // Made before anything is locked: no submitting thread waits on another's
  // allocation.
  auto* task = new (std::nothrow) KestPoolTask{
      p,      fn, job, nullptr, nullptr, !scheduled, scheduled ? 0 : weight,
      release};
  if (task == nullptr) return APR_ENOMEM;
  if (!enterPush(p)) {
    delete task;
    return APR_EINVAL;
  }
  apr_status_t st = APR_SUCCESS;
  bool push = true;
  {
    MutexLock lock(p->tasksLock);
    if (!scheduled && p->waiting != 0 &&
        ((p->maxWaiting != 0 && p->waiting >= p->maxWaiting) ||
         (p->maxWaitingBytes != 0 &&
          p->waitingBytes + weight > p->maxWaitingBytes))) {
      st = APR_EAGAIN;
      push = false;
    } else {
      linkTask(p, task);
      if (!scheduled) {
        // Behind the held jobs, or held itself when APR's queue is full.
        if (p->heldFirst != nullptr || p->handedOn >= handOnLimit(p)) {
          holdTask(p, task);
          push = false;
        } else {
          ++p->handedOn;
        }
      }
    }
  }
  if (st == APR_EAGAIN) {
    leavePush(p);
    delete task;
    return st;
  }
  // The push wakes a thread, with nothing of ours held.
  if (push && pushTask(p, task, scheduled, delay) != APR_SUCCESS) {
    // APR made no task of it: the caller keeps the job.
    {
      MutexLock lock(p->tasksLock);
      unlinkTask(p, task);
      if (!scheduled) --p->handedOn;
    }
    delete task;
    st = APR_ENOMEM;
  }
  leavePush(p);
  return st;
}

}  // namespace

int submitKestPool(KestPool* p, KestJobFunc fn, void* job, std::size_t weight) {
  return enqueueTask(p, fn, job, weight, false, 0,
                     p != nullptr ? p->release : nullptr);
}

bool kestPoolFull(const KestPool* p, std::size_t weight) {
  if (p == nullptr || p->stopping.load() != 0) return true;
  const apr_size_t waiting = p->waiting.load(std::memory_order_relaxed);
  return waiting != 0 &&
         ((p->maxWaiting != 0 && waiting >= p->maxWaiting) ||
          (p->maxWaitingBytes != 0 &&
           p->waitingBytes.load(std::memory_order_relaxed) + weight >
               p->maxWaitingBytes));
}

bool kestPoolHasRoom(KestPool* p) {
  if (p == nullptr) return false;
  MutexLock lock(p->tasksLock);
  return (p->maxWaiting == 0 || p->waiting <= p->maxWaiting / 2) &&
         (p->maxWaitingBytes == 0 || p->waitingBytes <= p->maxWaitingBytes / 2);
}

int scheduleKestPool(KestPool* p, KestJobFunc fn, void* job,
                     apr_interval_time_t delay, ReleaseFunc release) {
  return enqueueTask(p, fn, job, 0, true, delay, release);
}

void sampleKestPool(KestPool* p, LogContext* log) {
  (void)log;
  if (p == nullptr || p->threads == nullptr) return;
  {
    MutexLock lock(p->tasksLock);
    p->queued = p->waiting;
  }
  p->busy = apr_thread_pool_busy_count(p->threads);
  p->run = apr_thread_pool_tasks_run_count(p->threads);
}

int cancelKestPool(KestPool* p, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  if (p == nullptr) return logExit(log, KEST_E_POOL_CANCEL, kUnit, __LINE__);
  stopPushes(p);
  // Removes the waiting tasks of this owner and waits for its running ones.
  apr_status_t st = apr_thread_pool_tasks_cancel(
      p->threads, const_cast<char*>(p->name.c_str()));
  // Whatever is still listed was removed unrun.
  releaseWaitingTasks(p);
  if (st != APR_SUCCESS)
    return logExit(log, KEST_E_POOL_CANCEL, kUnit, __LINE__);
  return logExit(log, 0, kUnit, __LINE__);
}

int destroyKestPool(KestPool* p, LogContext* log) {
  logEntry(log, kUnit, __LINE__);
  if (p == nullptr) return logExit(log, 0, kUnit, __LINE__);
  // Nothing more enters APR's queue while it is taken down.
  stopPushes(p);
  apr_thread_pool_destroy(p->threads);  // waits for the threads to end
  releaseWaitingTasks(p);
  delete p;  // its pool takes the locks
  return logExit(log, 0, kUnit, __LINE__);
}

}  // namespace vorlan
