#!/usr/bin/env bash
# Builds the analytics benchmark (bench/analyticsBench.cc) in a Release
# build, build-bench/, and runs it; arguments go to the benchmark, e.g.
# --only latency,open or --calls 20000. As root it runs ten nice levels
# ahead of other work on the machine, which otherwise shows in every
# figure. Not part of the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVORLAN_TESTS=OFF -DVORLAN_BENCH=ON >/dev/null
cmake --build build-bench -j 2 --target vorlan-analytics-bench
ahead=()
if [[ $(id -u) == 0 ]]; then ahead=(nice -n -10); fi
"${ahead[@]}" build-bench/vorlan-analytics-bench "$@"
