#!/usr/bin/env bash
# Sets up the machine, builds libVorlan, its example program and
# vorlan-service, runs the example against the service and prints what the
# service stored and where its dashboard is (see runServiceExample.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-example -G Ninja -DVORLAN_TESTS=OFF >/dev/null
cmake --build build-example -j "$(nproc)" --target vorlan-example vorlan-service
echo
bash scripts/runServiceExample.sh build-example/vorlan-example \
  build-example/service/vorlan-service
