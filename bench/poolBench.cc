// What submitting a job to a worker pool costs the caller when jobs are
// already waiting: the reporting calls submit on the application's thread,
// and a slow or unreachable service lets thousands of jobs wait.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/kestThreads.h"

namespace {

std::atomic<bool> held{false};

void holdThread(void*) {
  while (held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void doNothing(void*) {}

// The pool's one thread is held; range(0) jobs wait before the timed
// submits, each of which adds one more.
void BM_SubmitBehindWaitingJobs(benchmark::State& state) {
  vorlan::KestPool* pool = nullptr;
  if (vorlan::createKestPool(&pool, 1, 1, "bench", nullptr, nullptr) != 0) {
    state.SkipWithError("createKestPool failed");
    return;
  }
  held = true;
  vorlan::submitKestPool(pool, holdThread, nullptr);
  for (std::int64_t i = 0; i < state.range(0); ++i)
    vorlan::submitKestPool(pool, doNothing, nullptr);
  for (auto _ : state)
    if (vorlan::submitKestPool(pool, doNothing, nullptr) != APR_SUCCESS)
      state.SkipWithError("submit refused");
  held = false;
  vorlan::destroyKestPool(pool, nullptr);
}
BENCHMARK(BM_SubmitBehindWaitingJobs)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
