#!/usr/bin/env bash
# The serial port's reconnect soak, long: HOSTS hosts (default 2000), each
# connecting as soon as the one before hung up, a fifth of them while a
# call is in flight (some inside a yamux frame). Prints hosts, first calls
# lost (target: none) and why, changes lost (must be none), "rpc serve
# error" records by kind, serve cycles against hosts, and balsard's
# resident memory (smaps_rollup), threads and descriptors before and after.
# Boots a guest of its own; figures only (the client runs with -report).
# Calls fail after 5 s; no more hosts after MAX_TIME (default 15m).
# Usage: serial_reconnect.sh BALSARD SERIAL_CLIENT [HOSTS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lab="/usr/bin/python3 $here/../../tests/lab/lab.py"
balsard=$(realpath "$1")
client=$(realpath "$2")
hosts=${3:-2000}
session=$(mktemp -d /tmp/balsard-reconnect.XXXXXX)
trap '$lab stop --session "$session" >/dev/null 2>&1 || true; rm -rf "$session"' EXIT

$lab start --session "$session" --lifetime 3600 --put "/lab/bin/balsard=$balsard" >/dev/null
$lab host --session "$session" --timeout 3000 -- "$client" -scenario soak -hosts "$hosts" -report -call-timeout 5s -max-time "${MAX_TIME:-15m}" |
  grep -E '^(soak|FAIL|PASS)'
