#!/usr/bin/env bash
# Runs a built example program against the project's analytics test service
# on loopback and prints what the service received as a table, followed by
# the library's statistics as the example read them. Fails when the example
# fails, when the service finds something wrong with a request, or when a
# record is missing. The service is stopped on the way out, whatever
# happened.
#
#   bash scripts/runExample.sh PATH-TO-vorlan-example
set -euo pipefail
example=$(realpath "$1")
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
# An interrupt ends the script through its exit, and so through cleanup.
trap 'exit 130' INT TERM HUP

# The service picks a free port and names it in the port file.
python3 testing/service/kestserv.py --host 127.0.0.1 --port 0 \
  --record "$tmp/requests.jsonl" --port-file "$tmp/port" >/dev/null &
service=$!
for _ in $(seq 100); do
  [[ -s $tmp/port ]] && break
  kill -0 "$service" 2>/dev/null || {
    echo "the test service did not start" >&2
    exit 1
  }
  sleep 0.1
done
[[ -s $tmp/port ]] || {
  echo "the test service did not listen" >&2
  exit 1
}

# A fresh work directory: the library's files start from nothing.
"$example" "$tmp/work" 127.0.0.1 "$(cat "$tmp/port")" >"$tmp/statistics.xml"

echo "== What the analytics service received"
# The example reports eight events.
python3 scripts/requestTable.py "$tmp/requests.jsonl" --expect 8
echo
echo "== The library's statistics before it closed (KVAGetStats)"
cat "$tmp/statistics.xml"
