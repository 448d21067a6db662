#!/bin/bash
# Lab scenario (host): balsactl on the host against the real balsard in the
# guest, over the host end of the virtio serial port (LAB_SERIAL_SOCKET,
# yamux inside), balsard started with its default flags. balsard runs in a
# network namespace of its own, so its IPVS table leaves the shared guest
# alone; every change is cross-checked with ipvsadm in that namespace.
#
#   balsactl_serial_test.sh BALSACTL
#
# After each balsactl run the scenario waits (bounded) until balsard logs
# "rpc serve end" for that connection: a host that reconnects before
# balsard has seen the hang-up shares the old serve cycle and may lose its
# answer when that cycle ends. balsard is stopped at the end, so the port
# is free for whatever runs next. Every check runs; the scenario fails at
# the end if any failed.
set -u
balsactl_bin=$1
sock=${LAB_SERIAL_SOCKET:?run me through lab.py host}
read -ra lab_exec <<<"${LAB_EXEC:?run me through lab.py host}"
NS=tools-serial
GLOG=/tmp/tools-serial-balsard.log
GPID=/tmp/tools-serial-balsard.pid
work=$(mktemp -d)
OUT=$work/out
ERR=$work/err
failures=0
ends=0        # "rpc serve end" records in balsard's log so far
started=0

guest() { "${lab_exec[@]}" --timeout 90 -- "$@"; }

