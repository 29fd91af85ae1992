#!/usr/bin/env bash
# Builds the service's benchmarks in a Release build (build-bench/, with
# -DVORLAN_BENCH=ON) and runs them: records per second from library
# processes into vorlan-service with SQLite and with PostgreSQL (a server
# it starts), beside the same processes against a responder that keeps
# nothing (bench/serviceBench.cc); then the dashboard's figures over a
# database of RECORDS records (default 1 000 000; 10 000 000 takes the
# better part of an hour to fill) in SQLite and PostgreSQL
# (bench/serviceStoreBench.cc). Not part of the test command.
#
#   bash scripts/service-bench.sh [RECORDS]
set -euo pipefail
cd "$(dirname "$0")/.."
records=${1:-1000000}
bash scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVORLAN_TESTS=OFF -DVORLAN_BENCH=ON >/dev/null
cmake --build build-bench -j 2 --target vorlan-service vorlan-service-bench \
  vorlan-service-store-bench
ahead=()
if [[ $(id -u) == 0 ]]; then ahead=(nice -n -10); fi
echo "== records per second into the service"
"${ahead[@]}" build-bench/vorlan-service-bench \
  --service build-bench/service/vorlan-service
echo
echo "== the dashboard's figures over $records records"
"${ahead[@]}" build-bench/vorlan-service-store-bench figures "$records"
