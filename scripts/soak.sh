#!/usr/bin/env bash
# Builds the soak run (bench/soak.cc) in the Release build, build-bench/,
# and runs it; arguments go to it, e.g. --procs 2 --records 200 or
# --max-cache 104857600. Takes about --records / --rate seconds, plus the
# time the last process needs to send the cache. Not part of the test
# command.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVORLAN_TESTS=OFF -DVORLAN_BENCH=ON >/dev/null
cmake --build build-bench -j 2 --target vorlan-soak
build-bench/vorlan-soak "$@"
