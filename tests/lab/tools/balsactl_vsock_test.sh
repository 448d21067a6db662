# Lab scenario (guest, busybox sh): balsactl against the real balsard over
# vsock loopback. balsard runs in a network namespace of its own, so its
# dummy device and IPVS table leave the shared guest alone; every change
# balsactl makes is cross-checked with ipvsadm in that namespace.
# Every check runs; the scenario fails at the end if any failed. The check
# helpers (run, within, same, alive, answers, fail) come from checks.sh.
NS=tools-balsactl
PORT=10101
LOG=/tmp/tools-balsactl-balsard.log
BALSACTL="balsactl --vsock 1:$PORT --timeout 60s"
OUT=/tmp/tools-balsactl.out
ERR=/tmp/tools-balsactl.err
pid=

cleanup() {
  if [ -n "$pid" ]; then
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  /sbin/ip netns del "$NS" 2>/dev/null
  rm -f "$OUT" "$ERR"
}
trap cleanup EXIT

# ipvsadm -Ln in balsard's namespace, blanks squeezed.
table() { /sbin/ip netns exec "$NS" /sbin/ipvsadm -Ln | tr -s ' ' | sed 's/ *$//'; }
has_row() { table | grep -qxF -- "$1" || fail "ipvsadm -Ln has no row \"$1\": $(table)"; }
no_row() { table | grep -qF -- "$1" && fail "ipvsadm -Ln still has \"$1\": $(table)"; }

HEADER='Prot LocalAddress:Port Scheduler Flags
  -> RemoteAddress:Port           Weight ActiveConn InActConn'

# Start balsard and wait (bounded) until it answers.
/sbin/ip netns del "$NS" 2>/dev/null
/sbin/ip netns add "$NS" || exit 1
/sbin/ip netns exec "$NS" /sbin/ip link set lo up
/sbin/ip netns exec "$NS" balsard --type vsock --vsock-port "$PORT" >"$LOG" 2>&1 &
pid=$!
if ! answers "$pid" balsactl --vsock 1:$PORT --timeout 5s list; then
  echo "balsard did not answer; its log:"
  cat "$LOG"
  exit 1
fi

echo "== an empty table"
run 0 $BALSACTL flush
same "$OUT" ""
run 0 $BALSACTL list
same "$OUT" "$HEADER"
run 0 $BALSACTL --json list
same "$OUT" '{"services":[]}'

echo "== a service with two real servers"
run 0 $BALSACTL add-service tcp 10.96.7.1:80 -s rr
same "$OUT" ""
same "$ERR" ""
run 0 $BALSACTL add-server tcp 10.96.7.1:80 192.168.7.11:8080
run 0 $BALSACTL add-server tcp 10.96.7.1:80 192.168.7.12:8080 -w 2
run 0 $BALSACTL list -n
same "$OUT" "$HEADER
TCP  10.96.7.1:80 rr
  -> 192.168.7.11:8080            1      0          0
  -> 192.168.7.12:8080            2      0          0"
run 0 $BALSACTL --json list
same "$OUT" '{"services":[{"address":"10.96.7.1","protocol":"TCP","port":80,"scheduler":"rr","flags":0,"timeout":0,"servers":[{"address":"192.168.7.11","port":8080,"weight":1,"activeConn":0,"inactiveConn":0},{"address":"192.168.7.12","port":8080,"weight":2,"activeConn":0,"inactiveConn":0}]}]}'
has_row "TCP 10.96.7.1:80 rr"
has_row " -> 192.168.7.11:8080 Masq 1 0 0"
has_row " -> 192.168.7.12:8080 Masq 2 0 0"

echo "== edits"
run 0 $BALSACTL edit-service tcp 10.96.7.1:80 -s wrr -p 300
has_row "TCP 10.96.7.1:80 wrr persistent 300"
run 0 $BALSACTL edit-server tcp 10.96.7.1:80 192.168.7.12:8080 -w 5
has_row " -> 192.168.7.12:8080 Masq 5 0 0"
has_row " -> 192.168.7.11:8080 Masq 1 0 0"
# Options not given keep their values.
run 0 $BALSACTL edit-service tcp 10.96.7.1:80 -s rr
has_row "TCP 10.96.7.1:80 rr persistent 300"
run 0 $BALSACTL list
same "$OUT" "$HEADER
TCP  10.96.7.1:80 rr persistent 300
  -> 192.168.7.11:8080            1      0          0
  -> 192.168.7.12:8080            5      0          0"

