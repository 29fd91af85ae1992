// What the machine identity costs on this machine: it is computed on the
// application's thread at every open of the library.
#include <benchmark/benchmark.h>

#include "sysinfo/machineIdentity.h"

namespace {

void BM_ComputeMachineIdentity(benchmark::State& state) {
  for (auto _ : state) {
    vorlan::MachineIdentity identity;
    if (vorlan::computeMachineIdentity("/", 12, 345,
                                       "0f1e2d3c4b5a69788796a5b4c3d2e1f0",
                                       &identity, nullptr) != 0)
      state.SkipWithError("computeMachineIdentity failed");
    benchmark::DoNotOptimize(identity);
  }
}
BENCHMARK(BM_ComputeMachineIdentity)->Unit(benchmark::kMicrosecond);

void BM_DetectVirtualisation(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(vorlan::detectVirtualisation("/"));
}
BENCHMARK(BM_DetectVirtualisation)->Unit(benchmark::kMicrosecond);

}  // namespace
