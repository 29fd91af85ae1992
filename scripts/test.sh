#!/usr/bin/env bash
# Sets up the machine, then builds and runs the whole test suite three
# times: a normal build; one with AddressSanitizer (leaks checked) and
# UndefinedBehaviorSanitizer; one with ThreadSanitizer. After the normal
# build it runs each fuzz target for a few seconds. Each phase prints how
# long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)

# The test builds carry line tables only, not full debug information:
# enough for the sanitizers' and the fuzzer's reports to name function,
# file and line in every frame, at a fraction of the compile time (and no
# flag that changes the code). The Debian packages the normal build's
# test makes are configured apart, with the build type's own flags.
gcc_lines=-g1
clang_lines=-gline-tables-only

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

phase_start=$SECONDS
phase_done() {
  echo "== $1 took $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}

echo "== normal build"
run_suite build -DVORLAN_TESTS=ON \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 $gcc_lines -DNDEBUG" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $gcc_lines -DNDEBUG"
phase_done "normal build"

echo "== fuzzing (a few seconds each; run build-fuzz/<target> by hand for longer)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DVORLAN_FUZZ=ON -DVORLAN_TESTS=OFF \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 $clang_lines -DNDEBUG" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $clang_lines -DNDEBUG" >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzzers
ctest --test-dir build-fuzz --output-on-failure -j "$jobs"
phase_done "fuzzing"

# The sanitizer builds run the eight-thread delivery test with 2 500 events
# per thread instead of 10 000: the same races, a quarter of the records
# (the Python test service answers about 600 requests a second).
export VORLAN_TEST_EVENTS=2500

echo "== sanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-sanitize -DVORLAN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG=$gcc_lines -DCMAKE_CXX_FLAGS_DEBUG=$gcc_lines
phase_done "sanitizer build"

# Any report fails its test; nothing is suppressed. A child made by fork
# goes on running (the library's fork test makes one that opens the
# library again), which the runtime otherwise refuses.
echo "== thread sanitizer build"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:die_after_fork=0 \
  run_suite build-tsan -DVORLAN_TSAN=ON -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 $clang_lines -DNDEBUG" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $clang_lines -DNDEBUG"
phase_done "thread sanitizer build"