echo "== the daemon's refusals: its text on stderr, exit code 1"
run 1 $BALSACTL add-service tcp 10.96.7.1:80
same "$OUT" ""
same "$ERR" "balsactl: file exists"
run 1 $BALSACTL edit-service udp 10.96.7.1:53 -s rr
same "$ERR" "balsactl: no such process"
has_row "TCP 10.96.7.1:80 rr persistent 300"

echo "== deletions"
run 0 $BALSACTL del-server tcp 10.96.7.1:80 192.168.7.11:8080
no_row "192.168.7.11:8080"
has_row " -> 192.168.7.12:8080 Masq 5 0 0"
run 0 $BALSACTL del-service tcp 10.96.7.1:80
no_row "10.96.7.1:80"
run 1 $BALSACTL del-service tcp 10.96.7.1:80
same "$ERR" "balsactl: no such process"
run 0 $BALSACTL list
same "$OUT" "$HEADER"

echo "== flush"
run 0 $BALSACTL add-service tcp 10.96.7.2:443
run 0 $BALSACTL add-service udp 10.96.7.3:53 -s sh
has_row "UDP 10.96.7.3:53 sh"
run 0 $BALSACTL flush
no_row "10.96.7."
run 0 $BALSACTL list
same "$OUT" "$HEADER"

echo "== save and apply"
RULES=/tmp/tools-balsactl.rules
printf '%s\n' "-A -t 10.96.7.5:80 -s rr" "-a -t 10.96.7.5:80 -r 192.168.7.21:8080 -m -w 1" \
  "-a -t 10.96.7.5:80 -r 192.168.7.22:8080 -m -w 2" >"$RULES"
run 0 $BALSACTL apply "$RULES"
has_row "TCP 10.96.7.5:80 rr"
has_row " -> 192.168.7.21:8080 Masq 1 0 0"
has_row " -> 192.168.7.22:8080 Masq 2 0 0"
run 0 $BALSACTL apply "$RULES"
same "$OUT" "apply: no changes, no calls made (3 unchanged)"
sed -i 's/-w 2/-w 4/' "$RULES"
run 0 $BALSACTL apply "$RULES"
same "$OUT" "UpdateDestination TCP 10.96.7.5:80 -> 192.168.7.22:8080 -w 4
apply: 0 added, 1 updated, 0 removed, 2 unchanged"
has_row " -> 192.168.7.22:8080 Masq 4 0 0"
# The saved table reads back as the same table: applying it makes no call.
run 0 sh -c "$BALSACTL save | $BALSACTL apply -"
same "$OUT" "apply: no changes, no calls made (3 unchanged)"
run 0 $BALSACTL flush

echo "== balsactl list and ipvsadm -Ln side by side, line by line"
# Services and real servers made in an order unlike either listing's (the
# kernel lists real servers newest first, services by hash), with addresses
# far apart, where ipvsadm's comparison wraps (1.0.0.1, 97.0.0.1 and
# 193.0.0.1 compare in a cycle).
run 0 $BALSACTL add-service udp 10.96.7.9:53
run 0 $BALSACTL add-service tcp 10.96.7.8:443 -s wrr
for rs in 192.168.7.11:8080 192.168.7.2:80 10.0.0.5:8080 192.168.7.11:80 193.0.0.1:80 97.0.0.1:80 1.0.0.1:80 \
  192.168.7.100:8080; do
  run 0 $BALSACTL add-server tcp 10.96.7.8:443 "$rs"
done
run 0 $BALSACTL add-server udp 10.96.7.9:53 192.168.7.54:53 -w 3
run 0 $BALSACTL add-server udp 10.96.7.9:53 192.168.7.53:53
run 0 $BALSACTL add-service tcp "[2001:db8::7]:80"
for rs in "[2001:db8::1:0:0:1]:80" "[fd00::1]:80" "[2001:db8:0:1::]:80" "[2001:db8::2]:80"; do
  run 0 $BALSACTL add-server tcp "[2001:db8::7]:80" "$rs"
done
run 0 $BALSACTL add-service tcp 10.96.7.8:80
# The rows of both listings, blanks squeezed; ipvsadm's forwarding column
# (which the control protocol does not carry) left out.
run 0 $BALSACTL list -n
grep -E '^(TCP|UDP|SCTP) |^  -> [^R]' "$OUT" | tr -s ' ' | sed 's/ *$//' >/tmp/tools-balsactl.ours
/sbin/ip netns exec "$NS" /sbin/ipvsadm -Ln | grep -E '^(TCP|UDP|SCTP) |^  -> [^R]' | tr -s ' ' |
  awk '$1 == "->" { $3 = ""; $0 = $0; $1 = $1; $0 = " " $0 } { print }' | sed 's/ *$//' >/tmp/tools-balsactl.theirs
