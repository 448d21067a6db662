#!/usr/bin/env bash
# balsard at rest with a host connected, in the lab guest: Rss (from
# smaps_rollup) and threads, read 10 s after the host's last call while the
# host keeps its connection open and idle:
#   - serial port, no host yet (for comparison);
#   - serial port, a host with one yamux stream and one gRPC connection;
#   - serial port, a host with CONNS idle streams (one gRPC connection and
#     one call each): Rss per stream against the one-stream host;
#   - vsock, a peer in the guest (vsock loopback) with one connection.
# Boots a guest of its own. Figures only; targets: <= 3 threads and
# <= 1.5 MB Rss at rest with a host; idle streams take no thread.
# Usage: rest.sh BALSARD RESTHOST BALSARD_REST_VSOCK [CONNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lab="/usr/bin/python3 $here/../../tests/lab/lab.py"
balsard=$(realpath "$1")
resthost=$(realpath "$2")
rest_vsock=$(realpath "$3")
conns=${4:-1000}
work=$(mktemp -d /tmp/balsard-rest.XXXXXX)
session=$work/session
host=
cleanup() {
  if [ -n "$host" ]; then kill "$host" 2>/dev/null || true; wait "$host" 2>/dev/null || true; fi
  $lab stop --session "$session" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

$lab start --session "$session" --lifetime 1800 --put "/lab/bin/balsard=$balsard" \
  --put "/lab/bin/memory_guest.sh=$here/memory_guest.sh" --put "/lab/bin/balsard_rest_vsock=$rest_vsock" >/dev/null
sock=$(cat "$session/serial.path")
g() { $lab exec --session "$session" --timeout 300 -- sh /lab/bin/memory_guest.sh "$@"; }

# rest_serial N LABEL: a host with N connections rests; measured 10 s after
# its last call. Prints the measure line.
rest_serial() {
  : >"$work/host.out"
  "$resthost" -socket "$sock" -conns "$1" -hold 600s >"$work/host.out" 2>"$work/host.err" &
  host=$!
  for _ in $(seq 3000); do
    grep -q '^resting' "$work/host.out" && break
    kill -0 "$host" 2>/dev/null || { echo "resthost ended:"; cat "$work/host.err"; exit 1; }
    sleep 0.1
  done
  grep -q '^resting' "$work/host.out" || { echo "resthost never rested"; cat "$work/host.err"; exit 1; }
  cat "$work/host.out" >&2
  sleep 10
  g measure "$2"
  kill "$host"; wait "$host" 2>/dev/null || true; host=
  sleep 3  # the hang-up settles before the next host
}

echo "load: $(uptime)"
g start /lab/bin/balsard serialport
g measure "serial, no host"
one=$(rest_serial 1 "serial, 1 stream at rest")
echo "$one"
many=$(rest_serial "$conns" "serial, $conns streams at rest")
echo "$many"
awk -v a="$(echo "$one" | sed 's/.*Rss *\([0-9]*\) KiB.*/\1/')" -v b="$(echo "$many" | sed 's/.*Rss *\([0-9]*\) KiB.*/\1/')" -v n="$conns" \
  'BEGIN { printf "serial: %.1f KiB Rss per idle stream ((%d - %d) / %d)\n", (b - a) / (n - 1), b, a, n - 1 }'
g measure "serial, after the hosts left"
g stop

g start /lab/bin/balsard vsock
g measure "vsock, no peer"
$lab shell --session "$session" --timeout 60 -- '/lab/bin/balsard_rest_vsock 7431 600 >/tmp/rest-vsock.out 2>&1 &'
$lab shell --session "$session" --timeout 120 -- \
  'i=0; until grep -q resting /tmp/rest-vsock.out; do i=$((i+1)); [ $i -gt 1000 ] && { cat /tmp/rest-vsock.out; exit 1; }; sleep 0.1; done'
sleep 10
g measure "vsock, 1 connection at rest"
g stop
echo "load: $(uptime)"
