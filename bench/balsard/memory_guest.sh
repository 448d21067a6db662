#!/bin/sh
# Guest side of memory.sh (busybox sh): starts, measures and stops one
# balsard in the lab guest.
#   memory_guest.sh start BALSARD TYPE   (TYPE: serialport or vsock; waits until it waits for a host)
#   memory_guest.sh measure LABEL        (Rss from smaps_rollup and where it lies)
#   memory_guest.sh dump                 (SIGUSR1, waits for the dump record, then 3 s)
#   memory_guest.sh stop
# This is a measurement, not a test: it prints figures and asserts nothing.
dir=/tmp/balsard-memory
pidfile=$dir/pid
log=$dir/log

wait_log() {  # wait_log TEXT COUNT: until TEXT occurs COUNT times in the log (60 s at most)
  i=0
  while [ "$(grep -c -F "$1" "$log")" -lt "$2" ]; do
    i=$((i + 1))
    [ $i -gt 600 ] && { echo "not seen in balsard's log: $1"; cat "$log"; exit 1; }
    sleep 0.1
  done
}

case "$1" in
start)
  mkdir -p $dir
  : >$log
  if [ "$3" = vsock ]; then
    "$2" --type vsock --vsock-port 7431 >$log 2>&1 &
    echo $! >$pidfile
    wait_log "rpc serve begin" 1
  else
    "$2" >$log 2>&1 &
    echo $! >$pidfile
    wait_log "New serial channel event" 1
  fi
  sleep 3  # start-up settles; the figures are read after it
  ;;
measure)
  pid=$(cat $pidfile)
  rss=$(awk '/^Rss:/ {print $2}' /proc/$pid/smaps_rollup)
  # Rss per kind of mapping: the program file's text and its other
  # segments, the heap, the main stack, other anonymous memory (thread
  # stacks, large allocations), the rest.
  parts=$(awk -v exe="$(readlink /proc/$pid/exe)" '
    /^[0-9a-f]+-[0-9a-f]+ / {
      kind = "other"
      if ($6 == exe) kind = ($2 ~ /x/) ? "text" : "file-data"
      else if ($6 == "[heap]") kind = "heap"
      else if ($6 == "[stack]") kind = "stack"
      else if ($6 == "") kind = "anon"
      next
    }
    /^Rss:/ { sum[kind] += $2 }
    END { printf "text %d, file-data %d, heap %d, stack %d, anon %d, other %d", sum["text"], sum["file-data"], sum["heap"], sum["stack"], sum["anon"], sum["other"] }
  ' /proc/$pid/smaps)
  pte=$(awk '/^VmPTE:/ {print $2}' /proc/$pid/status)
  threads=$(awk '/^Threads:/ {print $2}' /proc/$pid/status)
  names=$(cat /proc/$pid/task/*/comm | tr "\n" " ")
  printf "%-28s Rss %5d KiB (%s KiB; page tables %d KiB; %d threads: %s)\n" "$2" "$rss" "$parts" "$pte" "$threads" "${names% }"
  ;;
dump)
  pid=$(cat $pidfile)
  n=$(grep -c -F "=== END thread stack dump ===" "$log")
  kill -USR1 "$pid"
  wait_log "=== END thread stack dump ===" $((n + 1))
  # The last dump's frames, and how many of them have a name and a line.
  awk '/=== BEGIN thread stack dump ===/ { f = 0; l = 0 } / #[0-9]+ +0x/ { f++; if (/ at [^ ]+:[0-9]+$/) l++ }
       END { printf "dump: %d frames, %d with file and line\n", f, l }' "$log"
  sleep 3
  ;;
stop)
  kill -9 "$(cat $pidfile)" 2>/dev/null
  grep -c "failed to listen" $log | sed 's/^/"failed to listen" records: /'
  ;;
esac
