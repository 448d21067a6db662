#!/usr/bin/env bash
# balsard's resident memory in the lab guest (Rss from smaps_rollup, with
# where it lies): idle on the serial port (waiting for a host, and after a
# host session when BALSACTL is given), idle on vsock, and a few seconds
# after each of two stack dumps. Boots a guest of its own.
# Usage: memory.sh BALSARD [BALSACTL]
# Prints figures only; targets: idle <= 2 MB, after a dump within 1 MB of before.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lab="python3 $here/../../tests/lab/lab.py"
balsard=$(realpath "$1")
balsactl=${2:+$(realpath "$2")}
session=$(mktemp -d /tmp/balsard-memory.XXXXXX)
trap '$lab stop --session "$session" >/dev/null 2>&1 || true; rm -rf "$session"' EXIT

$lab start --session "$session" --lifetime 1200 --put "/lab/bin/balsard=$balsard" --put "/lab/bin/memory_guest.sh=$here/memory_guest.sh" >/dev/null
g() { $lab exec --session "$session" --timeout 120 -- sh /lab/bin/memory_guest.sh "$@"; }

g start /lab/bin/balsard serialport
g measure "serial, waiting for a host"
g dump
g measure "serial, after a dump"
g dump
g measure "serial, after a second dump"
if [ -n "$balsactl" ]; then
  "$balsactl" --serial "$(cat "$session/serial.path")" --timeout 60s list >/dev/null
  sleep 3
  g measure "serial, after a host session"
fi
g stop

g start /lab/bin/balsard vsock
g measure "vsock, idle"
g dump
g measure "vsock, after a dump"
g stop
