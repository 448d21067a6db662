# Lab scenario (guest, busybox sh): ostrel and balsard on vsock serve only
# the host (CID 2). A peer inside the guest, over vsock loopback (CID 1), is
# closed at once with a warning naming its CID, unless the daemon's
# environment has BALSA_ALLOW_LOCAL_VSOCK=1 (which the lab's init sets for
# everything else); then it is served. Each daemon is started twice, without
# the variable and with it. The check helpers come from checks.sh.
NS=tools-local-vsock
PORT=10111
OUT=/tmp/local-vsock.out
ERR=/tmp/local-vsock.err
LOG=/tmp/local-vsock-daemon.log
REFUSED="refusing a vsock peer with cid 1"
pid=

stop() {
  if [ -n "$pid" ]; then
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  pid=
}
cleanup() {
  stop
  /sbin/ip netns del "$NS" 2>/dev/null
  rm -f "$OUT" "$ERR" "$LOG"
}
trap cleanup EXIT

# logged TEXT: waits (bounded: 120 s) until the daemon's log holds TEXT;
# gives up at once when the daemon ends.
logged() {
  for _ in $(seq 1 240); do
    grep -qF -- "$1" "$LOG" && return 0
    alive "$pid" || return 1
    sleep 0.5
  done
  return 1
}

# refused CMD...: the daemon is up; CMD, a local peer, gets no answer and
# the daemon's log names the peer's CID.
refused() {
  echo "\$ $*"
  "$@" >"$OUT" 2>"$ERR" && fail "$*: served without BALSA_ALLOW_LOCAL_VSOCK=1: $(head -c 2000 "$OUT")"
  grep -qF -- "$REFUSED" "$LOG" || fail "no \"$REFUSED\" in the daemon's log: $(head -c 2000 "$LOG")"
  alive "$pid" || fail "the daemon ended after refusing a peer: $(head -c 2000 "$LOG")"
}

echo "== ostrel, without the variable"
env -u BALSA_ALLOW_LOCAL_VSOCK ostrel >"$LOG" 2>&1 &
pid=$!
logged "Server is running" || fail "ostrel did not start: $(cat "$LOG")"
refused ostrelctl --vsock 1 --timeout 10s version
stop

echo "== ostrel, with BALSA_ALLOW_LOCAL_VSOCK=1"
BALSA_ALLOW_LOCAL_VSOCK=1 ostrel >"$LOG" 2>&1 &
pid=$!
answers "$pid" ostrelctl --vsock 1 --timeout 5s version || fail "ostrel does not serve a local peer: $(cat "$LOG")"
grep -qF -- "$REFUSED" "$LOG" && fail "ostrel refused a peer: $(cat "$LOG")"
stop

# balsard in a network namespace of its own (vsock is not namespaced), so
# its IPVS table leaves the shared guest alone.
/sbin/ip netns del "$NS" 2>/dev/null
/sbin/ip netns add "$NS" || exit 1
/sbin/ip netns exec "$NS" /sbin/ip link set lo up

echo "== balsard, without the variable"
env -u BALSA_ALLOW_LOCAL_VSOCK /sbin/ip netns exec "$NS" balsard --type vsock --vsock-port "$PORT" >"$LOG" 2>&1 &
pid=$!
logged "rpc serve begin" || fail "balsard did not start: $(cat "$LOG")"
refused balsactl --vsock 1:$PORT --timeout 10s list
stop

echo "== balsard, with BALSA_ALLOW_LOCAL_VSOCK=1"
BALSA_ALLOW_LOCAL_VSOCK=1 /sbin/ip netns exec "$NS" balsard --type vsock --vsock-port "$PORT" >"$LOG" 2>&1 &
pid=$!
answers "$pid" balsactl --vsock 1:$PORT --timeout 5s list || fail "balsard does not serve a local peer: $(cat "$LOG")"
grep -qF -- "$REFUSED" "$LOG" && fail "balsard refused a peer: $(cat "$LOG")"
stop

[ "$failures" = 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "local vsock peers: all checks passed"
