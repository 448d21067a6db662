#!/usr/bin/env bash
# balsactl apply against ipvsadm -R in the guest lab, over the serial port
# (balsard's default transport). A measurement: it prints figures and
# asserts nothing but that the runs did what they should.
#
#   1. for each STREAMS value: ipvsadm -C and ipvsadm -R in the guest of a
#      table of SERVICES services x 2 real servers (the same text balsactl
#      applies: the ipvsadm-save -n form), then ipvsadm -C and `balsactl
#      apply --streams N` of that table from the host to the empty table;
#      the ratio is against the ipvsadm run just before (the shared host's
#      load moves both a lot), with balsard's CPU time per call in the
#      guest and the guest's idle share;
#   2. on that full table, a change of 10 weights: `balsactl apply` (one
#      GetServiceList, then exactly 10 calls; fails otherwise) against
#      ipvsadm -R of the 10 matching -e lines, and against ipvsadm -C and -R
#      of the whole table (how ipvsadm-restore alone gets there); and
#      `balsactl save`, the one GetServiceList alone.
# Times are wall-clock seconds measured on the host around the whole
# command (for ipvsadm: around the lab's guest command, whose own round trip,
# printed as "lab round trip", is included). Ratios are ours / ipvsadm's.
# Boots a guest of its own (TCG, one CPU, 1 GiB: enough for the table).
#
# Usage: apply.sh BALSARD BALSACTL [SERVICES [STREAMS...]]
#   defaults: 10000 services; streams 1 16 64
# or: cmake --build <build> --target run_balsactl_apply_bench
#   (-DBALSACTL_APPLY_STREAMS="1;16;64" -DBALSACTL_APPLY_SERVICES=10000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lab="/usr/bin/python3 $here/../../tests/lab/lab.py"
balsard=$(realpath "$1")
balsactl=$(realpath "$2")
services=${3:-10000}
shift $(($# < 3 ? $# : 3))
streams=("$@")
((${#streams[@]})) || streams=(1 16 64)

work=$(mktemp -d /tmp/balsactl-apply.XXXXXX)
session=$work/session
trap '$lab stop --session "$session" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

# The table: service i at 10.B.C.D:80 (rr), real servers 172.16.x.y:8080 and
# 172.17.x.y:8080 with weight 1. The change: the first real server of every
# (SERVICES/10)th service to weight 5; the ipvsadm edits set weight 7 there.
awk -v n="$services" -v out="$work" 'BEGIN {
  step = int(n / 10); if (step < 1) step = 1
  for (i = 0; i < n; i++) {
    vip = sprintf("10.%d.%d.%d:80", int(i / 62500), int(i / 250) % 250, i % 250 + 1)
    r1 = sprintf("172.16.%d.%d:8080", int(i / 250) % 250, i % 250 + 1)
    r2 = sprintf("172.17.%d.%d:8080", int(i / 250) % 250, i % 250 + 1)
    changed = (i % step == 0 && i / step < 10)
    printf "-A -t %s -s rr\n-a -t %s -r %s -m -w 1\n-a -t %s -r %s -m -w 1\n", vip, vip, r1, vip, r2 > (out "/table.rules")
    printf "-A -t %s -s rr\n-a -t %s -r %s -m -w %d\n-a -t %s -r %s -m -w 1\n", vip, vip, r1, changed ? 5 : 1, vip, r2 > (out "/change.rules")
    if (changed) printf "-e -t %s -r %s -m -w 7\n", vip, r1 > (out "/edits.rules")
  }
}'

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
guest() { $lab shell --session "$session" --timeout 1800 -- "$1"; }

# balsard's CPU ticks (user system), the guest's idle ticks, and balsard's
# context switches (voluntary + nonvoluntary): of the main thread, and summed
# over the threads alive now; then those threads' ids; then the whole
# guest's context switches (/proc/stat ctxt). A thread that ended between two
# readings takes its switches with it, so the ids are compared, and the
# guest's count (balsard's and everything else's) bounds it from above.
ticks() {
  guest 'p=$(pidof balsard); set -- $(head -1 /proc/stat); i=$5
    m=$(awk "/ctxt_switches/ { s += \$2 } END { print s }" /proc/$p/status)
    a=$(cat /proc/$p/task/*/status | awk "/ctxt_switches/ { s += \$2 } END { print s }")
    c=$(awk "/^ctxt/ { print \$2 }" /proc/stat)
    set -- $(cut -d" " -f14-15 /proc/$p/stat); echo $1 $2 $i $m $a $(ls /proc/$p/task | tr "\n" ,) $c'
}
# cpu_per_call BEFORE AFTER CALLS SECONDS: balsard's CPU time per call and
# how much of the time the guest was idle.
cpu_per_call() {
  awk -v a="$1" -v b="$2" -v n="$3" -v t="$4" 'BEGIN {
    split(a, x, " "); split(b, y, " "); hz = 100
    printf "balsard in the guest: %.2f ms CPU per call (user %.2f, system %.2f); guest idle %.0f%%",
      ((y[1] - x[1]) + (y[2] - x[2])) * 1000 / hz / n, (y[1] - x[1]) * 1000 / hz / n, (y[2] - x[2]) * 1000 / hz / n,
      (y[3] - x[3]) / hz * 100 / t
    printf "; %.2f context switches per call (main thread %.2f; whole guest %.2f; threads %s)",
      (y[5] - x[5]) / n, (y[4] - x[4]) / n, (y[7] - x[7]) / n, x[6] == y[6] ? "unchanged" : "changed: " x[6] " -> " y[6] }'
}

# Runs balsactl apply; sets took (seconds) and calls (lines printed before
# the summary line), prints the summary.
apply() {
  local t0 t1 rc=0
  t0=$(now)
  "$balsactl" --serial "$sock" --timeout 120s apply "$@" >"$work/out" 2>"$work/err" || rc=$?
  t1=$(now)
  took=$(secs "$t0" "$t1")
  if ((rc != 0)); then
    echo "balsactl apply $* failed (exit $rc):"
    tail -5 "$work/err"
    exit 1
  fi
  calls=$(grep -vc '^apply:' "$work/out" || true)
  summary=$(tail -1 "$work/out")
}

$lab start --session "$session" --lifetime 7200 --put "/lab/bin/balsard=$balsard" \
  --put "/lab/table.rules=$work/table.rules" --put "/lab/edits.rules=$work/edits.rules" >/dev/null
sock=$(cat "$session/serial.path")
# balsard's records go to a file: the guest console is an emulated UART,
# far slower than anything measured here.
guest "/lab/bin/balsard </dev/null >/tmp/balsard.log 2>&1 &"
echo "table: $services services x 2 real servers ($(wc -l <"$work/table.rules") lines); guest: TCG, 1 CPU"

t0=$(now)
guest true
echo "lab round trip: $(secs "$t0" "$(now)") s"

best=
for n in "${streams[@]}"; do
  t0=$(now)
  guest 'ipvsadm -C && ipvsadm -R </lab/table.rules'
  ipvsadm_full=$(secs "$t0" "$(now)")
  echo "ipvsadm -C; ipvsadm -R: $ipvsadm_full s"
  guest 'ipvsadm -C'
  before=$(ticks)
  apply --streams "$n" "$work/table.rules"
  echo "balsactl apply --streams $n: $took s, $calls calls ($summary), ratio $(ratio "$took" "$ipvsadm_full")"
  echo "  $(cpu_per_call "$before" "$(ticks)" "$calls" "$took")"
  best=$n
done

apply --streams "$best" "$work/change.rules"
echo "10 weight changes, balsactl apply --streams $best: $took s, $calls calls ($summary)," \
  "ratio $(ratio "$took" "$ipvsadm_full") to ipvsadm -C; -R"
change_took=$took
if [ "$calls" != 10 ]; then
  echo "the change made $calls calls, not 10"
  exit 1
fi
t0=$(now)
guest 'ipvsadm -R </lab/edits.rules'
edits=$(secs "$t0" "$(now)")
echo "ipvsadm -R of the 10 -e lines: $edits s; ratio $(ratio "$change_took" "$edits")"
t0=$(now)
"$balsactl" --serial "$sock" --timeout 120s save >"$work/saved"
echo "balsactl save (its one GetServiceList): $(secs "$t0" "$(now)") s, $(wc -l <"$work/saved") lines"
