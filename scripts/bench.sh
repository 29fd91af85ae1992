#!/usr/bin/env bash
# Builds and runs the exchange benchmark (bench/exchangeBench.cc): the
# library's SOAP exchange against bare libcurl over an nginx on loopback
# that the benchmark starts itself. Installs what it needs when missing
# (the build's packages through setup.sh, and nginx; Debian may start
# nginx's own service on installing it, which the benchmark does not use).
# Arguments go to the benchmark, e.g. --seconds 3 or --transport https.
# Not part of the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if ! dpkg-query -W -f='${Status}' nginx 2>/dev/null | grep -q 'install ok installed'; then
  echo "bench: installing nginx"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends nginx
fi
cmake -S . -B build-bench -G Ninja -DVORLAN_TESTS=OFF -DVORLAN_BENCH=ON \
  >/dev/null
cmake --build build-bench -j 2 --target vorlan-exchange-bench
build-bench/vorlan-exchange-bench "$@"