if ! cmp -s /tmp/tools-balsactl.ours /tmp/tools-balsactl.theirs; then
  fail "balsactl list and ipvsadm -Ln differ: $(diff /tmp/tools-balsactl.ours /tmp/tools-balsactl.theirs)"
fi
[ "$(wc -l </tmp/tools-balsactl.ours)" -eq 18 ] || fail "expected 18 rows: $(cat /tmp/tools-balsactl.ours)"
echo "rows compared: $(wc -l </tmp/tools-balsactl.ours)"
cat /tmp/tools-balsactl.ours
# The saved table in ipvsadm -Sn's order too.
run 0 $BALSACTL save
sed 's/ *$//' "$OUT" >/tmp/tools-balsactl.ours
/sbin/ip netns exec "$NS" /sbin/ipvsadm -Sn | sed 's/ *$//' >/tmp/tools-balsactl.theirs
cmp -s /tmp/tools-balsactl.ours /tmp/tools-balsactl.theirs ||
  fail "balsactl save and ipvsadm -Sn differ: $(diff /tmp/tools-balsactl.ours /tmp/tools-balsactl.theirs)"
rm -f /tmp/tools-balsactl.ours /tmp/tools-balsactl.theirs
run 0 $BALSACTL flush

echo "== IPv6 addresses in ::/96: RFC 5952 text in balsard's answers"
# (ipvsadm writes these with the C library's dotted tail, so they are
# checked here rather than side by side.)
run 0 $BALSACTL add-service tcp "[::1:2]:80"
run 0 $BALSACTL add-server tcp "[::1:2]:80" "[::102:304]:80"
run 0 $BALSACTL add-server tcp "[::1:2]:80" "[::0.1.0.2]:8080"
run 0 $BALSACTL list -n
same "$OUT" "$HEADER
TCP  [::1:2]:80 rr
  -> [::1:2]:8080                 1      0          0
  -> [::102:304]:80               1      0          0"
run 0 $BALSACTL --json list
grep -qF '"address":"::1:2","protocol":"TCP"' "$OUT" || fail "JSON service address: $(cat "$OUT")"
grep -qF '"address":"::102:304","port":80' "$OUT" || fail "JSON server address: $(cat "$OUT")"
run 0 $BALSACTL flush

echo "== multi-NIC support"
run 0 $BALSACTL multi-nic on
same "$OUT" "multi-NIC support: on"
run 0 $BALSACTL --json multi-nic off
same "$OUT" '{"multiNIC":false}'
run 0 $BALSACTL multi-nic off
same "$OUT" "multi-NIC support: off"

echo "== usage errors: exit code 2, before any connection (the port is not served)"
run 2 balsactl --vsock 1:$((PORT + 1)) add-service tcp 10.96.7.1
grep -q '^balsactl: add-service: bad address "10.96.7.1"' "$ERR" || fail "usage error text: $(cat "$ERR")"
run 2 balsactl --vsock 1:$((PORT + 1)) edit-server tcp 10.96.7.1:80 192.168.7.11:8080
grep -q '^balsactl: edit-server needs -w WEIGHT' "$ERR" || fail "usage error text: $(cat "$ERR")"

echo "== a port nobody serves: exit code 3 within the time-out"
within 30 3 balsactl --vsock 1:$((PORT + 1)) --timeout 30s list
same "$OUT" ""
grep -q "^balsactl: cannot reach balsard: connect vsock:1:$((PORT + 1)): " "$ERR" ||
  fail "unreachable error text: $(cat "$ERR")"

echo "== balsard stopped (SIGSTOP): no answer, exit code 3 at the time-out"
kill -STOP "$pid"
within 60 3 balsactl --vsock 1:$PORT --timeout 3s list
kill -CONT "$pid"
same "$OUT" ""
same "$ERR" "balsactl: GetServiceList: no answer within 3s (is balsard running in the guest?)"

echo "== balsard carried on through all of it"
alive "$pid" || fail "balsard is gone; its log: $(cat "$LOG")"
run 0 $BALSACTL list
same "$OUT" "$HEADER"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; balsard's log:"
  cat "$LOG"
  exit 1
fi
echo "balsactl over vsock: all checks passed"
