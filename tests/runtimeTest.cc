// Worker threads with bounded queues, worker pools and memory pools.
#include <apr_allocator.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/kestMem.h"
#include "runtime/kestThreads.h"
#include "testUtil.h"

namespace vorlan {
namespace {

// A gate that threads wait at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits, boundedly, for a condition another thread makes true.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Items are ints owned by the queue; releasing one records it.
std::mutex releasedMutex;
std::vector<int> released;
void releaseInt(void* item) {
  std::lock_guard<std::mutex> lock(releasedMutex);
  released.push_back(*static_cast<int*>(item));
  delete static_cast<int*>(item);
}
std::vector<int> releasedItems() {
  std::lock_guard<std::mutex> lock(releasedMutex);
  return released;
}

struct Worker {
  KestThread* thread = nullptr;
  Gate gate;
  std::atomic<int> taken{0};
  std::mutex handledMutex;
  std::vector<int> handled;
};

// Waits at the gate before handling each item; ends on the stop flag.
void* APR_THREAD_FUNC workerMain(apr_thread_t*, void* data) {
  auto* w = static_cast<Worker*>(data);
  for (;;) {
    void* item = nullptr;
    int stop = 0;
    int rc = takeKestThread(w->thread, &item, &stop, nullptr);
    if (stop != 0 || rc != 0) {
      if (item != nullptr) releaseInt(item);
      return nullptr;
    }
    ++w->taken;
    w->gate.wait();
    if (item != nullptr) {
      std::lock_guard<std::mutex> lock(w->handledMutex);
      w->handled.push_back(*static_cast<int*>(item));
      delete static_cast<int*>(item);
    }
  }
}

class KestThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { released.clear(); }
};

TEST_F(KestThreadTest, FullQueueRefusesAtOnceAndDrainReleases) {
  KestThread* t = nullptr;
  ASSERT_EQ(createKestThread(&t, 1, releaseInt, nullptr), 0);
  EXPECT_EQ(putKestThread(t, new int(1), nullptr), 0);
  int* second = new int(2);
  EXPECT_STATUS(putKestThread(t, second, nullptr), KEST_E_QUEUE_FULL);
  delete second;  // refused: still the caller's
  sampleKestThread(t, nullptr);
  EXPECT_EQ(t->lengthSnapshot, 1);
  drainKestThread(t, nullptr);
  EXPECT_EQ(releasedItems(), std::vector<int>{1});
  // Never started: stop returns without waiting for a thread.
  EXPECT_EQ(putKestThread(t, new int(3), nullptr), 0);
  EXPECT_EQ(stopKestThread(t, nullptr), 0);
  EXPECT_EQ(destroyKestThread(t, nullptr), 0);
  EXPECT_EQ(releasedItems(), (std::vector<int>{1, 3}));
  EXPECT_EQ(destroyKestThread(nullptr, nullptr), 0);
  KestThread* none = reinterpret_cast<KestThread*>(1);
  EXPECT_NE(createKestThread(&none, 0, releaseInt, nullptr), 0);
  EXPECT_EQ(none, nullptr);
}

// An item's weight is the int it holds.
std::size_t intWeight(void* item) {
  return static_cast<std::size_t>(*static_cast<int*>(item));
}

// A queue bounded by the memory its items hold: full once the next item
// would take it past the bound, whatever the count; one item always goes
// into an empty queue; what leaves (taken or drained) makes room again.
TEST_F(KestThreadTest, MemoryBoundRefusesWhatWouldNotFit) {
  KestThread* t = nullptr;
  ASSERT_EQ(createKestThread(&t, 100, releaseInt, nullptr, intWeight, 1000),
            0);
  EXPECT_EQ(putKestThread(t, new int(5000), nullptr), 0);  // alone: taken
  int* more = new int(1);
  EXPECT_STATUS(putKestThread(t, more, nullptr), KEST_E_QUEUE_FULL);
  void* item = nullptr;
  int stop = 0;
  ASSERT_EQ(takeKestThread(t, &item, &stop, nullptr), 0);
  delete static_cast<int*>(item);
  EXPECT_EQ(kestThreadQueuedBytes(t), 0);
  EXPECT_EQ(putKestThread(t, new int(600), nullptr), 0);
  EXPECT_EQ(putKestThread(t, new int(400), nullptr), 0);  // exactly full
  EXPECT_STATUS(putKestThread(t, more, nullptr), KEST_E_QUEUE_FULL);
  EXPECT_EQ(kestThreadQueuedBytes(t), 1000);
  drainKestThread(t, nullptr);
  EXPECT_EQ(kestThreadQueuedBytes(t), 0);
  EXPECT_EQ(putKestThread(t, more, nullptr), 0);
  EXPECT_EQ(destroyKestThread(t, nullptr), 0);
  EXPECT_EQ(releasedItems(), (std::vector<int>{600, 400, 1}));
}

TEST_F(KestThreadTest, WorkerHandlesItemsInOrderUntilStopped) {
  Worker w;
  ASSERT_EQ(createKestThread(&w.thread, 8, releaseInt, nullptr), 0);
  ASSERT_EQ(startKestThread(w.thread, workerMain, &w, nullptr), 0);
  w.gate.open();
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(putKestThread(w.thread, new int(i), nullptr), 0);
  ASSERT_TRUE(eventually([&] { return w.taken.load() == 5; }));
  EXPECT_EQ(stopKestThread(w.thread, nullptr), 0);
  EXPECT_EQ(w.handled, (std::vector<int>{0, 1, 2, 3, 4}));
  // After the worker ended, puts still queue; destroy releases them.
  EXPECT_EQ(putKestThread(w.thread, new int(9), nullptr), 0);
  EXPECT_EQ(destroyKestThread(w.thread, nullptr), 0);
  EXPECT_EQ(releasedItems(), std::vector<int>{9});
}

TEST_F(KestThreadTest, WorkerThreadsRunWithSigpipeBlocked) {
  KestThread* t = nullptr;
  ASSERT_EQ(createKestThread(&t, 1, releaseInt, nullptr), 0);
  static std::atomic<int> blocked{-1};
  ASSERT_EQ(startKestThread(
                t,
                [](apr_thread_t*, void*) -> void* {
                  sigset_t mask;
                  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
                  blocked = sigismember(&mask, SIGPIPE);
                  return nullptr;
                },
                nullptr, nullptr),
            0);
  EXPECT_EQ(stopKestThread(t, nullptr), 0);
  EXPECT_EQ(blocked.load(), 1);
  // The creating thread's own mask is left as it was.
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGPIPE), 0);
  destroyKestThread(t, nullptr);
}