cleanup() {
  if [ "$started" = 1 ]; then
    guest sh -c "kill -9 \$(cat $GPID) 2>/dev/null; /sbin/ip netns del $NS 2>/dev/null; rm -f $GPID" >/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Waits until balsard has logged more than $ends "rpc serve end" records
# and takes the new count.
wait_cycle_end() {
  local n
  if ! n=$(guest sh -c "for i in \$(seq 1 240); do
        n=\$(grep -c 'rpc serve end' $GLOG); [ \"\$n\" -gt $ends ] && { echo \$n; exit 0; }; sleep 0.5
      done; exit 1"); then
    fail "balsard logged no \"rpc serve end\" after the connection ended"
    return
  fi
  ends=$n
}

# ctl RC ARGS...: runs balsactl over the serial port with its output in
# $OUT and $ERR, checks its exit code, then waits for the end of balsard's
# serve cycle.
ctl() {
  local want=$1 rc=0
  shift
  echo "\$ balsactl --serial \$LAB_SERIAL_SOCKET $*"
  "$balsactl_bin" --serial "$sock" --timeout 60s "$@" >"$OUT" 2>"$ERR" || rc=$?
  [ "$rc" = "$want" ] || fail "balsactl $*: exit code $rc, want $want; stdout: $(cat "$OUT"); stderr: $(cat "$ERR")"
  wait_cycle_end
}

# same FILE TEXT: the file holds exactly TEXT plus a newline (an empty TEXT
# wants an empty file).
same() {
  if [ -z "$2" ]; then
    [ -s "$1" ] && fail "$1 should be empty, holds: $(cat "$1")"
    return
  fi
  printf '%s\n' "$2" | cmp -s - "$1" || fail "$(basename "$1") differs; want:
$2
got:
$(cat "$1")"
}

# ipvsadm -Ln in balsard's namespace, blanks squeezed.
table() { guest sh -c "/sbin/ip netns exec $NS /sbin/ipvsadm -Ln" | tr -s ' ' | sed 's/ *$//'; }
has_row() { table | grep -qxF -- "$1" || fail "ipvsadm -Ln has no row \"$1\": $(table)"; }
no_row() { table | grep -qF -- "$1" && fail "ipvsadm -Ln still has \"$1\": $(table)"; }

HEADER='Prot LocalAddress:Port Scheduler Flags
  -> RemoteAddress:Port           Weight ActiveConn InActConn'

# A balsard left running by something else would own the port.
if others=$(guest pidof balsard); then
  echo "a balsard already runs in the guest (pid $others); it would compete for the serial port"
  exit 1
fi
started=1
guest sh -c "/sbin/ip netns del $NS 2>/dev/null; /sbin/ip netns add $NS && /sbin/ip netns exec $NS /sbin/ip link set lo up &&
  { /sbin/ip netns exec $NS balsard >$GLOG 2>&1 </dev/null & echo \$! >$GPID; }" || { echo "cannot start balsard"; exit 1; }
# Ready once it waits for the host: "rpc serve" is logged before the port opens.
if ! guest sh -c "for i in \$(seq 1 240); do grep -q 'msg=rpc serve' $GLOG && exit 0; sleep 0.5; done;
    echo 'balsard did not start serving; its log:'; cat $GLOG; exit 1"; then
  exit 1
fi

echo "== an empty table"
ctl 0 flush
ctl 0 list
same "$OUT" "$HEADER"

echo "== a service with two real servers"
ctl 0 add-service tcp 10.96.8.1:80 -s rr
same "$OUT" ""
same "$ERR" ""
ctl 0 add-server tcp 10.96.8.1:80 192.168.8.11:8080
ctl 0 add-server tcp 10.96.8.1:80 192.168.8.12:8080 -w 2
ctl 0 list
same "$OUT" "$HEADER
TCP  10.96.8.1:80 rr
  -> 192.168.8.11:8080            1      0          0
  -> 192.168.8.12:8080            2      0          0"
ctl 0 --json list
same "$OUT" '{"services":[{"address":"10.96.8.1","protocol":"TCP","port":80,"scheduler":"rr","flags":0,"timeout":0,"servers":[{"address":"192.168.8.11","port":8080,"weight":1,"activeConn":0,"inactiveConn":0},{"address":"192.168.8.12","port":8080,"weight":2,"activeConn":0,"inactiveConn":0}]}]}'
has_row "TCP 10.96.8.1:80 rr"
has_row " -> 192.168.8.11:8080 Masq 1 0 0"
has_row " -> 192.168.8.12:8080 Masq 2 0 0"

echo "== edits"
ctl 0 edit-service tcp 10.96.8.1:80 -s wrr -p 120
has_row "TCP 10.96.8.1:80 wrr persistent 120"
ctl 0 edit-server tcp 10.96.8.1:80 192.168.8.12:8080 -w 9
has_row " -> 192.168.8.12:8080 Masq 9 0 0"

echo "== the daemon's refusal: its text on stderr, exit code 1"
ctl 1 add-service tcp 10.96.8.1:80
same "$OUT" ""
same "$ERR" "balsactl: file exists"

echo "== deletions and flush"
ctl 0 del-server tcp 10.96.8.1:80 192.168.8.11:8080
no_row "192.168.8.11:8080"
ctl 0 del-service tcp 10.96.8.1:80
no_row "10.96.8.1:80"
ctl 0 add-service udp 10.96.8.2:53
ctl 0 flush
no_row "10.96.8."
ctl 0 list
same "$OUT" "$HEADER"

echo "== multi-NIC support"
ctl 0 multi-nic on
same "$OUT" "multi-NIC support: on"
ctl 0 multi-nic off
same "$OUT" "multi-NIC support: off"

echo "== a socket nobody listens on: exit code 3"
rc=0
"$balsactl_bin" --serial "$work/no-such.sock" --timeout 5s list >"$OUT" 2>"$ERR" || rc=$?
[ "$rc" = 3 ] || fail "unreachable: exit code $rc, want 3"
grep -q "^balsactl: cannot reach balsard: " "$ERR" || fail "unreachable error text: $(cat "$ERR")"

echo "== balsard carried on"
state=$(guest sh -c "sed 's/.*) \\(.\\).*/\\1/' /proc/\$(cat $GPID)/stat")
[ -n "$state" ] && [ "$state" != Z ] || fail "balsard is gone (state \"$state\")"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; balsard's log:"
  guest cat "$GLOG"
  exit 1
fi
echo "balsactl over the serial port: all checks passed"
