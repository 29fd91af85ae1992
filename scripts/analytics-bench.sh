#!/usr/bin/env bash
# Builds the analytics benchmark (bench/analyticsBench.cc) in a Release
# build, build-bench/, and runs it; arguments go to the benchmark, e.g.
# --only latency,open or --calls 20000. `table` as the first argument
# prints the speed table alone (--table-only: only the sections it needs,
# a few minutes with the defaults; e.g. `table --reps 3 --calls 4000` for
# a shorter run). As root it runs ten nice levels ahead of other work on
# the machine, which otherwise shows in every figure. Not part of the test
# command.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} == table ]]; then
  shift
  set -- --table-only "$@"
fi
bash scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVORLAN_TESTS=OFF -DVORLAN_BENCH=ON >/dev/null
cmake --build build-bench -j 2 --target vorlan-analytics-bench
ahead=()
if [[ $(id -u) == 0 ]]; then ahead=(nice -n -10); fi
"${ahead[@]}" build-bench/vorlan-analytics-bench "$@"