TEST_F(KestThreadTest, StopWithAFullQueueReleasesOneItemAndJoins) {
  Worker w;
  ASSERT_EQ(createKestThread(&w.thread, 1, releaseInt, nullptr), 0);
  ASSERT_EQ(startKestThread(w.thread, workerMain, &w, nullptr), 0);
  ASSERT_EQ(putKestThread(w.thread, new int(1), nullptr), 0);
  ASSERT_TRUE(eventually([&] { return w.taken.load() == 1; }));  // held
  ASSERT_EQ(putKestThread(w.thread, new int(2), nullptr), 0);    // now full

  std::atomic<bool> stopped{false};
  std::thread closer([&] {
    stopKestThread(w.thread, nullptr);
    stopped = true;
  });
  // The waiting item makes room for the marker and goes to its owner.
  ASSERT_TRUE(
      eventually([] { return releasedItems() == std::vector<int>{2}; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(stopped.load()) << "stop must wait for the running item";
  w.gate.open();
  closer.join();
  EXPECT_EQ(w.handled, std::vector<int>{1});
  EXPECT_EQ(destroyKestThread(w.thread, nullptr), 0);
  EXPECT_EQ(releasedItems(), std::vector<int>{2});
}

// Pool jobs: each records whether the pool was stopping when it ran.
struct PoolJob {
  KestPool* pool;
  Gate* gate;
  std::atomic<int>* started;
  std::atomic<int>* sawStopping;
  std::atomic<int>* finished;
};

void runPoolJob(void* data) {
  auto* job = static_cast<PoolJob*>(data);
  ++*job->started;
  if (job->gate != nullptr) job->gate->wait();
  if (job->pool->stopping) ++*job->sawStopping;
  ++*job->finished;
  delete job;
}

std::atomic<int> poolReleased{0};
void releasePoolJob(void* data) {
  ++poolReleased;
  delete static_cast<PoolJob*>(data);
}

TEST(KestPoolTest, RunsJobsAndCancelWaitsForTheRunningOne) {
  poolReleased = 0;
  KestPool* pool = nullptr;
  ASSERT_EQ(createKestPool(&pool, 1, 1, "KestSoap", releasePoolJob, nullptr),
            0);
  ASSERT_EQ(startKestPool(pool, nullptr), 0);
  Gate gate;
  std::atomic<int> started{0}, sawStopping{0}, finished{0};
  ASSERT_EQ(submitKestPool(
                pool, runPoolJob,
                new PoolJob{pool, &gate, &started, &sawStopping, &finished}),
            APR_SUCCESS);
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(submitKestPool(pool, runPoolJob,
                             new PoolJob{pool, nullptr, &started, &sawStopping,
                                         &finished}),
              APR_SUCCESS);
  sampleKestPool(pool, nullptr);
  EXPECT_EQ(pool->queued, 3u);
  EXPECT_EQ(pool->busy, 1u);

  std::atomic<bool> cancelled{false};
  std::thread closer([&] {
    EXPECT_EQ(cancelKestPool(pool, nullptr), 0);
    cancelled = true;
  });
  ASSERT_TRUE(eventually([&] { return pool->stopping == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(cancelled.load()) << "cancel must wait for the running job";
  gate.open();
  closer.join();
  // The waiting jobs were dropped to the release function, not leaked.
  EXPECT_EQ(poolReleased.load(), 3);
  EXPECT_EQ(finished.load(), 1);
  EXPECT_EQ(sawStopping.load(), 1) << "a job that goes on after cancel sees it";
  // Once cancelled, the pool refuses new jobs; the caller keeps them.
  auto* late = new PoolJob{pool, nullptr, &started, &sawStopping, &finished};
  EXPECT_NE(submitKestPool(pool, runPoolJob, late), APR_SUCCESS);
  delete late;
  EXPECT_EQ(destroyKestPool(pool, nullptr), 0);
  EXPECT_EQ(destroyKestPool(nullptr, nullptr), 0);
}

// Threads still submitting while the pool is cancelled step back and are
// refused; none of them holds the cancel up, however they meet it.
TEST(KestPoolTest, SubmittersSteppingBackNeverHoldTheCancelUp) {
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    KestPool* pool = nullptr;
    ASSERT_EQ(createKestPool(&pool, 1, 2, "KestSoap", nullptr, nullptr), 0);
    pool->maxWaiting = 4;
    std::atomic<bool> cancelled{false};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 3; ++t)
      submitters.emplace_back([&] {
        while (!cancelled.load())
          submitKestPool(pool, [](void*) {}, nullptr);
      });
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_EQ(cancelKestPool(pool, nullptr), 0);
    cancelled.store(true);
    for (auto& s : submitters) s.join();
    EXPECT_EQ(destroyKestPool(pool, nullptr), 0);
  }
}

TEST(KestPoolTest, DestroyReleasesJobsThatNeverRan) {
  poolReleased = 0;
  KestPool* pool = nullptr;
  ASSERT_EQ(createKestPool(&pool, 1, 1, "KestSoap", releasePoolJob, nullptr),
            0);
  Gate gate;
  std::atomic<int> started{0}, sawStopping{0}, finished{0};
  // The pool's one thread is held by the first job while four more wait.
  ASSERT_EQ(submitKestPool(
                pool, runPoolJob,
                new PoolJob{pool, &gate, &started, &sawStopping, &finished}),
            APR_SUCCESS);
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(submitKestPool(pool, runPoolJob,
                             new PoolJob{pool, nullptr, &started, &sawStopping,
                                         &finished}),
              APR_SUCCESS);
  sampleKestPool(pool, nullptr);
  EXPECT_EQ(pool->queued, 4u);

  std::thread closer([&] { EXPECT_EQ(destroyKestPool(pool, nullptr), 0); });
  // APR's destroy takes every waiting task out of its queue before it
  // waits for the held thread: once its count reads 0, no waiting job can
  // start any more. The thread pool stays allocated until the held job
  // returns, so it may be read meanwhile.
  apr_thread_pool_t* threads = pool->threads;
  EXPECT_TRUE(
      eventually([&] { return apr_thread_pool_tasks_count(threads) == 0; }));
  gate.open();
  closer.join();
  EXPECT_EQ(finished.load(), 1);
  EXPECT_EQ(started.load(), 1) << "no waiting job runs once destroy began";
  EXPECT_EQ(poolReleased.load(), 4) << "the waiting jobs go to release";
}

// A job that notes its number when it runs.
struct OrderedJob {
  int number;
  std::mutex* mutex;
  std::vector<int>* ran;
};

void runOrderedJob(void* data) {
  auto* job = static_cast<OrderedJob*>(data);
  {
    std::lock_guard<std::mutex> lock(*job->mutex);
    job->ran->push_back(job->number);
  }
  delete job;
}

// The pool keeps most waiting jobs out of APR's queue (each insertion there
// walks every waiting task): wherever they wait, they run in the order they
// came, count against maxWaiting and show in the statistics.
TEST(KestPoolTest, WaitingJobsRunInTheOrderTheyCameAndCount) {
  KestPool* pool = nullptr;
  ASSERT_EQ(createKestPool(&pool, 1, 1, "KestSoap", nullptr, nullptr), 0);
  constexpr int kWaiting = 20;
  pool->maxWaiting = kWaiting;
  Gate gate;
  std::atomic<int> started{0}, sawStopping{0}, finished{0};
  ASSERT_EQ(submitKestPool(
                pool, runPoolJob,
                new PoolJob{pool, &gate, &started, &sawStopping, &finished}),
            APR_SUCCESS);
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
  std::mutex mutex;
  std::vector<int> ran, expected;
  for (int i = 0; i < kWaiting; ++i) {
    ASSERT_EQ(
        submitKestPool(pool, runOrderedJob, new OrderedJob{i, &mutex, &ran}),
        APR_SUCCESS);
    expected.push_back(i);
  }
  auto* refused = new OrderedJob{kWaiting, &mutex, &ran};
  EXPECT_EQ(submitKestPool(pool, runOrderedJob, refused), APR_EAGAIN);
  delete refused;
  sampleKestPool(pool, nullptr);
  EXPECT_EQ(pool->queued, static_cast<apr_size_t>(kWaiting));
  gate.open();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return ran.size() == expected.size();
  }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(ran, expected);
  }
  EXPECT_EQ(destroyKestPool(pool, nullptr), 0);
}

// The pool bounded by the memory its waiting jobs hold: a job that would
// take them past the bound is refused, one is always taken when none
// waits, and the pool has room again once they are down to half.
TEST(KestPoolTest, WaitingJobsAreBoundedByTheirWeight) {
  KestPool* pool = nullptr;
  ASSERT_EQ(createKestPool(&pool, 1, 1, "KestSoap", nullptr, nullptr), 0);
  pool->maxWaitingBytes = 1000;
  Gate first, second;
  std::atomic<int> started{0}, sawStopping{0}, finished{0};
  ASSERT_EQ(submitKestPool(
                pool, runPoolJob,
                new PoolJob{pool, &first, &started, &sawStopping, &finished}),
            APR_SUCCESS);
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
  std::mutex mutex;
  std::vector<int> ran;
  EXPECT_TRUE(kestPoolHasRoom(pool));
  ASSERT_EQ(submitKestPool(pool, runOrderedJob, new OrderedJob{0, &mutex, &ran},
                           5000),
            APR_SUCCESS);  // alone: taken, however heavy
  EXPECT_FALSE(kestPoolHasRoom(pool));
  auto* light = new OrderedJob{1, &mutex, &ran};
  EXPECT_EQ(submitKestPool(pool, runOrderedJob, light, 1), APR_EAGAIN);
  first.open();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return ran.size() == 1;
  }));
  ASSERT_EQ(submitKestPool(
                pool, runPoolJob,
                new PoolJob{pool, &second, &started, &sawStopping, &finished}),
            APR_SUCCESS);
  ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
  ASSERT_EQ(submitKestPool(pool, runOrderedJob, light, 500), APR_SUCCESS);
  EXPECT_TRUE(kestPoolHasRoom(pool));  // half
  auto* fits = new OrderedJob{2, &mutex, &ran};
  ASSERT_EQ(submitKestPool(pool, runOrderedJob, fits, 500), APR_SUCCESS);
  EXPECT_FALSE(kestPoolHasRoom(pool));
  auto* over = new OrderedJob{3, &mutex, &ran};
  EXPECT_EQ(submitKestPool(pool, runOrderedJob, over, 1), APR_EAGAIN);
  delete over;
  second.open();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return ran.size() == 3;
  }));
  EXPECT_TRUE(kestPoolHasRoom(pool));
  EXPECT_EQ(destroyKestPool(pool, nullptr), 0);
}

