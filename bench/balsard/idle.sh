#!/usr/bin/env bash
# Idle footprint of balsard: starts `balsard --type vsock`, waits until it
# serves, reads /proc/PID/status, and measures the stripped binary.
# Usage: idle.sh BALSARD [STRIP]
# Targets: RSS <= 3 MB and <= 3 threads when idle; stripped static binary <= 4 MB.
set -euo pipefail
bin=$1
strip_tool=${2:-strip}
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$bin" --type vsock 2>"$work/stderr" &
pid=$!
for _ in $(seq 100); do
  grep -q "rpc serve begin" "$work/stderr" && break
  kill -0 "$pid" 2>/dev/null || { echo "balsard exited:"; cat "$work/stderr"; exit 1; }
  sleep 0.1
done
if ! grep -q "rpc serve begin" "$work/stderr"; then
  echo "note: balsard is not serving (no vsock here?):"; head -3 "$work/stderr"
fi
sleep 1  # let start-up settle; this is a measurement, not a test
rss_kb=$(awk '/^VmRSS:/ {print $2}' /proc/$pid/status)
hwm_kb=$(awk '/^VmHWM:/ {print $2}' /proc/$pid/status)
threads=$(awk '/^Threads:/ {print $2}' /proc/$pid/status)

"$strip_tool" -o "$work/balsard.stripped" "$bin"
size=$(stat -c %s "$work/balsard.stripped")
static=$(file -b "$bin" | grep -o "statically linked" || echo "dynamically linked")

verdict() { if [ "$1" -le "$2" ]; then echo "ok"; else echo "OVER"; fi; }
printf "balsard idle RSS:        %6d KiB (peak %d KiB)  target <= 3072 KiB  %s\n" "$rss_kb" "$hwm_kb" "$(verdict "$rss_kb" 3072)"
printf "balsard idle threads:    %6d                    target <= 3         %s\n" "$threads" "$(verdict "$threads" 3)"
printf "balsard stripped binary: %6d KiB (%s)  target <= 4096 KiB  %s\n" $((size / 1024)) "$static" "$(verdict $((size / 1024)) 4096)"
