#!/usr/bin/env bash
# Runs a built example program against vorlan-service on loopback, keeping
# the records in SQLite, and prints the table of what the service stored
# and where its dashboard is. From a terminal the service then serves the
# dashboard until Enter is pressed; otherwise it stops at once. Fails when
# the example fails or a record is missing.
#
#   bash scripts/runServiceExample.sh PATH-TO-vorlan-example PATH-TO-vorlan-service
set -euo pipefail
example=$(realpath "$1")
program=$(realpath "$2")
cd "$(dirname "$0")/.."

tmp=$(mktemp -d)
service=
cleanup() {
  if [[ -n $service ]]; then
    kill "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
mkfifo "$tmp/out"
"$program" --listen 127.0.0.1:0 --db "sqlite:$tmp/records.db" \
  --token "$token" >"$tmp/out" 2>"$tmp/service.log" &
service=$!
# The service names its port once it serves.
read -r word host port <"$tmp/out" || true
[[ ${word:-} == listening ]] || {
  echo "vorlan-service did not start:" >&2
  cat "$tmp/service.log" >&2
  exit 1
}

# A fresh work directory: the library's files start from nothing.
"$example" "$tmp/work" 127.0.0.1 "$port" >"$tmp/statistics.xml"

echo "== What vorlan-service stored"
# The example reports eight events.
python3 scripts/storedTable.py "$tmp/records.db" --expect 8
echo
echo "== The dashboard"
echo "http://127.0.0.1:$port/?token=$token"
if [[ -t 0 ]]; then
  read -r -p "Open it in a browser; press Enter to stop the service. " _
fi