// The process's mapped size: APR's allocator maps each large block on its
// own and unmaps it when it hands the block back to the system.
std::size_t mappedBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Whether a 1 MiB block given back to the pool's allocator goes back to the
// system at once rather than being kept for reuse.
bool givesBackLargeBlocks(apr_pool_t* pool) {
  constexpr std::size_t kBlock = 1 << 20;
  apr_allocator_t* allocator = apr_pool_allocator_get(pool);
  apr_memnode_t* node = apr_allocator_alloc(allocator, kBlock);
  if (node == nullptr) return false;
  std::size_t before = mappedBytes();
  apr_allocator_free(allocator, node);
  return mappedBytes() + kBlock <= before;
}

apr_status_t setFlag(void* flag) {
  *static_cast<bool*>(flag) = true;
  return APR_SUCCESS;
}

TEST(MemPool, HasALockedAllocatorOfItsOwnWithMaxFreeApplied) {
  apr_pool_t* plain = nullptr;  // on APR's global allocator
  ASSERT_EQ(apr_pool_create(&plain, nullptr), APR_SUCCESS);
  apr_pool_t* pool = nullptr;
  ASSERT_EQ(createMemPool(&pool, nullptr, "test", 32, nullptr), 0);
  ASSERT_NE(pool, nullptr);
  apr_pool_t* child = nullptr;
  ASSERT_EQ(createMemPool(&child, pool, "child", 0, nullptr), 0);
  EXPECT_EQ(apr_pool_parent_get(child), pool);
  EXPECT_NE(apr_pool_allocator_get(child), apr_pool_allocator_get(pool));
  for (apr_pool_t* p : {pool, child}) {
    apr_allocator_t* allocator = apr_pool_allocator_get(p);
    EXPECT_NE(allocator, apr_pool_allocator_get(plain));
    EXPECT_EQ(apr_allocator_owner_get(allocator), p) << "freed with its pool";
    EXPECT_NE(apr_allocator_mutex_get(allocator), nullptr);
  }
  EXPECT_TRUE(givesBackLargeBlocks(pool)) << "maxFree 32 keeps no such block";
  EXPECT_FALSE(givesBackLargeBlocks(child)) << "maxFree 0 keeps every block";
  destroyMemPool(&pool, nullptr);  // a pool without parent is nobody else's
  apr_pool_destroy(plain);
}

TEST(MemPool, DestroyTakesTheChildrenAlongAndClearsTheSlot) {
  apr_pool_t* pool = nullptr;
  ASSERT_EQ(createMemPool(&pool, nullptr, "test", 32, nullptr), 0);
  apr_pool_t* child = nullptr;
  ASSERT_EQ(createMemPool(&child, pool, "child", 0, nullptr), 0);
  bool poolGone = false, childGone = false;
  apr_pool_cleanup_register(pool, &poolGone, setFlag, apr_pool_cleanup_null);
  apr_pool_cleanup_register(child, &childGone, setFlag, apr_pool_cleanup_null);
  EXPECT_EQ(destroyMemPool(&pool, nullptr), 0);
  EXPECT_EQ(pool, nullptr);
  EXPECT_TRUE(poolGone);
  EXPECT_TRUE(childGone);
  EXPECT_EQ(destroyMemPool(&pool, nullptr), 0);  // an empty slot
  EXPECT_EQ(destroyMemPool(nullptr, nullptr), 0);
}

}  // namespace
}  // namespace vorlan
