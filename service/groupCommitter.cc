/*
 * Collects records from many request threads into single store inserts made on one writer thread.
 * submit appends a record and its Done callback to a mutex-guarded queue and wakes the writer; run
 * takes up to maxBatch of them, waiting up to maxWaitUs for more when few are queued, inserts them
 * outside the lock and hands one status to every record of the batch. stop sets stopping, after
 * which submit refuses, and the writer drains what is left before it returns and is joined.
 */
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "service/recordStore.h"

namespace vorlan::service {

struct GroupCommitter::State {
  struct Pending {
    StoredRecord record;
    Done done;
  };

  RecordStore* store;
  Options options;
  CommitObserver observer;

  std::mutex mutex;
  std::condition_variable wake;  // a record queued, or the stop
  std::deque<Pending> queue;     // guarded by mutex
  bool stopping = false;         // guarded by mutex
  std::thread writer;
  std::once_flag joined;

  void run();
};

GroupCommitter::GroupCommitter(RecordStore* store, Options options,
                               CommitObserver observer)
    : state_(std::make_unique<State>()) {
  state_->store = store;
  // A batch size of 0 would take nothing from the queue on each pass; 1 means one record per
  // insert.
  if (options.maxBatch == 0) options.maxBatch = 1;
  state_->options = options;
  state_->observer = std::move(observer);
  // The thread gets the heap State, whose address stays fixed while state_ owns it.
  state_->writer = std::thread([s = state_.get()] { s->run(); });
}

GroupCommitter::~GroupCommitter() { stop(); }

bool GroupCommitter::submit(StoredRecord record, Done done) {
  {
    std::lock_guard lock(state_->mutex);
    // false while stopping or when maxQueued records already wait; the caller answers busy and
    // `done` is never called for that record.
    if (state_->stopping || state_->queue.size() >= state_->options.maxQueued)
      return false;
    state_->queue.push_back({std::move(record), std::move(done)});
  }
  state_->wake.notify_one();
  return true;
}

void GroupCommitter::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  // call_once joins only on the first call, so an explicit stop followed by the destructor's joins
  // once.
  std::call_once(state_->joined, [this] { state_->writer.join(); });
}

void GroupCommitter::State::run() {
  using Clock = std::chrono::steady_clock;
  std::vector<Pending> batch;
  std::vector<const StoredRecord*> records;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping, and everything told
      // A lone record waits a little for company, unless the queue is
      // being drained for the stop.
      if (options.maxWaitUs > 0 && queue.size() < options.maxBatch &&
          !stopping) {
        // Example: maxBatch 50, maxWaitUs 2000 and 3 queued: the writer waits until 50 are queued,
        // stop is asked or 2 ms pass, then takes whatever is there, at most 50.
        auto until = Clock::now() + std::chrono::microseconds(options.maxWaitUs);
        wake.wait_until(lock, until, [&] {
          return stopping || queue.size() >= options.maxBatch;
        });
      }
      std::size_t n = std::min(queue.size(), options.maxBatch);
      batch.clear();
      for (std::size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      }
    }
    records.clear();
    for (const Pending& p : batch) records.push_back(&p.record);
    std::string error;
    auto start = Clock::now();
    // The insert runs without the lock, so submit keeps queuing during a slow insert; any nonzero
    // result is reported as -1.
    int status = store->insert(records, &error) == 0 ? 0 : -1;
    double seconds =
        std::chrono::duration<double>(Clock::now() - start).count();
    if (observer) observer(records.size(), seconds, status, error);
    // Every record of the batch gets the same status, on the writer thread, after the observer has
    // seen the batch.
    for (Pending& p : batch)
      if (p.done) p.done(status);
  }
}

}  // namespace vorlan::service
