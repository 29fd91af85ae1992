#!/usr/bin/env bash
# Sets up the machine, builds libVorlan and its example program, and follows
# a run of the example from the application to the analytics service (see
# runExample.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-example -G Ninja -DVORLAN_TESTS=OFF >/dev/null
cmake --build build-example -j "$(nproc)" --target vorlan-example
echo
bash scripts/runExample.sh build-example/vorlan-example
