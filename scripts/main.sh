#!/usr/bin/env bash
# Sets up the machine, builds, then boots the lab guest (QEMU) with both
# daemons started as the guest's init starts them, prints how to reach
# them, and keeps the guest running until interrupted (Ctrl-C stops QEMU).
#
#   scripts/main.sh [--no-build] [--build-dir DIR] [--session DIR]
#
# balsard starts with its default flags (the virtio serial port
# "kubeproxy.agent.channel.20", whose host end is a Unix socket); where
# that start fails, it serves on vsock port 10000 inside the guest instead.
# ostrel serves on vsock port 2048 inside the guest (vsock loopback, CID 1).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=1
bin=$root/build
session=
while [ $# -gt 0 ]; do
  case $1 in
    --no-build) build=0 ;;
    --build-dir) bin=$(realpath -m "$2"); shift ;;
    --session) session=$2; shift ;;
    *) echo "usage: scripts/main.sh [--no-build] [--build-dir DIR] [--session DIR]" >&2; exit 2 ;;
  esac
  shift
done

# Only what the main job runs: the two daemons and the host tools, without
# the test packages (scripts/test.sh installs and builds everything).
if [ "$build" = 1 ]; then
  scripts/setup.sh main
  scripts/build.sh "$bin" -DBALSA_TESTS=OFF -- balsard ostrel balsactl ostrelctl
fi
session=${session:-$bin/lab/main-session}

py=/usr/bin/python3
lab="$py $root/tests/lab/lab.py"
balsard=$bin/cmd/balsard/balsard
ostrel=$bin/ostrel/src/ostrel
for p in "$balsard" "$ostrel"; do
  [ -x "$p" ] || { echo "main: $p is not built" >&2; exit 1; }
done

puts=(--put "$balsard" --put "$ostrel")
for tool in balsactl ostrelctl; do
  if [ -x "$bin/tools/$tool/$tool" ]; then puts+=(--put "$bin/tools/$tool/$tool"); fi
done

# As init would start them. A balsard whose default start fails says so
# and serves on vsock instead.
# The demonstration calls the daemons from inside the guest over vsock loopback, which they refuse unless told.
allow_local='export BALSA_ALLOW_LOCAL_VSOCK=1; '
balsard_cmd=$allow_local'/lab/bin/balsard || { echo "main: balsard could not start on the serial port; serving on vsock port 10000"; exec /lab/bin/balsard --type vsock --vsock-port 10000; }'
ostrel_cmd=$allow_local'/lab/bin/ostrel'

mkdir -p "$session"
console=$session/console.log

# Waits (bounded) until the console shows which way balsard serves.
balsard_mode() {
  for _ in $(seq 1 120); do
    # (init's own "starting daemon" line quotes the command; skip it)
    if grep -v "^lab: starting daemon" "$console" 2>/dev/null | grep -q "^main: balsard could not start"; then
      echo vsock; return
    fi
    if grep -q "msg=rpc serve " "$console" 2>/dev/null; then echo serial; return; fi
    sleep 0.5
  done
  echo unknown
}

guest() { $lab exec --session "$session" --timeout 60 -- "$@"; }

after_boot() {
  local mode
  mode=$(balsard_mode)
  echo
  echo "== the guest is up =="
  case $mode in
    serial)
      echo "balsard: gRPC v1.IPVSService over yamux on the serial port; host end: $(cat "$session/serial.path")" ;;
    vsock)
      echo "balsard: gRPC v1.IPVSService on vsock port 10000 inside the guest (CID 1, vsock loopback)"
      echo "         (its serial-port start failed; see $console)" ;;
    *)
      echo "balsard: state unknown; see $console" ;;
  esac
  echo "ostrel:  ttrpc oam.AgentService on vsock port 2048 inside the guest (CID 1, vsock loopback)"
  echo "run commands in the guest:  $lab shell --session $session -- 'ipvsadm -Ln'"
  echo "guest console:              $console"
  if [ -x "$bin/tools/balsactl/balsactl" ] && [ -x "$bin/tools/ostrelctl/ostrelctl" ]; then
    demo "$mode" || echo "main: the demonstration failed (the daemons keep running)"
  fi
  echo
  echo "press Ctrl-C to stop the guest"
}

# A short demonstration with the host tools: balsactl from the host over
# the serial port's socket (or inside the guest over vsock when balsard
# serves there), ipvsadm in the guest, and ostrelctl inside the guest,
# where the agent is reachable over vsock loopback.
demo() {
  echo
  echo "== demonstration =="
  local -a balsactl
  if [ "$1" = serial ]; then
    balsactl=(serial_call "$bin/tools/balsactl/balsactl" --serial "$(cat "$session/serial.path")" --timeout 30s)
  else
    balsactl=(guest /lab/bin/balsactl --vsock 1:10000 --timeout 30s)
  fi
  local ostrelctl=(guest /lab/bin/ostrelctl --vsock 1 --timeout 30s)
  step "${balsactl[@]}" add-service tcp 10.96.0.10:80 -s rr &&
    step "${balsactl[@]}" add-server tcp 10.96.0.10:80 192.168.1.11:8080 -w 1 &&
    step "${balsactl[@]}" add-server tcp 10.96.0.10:80 192.168.1.12:8080 -w 2 &&
    step "${balsactl[@]}" list &&
    step guest /sbin/ipvsadm -Ln &&
    step guest /bin/sh -c 'echo "hello from the demonstration" > /tmp/demo.txt' &&
    step "${ostrelctl[@]}" cp /tmp/demo.txt /root/demo/ --verify --no-progress &&
    step "${ostrelctl[@]}" cat /root/demo/demo.txt
}

# One balsactl run over the serial port, then a bounded wait until balsard
# has seen the host hang up and ended that serve cycle, so that each run of
# the demonstration has a serve cycle of its own in the console log.
serial_call() {
  local before after rc=0
  before=$(grep -c "msg=rpc serve end" "$console" || true)
  "$@" || rc=$?
  for _ in $(seq 1 60); do
    after=$(grep -c "msg=rpc serve end" "$console" || true)
    [ "$after" -gt "$before" ] && break
    sleep 0.5
  done
  return $rc
}

step() {
  local shown=("$@")
  [ "${shown[0]}" = serial_call ] && shown=("${shown[@]:1}")
  echo "\$ ${shown[*]#"$bin/"}"
  "$@"
}

# lab.py serve boots, prints the serial socket, and waits for Ctrl-C or
# SIGTERM, on which it stops QEMU. The loop reads its lines and, once the
# guest is up, tells how to reach the daemons.
$lab serve --session "$session" "${puts[@]}" --daemon "$balsard_cmd" --daemon "$ostrel_cmd" |
  while IFS= read -r line; do
    echo "$line"
    case $line in
      "lab: guest console:"*) after_boot ;;
    esac
  done
