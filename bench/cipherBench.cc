// What the payload cipher costs: enciphering and deciphering a record of
// typical size (about 1 KiB of XML) and a large one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "runtime/payloadCipher.h"

namespace {

// Builds a well-formed document close to `size` bytes: 14-byte "<x>feature</x>" elements are added
// while the text plus the 15-byte closing tag is still short of it, so it may run up to 13 bytes
// over; for 1024 the loop stops at 1022 and the result is 1037 bytes.
std::string record(std::size_t size) {
  std::string text = "<vorlanserver>";
  while (text.size() + 15 < size) text += "<x>feature</x>";
  return text + "</vorlanserver>";
}

void BM_Encipher(benchmark::State& state) {
  std::string plain = record(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    char* out = nullptr;
    if (vorlan::payloadEncipher(plain.c_str(), &out) != 0)
      state.SkipWithError("encipher failed");
    std::free(out);
  }
  // Throughput counts plaintext bytes, so both benchmarks report comparable rates.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(plain.size()));
}
BENCHMARK(BM_Encipher)->Arg(1024)->Arg(64 * 1024);

void BM_Decipher(benchmark::State& state) {
  std::string plain = record(static_cast<std::size_t>(state.range(0)));
  char* cipher = nullptr;
  // Enciphered once, outside the timed loop, so only deciphering is measured.
  vorlan::payloadEncipher(plain.c_str(), &cipher);
  std::string enciphered = cipher;
  std::free(cipher);
  for (auto _ : state) {
    std::string out;
    if (vorlan::payloadDecipher(enciphered, &out) != 0)
      state.SkipWithError("decipher failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(plain.size()));
}
BENCHMARK(BM_Decipher)->Arg(1024)->Arg(64 * 1024);

}  // namespace
