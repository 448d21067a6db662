#!/bin/bash
# Lab scenario (host, systemd image): the project's Debian packages in a
# guest that runs systemd as init.
#
#   systemd_package_test.sh BALSACTL
#
# The packages (/lab/balsa-guest.deb and /lab/balsa-host-tools.deb, made
# from the build tree by make_deb.sh, so with the units as the tree has
# them) are installed with dpkg -i; systemd must then run balsard (serial
# port) and ostrel (vsock port 2048), and man must find a page for each of
# the four programs. From the host, balsactl reaches balsard over the
# serial port's socket; ostrelctl (from the host-tools package) reaches
# ostrel over vsock loopback inside the guest. An administrator's
# `systemctl disable` must survive a reinstall of the same version. Then,
# with the options file the unit reads (/etc/default/balsard, BALSARD_OPTS)
# turning multi-NIC support on and sending balsard's log to a file:
# systemctl restart and kill -9 of each daemon, after which systemd must run
# it again and the host reach it again. Last, dpkg --purge of both packages
# must leave none of their files (the options file included), no unit, no
# enablement state, no daemon and no log directory. Every wait is bounded
# and polls; no check is on timing (the figures printed are for reading).
set -u
balsactl_bin=$1
sock=${LAB_SERIAL_SOCKET:?run me through lab.py host}
read -ra lab_exec <<<"${LAB_EXEC:?run me through lab.py host}"
PKGS="balsa-guest balsa-host-tools"
DEBS="/lab/balsa-guest.deb /lab/balsa-host-tools.deb"
DROPIN=/etc/systemd/system/ostrel.service.d
OPTS_FILE=/etc/default/balsard
BLOG=/var/log/balsard/balsard.log
VIP=10.96.33.1
work=$(mktemp -d)
OUT=$work/out
ERR=$work/err
failures=0
ends=0  # balsard's "rpc serve end" records so far (journal and log file)

# guest SHELL_TEXT: runs shell text in the guest (dash), bounded.
guest() { "${lab_exec[@]}" --timeout 240 -- sh -c "$1"; }

cleanup() {
  # Whatever happened: the package and the options file go, so a next run
  # of the scenario in the same boot starts from a clean guest.
  guest "dpkg --purge $PKGS >/dev/null 2>&1; rm -rf $OPTS_FILE $DROPIN /var/log/balsard /root/balsa.files" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The daemons' journal and log file, and the end of the scenario: after a
# failed step the later ones would only wait out their time-outs.
report() {
  echo "$failures check(s) failed; the guest's journal of the daemons:"
  guest "journalctl -q --no-pager -u balsard.service -u ostrel.service | tail -n 80; tail -n 40 $BLOG 2>/dev/null"
  exit 1
}
stop_if_failed() { [ "$failures" -eq 0 ] || report; }

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# The guest's count of "rpc serve end" records of balsard: in the journal
# while it logs to standard error, in its log file once the options say so.
count_ends() {
  guest "{ journalctl -q -u balsard.service -o cat 2>/dev/null; cat $BLOG 2>/dev/null; } | grep -c 'rpc serve end'"
}

# Waits (bounded) until balsard has logged another "rpc serve end": the host
# hung up and the next serve cycle can take a new connection. A host that
# reconnected before that would share the old cycle and might lose its answer.
wait_cycle_end() {
  local n end=$((SECONDS + 120))
  while [ $SECONDS -lt $end ]; do
    n=$(count_ends)
    if [ "${n:-0}" -gt "$ends" ]; then
      ends=$n
      return 0
    fi
    sleep 1
  done
  fail "balsard logged no \"rpc serve end\" after the connection ended"
  return 1
}

# ctl ARGS...: one balsactl run over the serial port, output in $OUT and
# $ERR; its exit code is the function's. Waits for the end of the serve
# cycle when balsard answered.
ctl() {
  local rc=0
  "$balsactl_bin" --serial "$sock" --timeout 30s "$@" >"$OUT" 2>"$ERR" || rc=$?
  [ "$rc" -le 1 ] && wait_cycle_end
  return $rc
}

# balsard_answers WHAT: polls (bounded) until balsactl list succeeds from
# the host; a try that gets no answer (balsard not serving yet, or the try
# fell into a cycle that was ending) is retried.
balsard_answers() {
  local t0 end=$((SECONDS + 180))
  t0=$(now)
  while [ $SECONDS -lt $end ]; do
    if ctl list; then
      echo "balsard answers the host ($1) after $(since "$t0") s"
      return 0
    fi
    echo "(balsactl list: $(head -c 300 "$ERR"); trying again)"
    ends=$(count_ends)
    sleep 2
  done
  fail "balsard does not answer the host over the serial port ($1): $(cat "$ERR")"
  return 1
}

# ostrel_answers WHAT: polls (bounded) until ostrelctl, in the guest, gets
# the agent's version over vsock loopback.
ostrel_answers() {
  local t0 v
  t0=$(now)
  if v=$(guest "end=\$((\$(date +%s) + 120)); while [ \$(date +%s) -lt \$end ]; do
        ostrelctl --vsock 1 --timeout 5s version 2>/dev/null && exit 0; sleep 0.5
      done; ostrelctl --vsock 1 --timeout 5s version"); then
    echo "ostrel answers over vsock ($1) after $(since "$t0") s: $v"
    return 0
  fi
  fail "ostrel does not answer over vsock ($1): $v"
  return 1
}

main_pid() { guest "systemctl show -p MainPID --value $1.service"; }

# wait_running UNIT OLD_PID WHAT: polls (bounded) until systemd has the unit
# active with a main process other than OLD_PID; sets $pid to the new one.
wait_running() {
  local out
  pid=0
  if ! out=$(guest "end=\$((\$(date +%s) + 120)); while [ \$(date +%s) -lt \$end ]; do
        pid=\$(systemctl show -p MainPID --value $1.service)
        if [ \"\$(systemctl is-active $1.service)\" = active ] && [ \"\$pid\" != 0 ] && [ \"\$pid\" != '$2' ]; then
          echo \$pid; exit 0
        fi
        sleep 0.5
      done; systemctl status --no-pager $1.service; exit 1"); then
    fail "systemd does not run $1 ($3): $out"
    return 1
  fi
  pid=$out
}

# The command line of the guest process PID, blanks between arguments.
cmdline() { guest "tr '\\0' ' ' </proc/$1/cmdline"; }

echo "== the guest"
state=$(guest "systemctl is-system-running")
echo "system state: $state"
[ "$state" = running ] || echo "failed units: $(guest 'systemctl --failed --no-legend')"
guest "grep -q '^vsock_loopback ' /proc/modules" || fail "vsock_loopback is not loaded"
# ip_vs and dummy are the daemons' to load (or the kernel's, on demand).
echo "ip_vs loaded before the package: $(guest "grep -q '^ip_vs ' /proc/modules && echo yes || echo no")"
guest "ls -l /dev/vport* /dev/virtio-ports/"
for p in $PKGS; do
  if guest "dpkg -s $p >/dev/null 2>&1"; then
    echo "$p is already installed in the guest"
    exit 1
  fi
done

echo "== dpkg -i of both packages: systemd runs both daemons"
# The scenario reaches ostrel over vsock loopback, which the agent refuses unless told: outside the lab only the host may.
guest "mkdir -p $DROPIN && printf '[Service]\nEnvironment=BALSA_ALLOW_LOCAL_VSOCK=1\n' >$DROPIN/lab.conf" ||
  fail "cannot write $DROPIN/lab.conf"
t0=$(now)
guest "dpkg -i $DEBS" || fail "dpkg -i $DEBS failed"
for unit in balsard ostrel; do
  [ "$(guest "systemctl is-enabled $unit.service")" = enabled ] || fail "$unit.service is not enabled"
done
# The host tools come without a unit or a daemon.
guest "dpkg -L balsa-host-tools | grep -E 'systemd|sbin'" && fail "balsa-host-tools holds a unit or a daemon"
wait_running balsard 0 "after dpkg -i"
bpid=$pid
wait_running ostrel 0 "after dpkg -i"
stop_if_failed
balsard_answers "after dpkg -i"
ostrel_answers "after dpkg -i"
echo "dpkg -i to both daemons serving: $(since "$t0") s"
guest "grep -q '^ip_vs ' /proc/modules" || fail "ip_vs is not loaded with balsard serving"
guest "journalctl -q -u balsard.service -o cat | grep -F 'modprobe ip_vs failed'" &&
  echo "(balsard's modprobe failed; the kernel loaded ip_vs on demand)"
stop_if_failed
guest "dpkg -L $PKGS >/root/balsa.files" || fail "dpkg -L $PKGS"
echo "package files: $(guest "tr '\n' ' ' </root/balsa.files")"

echo "== man finds a page for each program"
for prog in balsard ostrel balsactl ostrelctl; do
  page=$(guest "man -w $prog") || fail "man -w $prog: no page"
  echo "$prog: $page"
  guest "MANPAGER=cat MANWIDTH=80 man $prog 2>&1 | grep -q '^NAME'" || fail "man $prog does not show the page"
done
stop_if_failed

echo "== an administrator's disable survives a reinstall"
bpid=$(main_pid balsard)
guest "systemctl disable balsard.service ostrel.service" || fail "systemctl disable failed"
guest "dpkg -i $DEBS" || fail "dpkg -i $DEBS (reinstall) failed"
for unit in balsard ostrel; do
  state=$(guest "systemctl is-enabled $unit.service")
  [ "$state" = disabled ] || fail "$unit.service is $state after a reinstall, not disabled as the administrator left it"
done
guest "systemctl enable balsard.service ostrel.service" || fail "systemctl enable failed"
guest "dpkg -i $DEBS" || fail "dpkg -i $DEBS (reinstall) failed"
for unit in balsard ostrel; do
  state=$(guest "systemctl is-enabled $unit.service")
  [ "$state" = enabled ] || fail "$unit.service is $state after a reinstall, not enabled as the administrator left it"
done
wait_running balsard "$bpid" "after the reinstalls"
bpid=$pid
wait_running ostrel 0 "after the reinstalls"
stop_if_failed
ends=$(count_ends)
balsard_answers "after the reinstalls"
ostrel_answers "after the reinstalls"
stop_if_failed

echo "== the options file: multi-NIC support on, the log in $BLOG"
# What an administrator writes; the unit reads it at every start.
guest "printf '%s\n' 'BALSARD_OPTS=\"--enable-multi-nic-svc --log-file $BLOG\"' >$OPTS_FILE &&
  systemctl restart balsard.service" || fail "systemctl restart balsard with $OPTS_FILE failed"
wait_running balsard "$bpid" "with the options file"
bpid=$pid
stop_if_failed
args=$(cmdline "$bpid")
echo "balsard runs as: $args"
case "$args" in
  *--enable-multi-nic-svc\ --log-file\ $BLOG*) ;;
  *) fail "balsard's command line lacks the options of $OPTS_FILE: $args" ;;
esac
ends=$(count_ends)
balsard_answers "with the options file"
guest "grep -q 'rpc serve' $BLOG" || fail "no serve records in $BLOG: $(guest "ls -l /var/log/balsard; cat $BLOG")"
# The unit's confinement holds in a running systemd: two capabilities
# (CAP_NET_ADMIN, bit 12; CAP_SYS_MODULE, bit 16) and no new privileges.
caps=$(guest "grep -E '^(CapEff|CapBnd|NoNewPrivs):' /proc/$bpid/status" | tr -s ' \t' ' ')
echo "balsard's rights: $(echo $caps)"
for want in "CapEff: 0000000000011000" "CapBnd: 0000000000011000" "NoNewPrivs: 1"; do
  case "$caps" in
    *"$want"*) ;;
    *) fail "balsard's status lacks \"$want\": $caps" ;;
  esac
done
stop_if_failed

echo "== multi-NIC: a service's address is held on dummy0"
ctl add-service tcp $VIP:80 -s rr || fail "add-service: $(cat "$ERR")"
guest "ip -o addr show dev dummy0" | grep -qF " $VIP/" ||
  fail "dummy0 does not hold $VIP: $(guest 'ip -o addr show dev dummy0')"
guest "ipvsadm -Ln" | grep -qF "$VIP:80" || fail "ipvsadm -Ln lacks $VIP:80"
ctl del-service tcp $VIP:80 || fail "del-service: $(cat "$ERR")"
guest "ip -o addr show dev dummy0" | grep -qF " $VIP/" && fail "dummy0 still holds $VIP after del-service"
stop_if_failed

for unit in balsard ostrel; do
  echo "== systemctl restart $unit"
  old=$(main_pid $unit)
  t0=$(now)
  guest "systemctl restart $unit.service" || fail "systemctl restart $unit failed"
  wait_running $unit "$old" "after systemctl restart"
  new=$pid
  stop_if_failed
  echo "$unit: process $old, now $new"
  if [ $unit = balsard ]; then
    ends=$(count_ends)
    balsard_answers "after systemctl restart"
  else
    ostrel_answers "after systemctl restart"
  fi

  echo "== kill -9 of $unit's main process"
  old=$new
  restarts=$(guest "systemctl show -p NRestarts --value $unit.service")
  t0=$(now)
  guest "kill -9 $old" || fail "kill -9 $old ($unit)"
  wait_running $unit "$old" "after kill -9"
  new=$pid
  stop_if_failed
  echo "$unit: process $old killed, systemd started $new after $(since "$t0") s"
  now_restarts=$(guest "systemctl show -p NRestarts --value $unit.service")
  [ "${now_restarts:-0}" -gt "${restarts:-0}" ] ||
    fail "$unit: NRestarts $restarts before kill -9, $now_restarts after"
  if [ $unit = balsard ]; then
    ends=$(count_ends)
    balsard_answers "after kill -9"
    [ "$(cmdline "$new")" = "$args" ] || fail "balsard came back as: $(cmdline "$new")"
  else
    ostrel_answers "after kill -9"
  fi
done
guest "grep -c 'rpc serve end' $BLOG" >/dev/null || fail "balsard's log file has no records after the restarts"
stop_if_failed

echo "== dpkg --purge: nothing of the packages is left"
# The lab's own drop-in goes first: it is not the package's, and it would keep the unit known.
guest "rm -rf $DROPIN && systemctl daemon-reload" || fail "cannot remove $DROPIN"
guest "dpkg --purge $PKGS" || fail "dpkg --purge $PKGS failed"
for p in $PKGS; do
  guest "dpkg-query -W -f='\${Status}' $p 2>/dev/null | grep -q installed" && fail "dpkg still knows $p as installed"
done
# Directories the package shares with the system (/usr, /usr/sbin ...) stay.
left=$(guest "while read -r f; do [ -e \"\$f\" ] && [ ! -d \"\$f\" ] && echo \"\$f\"; done </root/balsa.files")
[ -z "$left" ] || fail "files of the package left after purge: $left"
for unit in balsard ostrel; do
  guest "[ -e /etc/systemd/system/multi-user.target.wants/$unit.service ]" &&
    fail "$unit.service is still enabled (its link in multi-user.target.wants is left)"
  guest "[ -L /etc/systemd/system/$unit.service ]" && fail "$unit.service is still masked"
  guest "ls /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked 2>/dev/null | grep -F $unit" &&
    fail "deb-systemd-helper still keeps state of $unit.service"
  load=$(guest "systemctl show -p LoadState --value $unit.service")
  [ "$load" = not-found ] || fail "$unit.service is still known to systemd (LoadState $load)"
  guest "for p in /proc/[0-9]*; do [ \"\$(cat \$p/comm 2>/dev/null)\" = $unit ] && exit 0; done; exit 1" &&
    fail "a $unit process still runs"
done
guest "ostrelctl --vsock 1 --timeout 5s version" >/dev/null 2>&1 && fail "something still answers on vsock port 2048"
# Log files go with a purge, and so does the options file (a conffile).
guest "[ -e /var/log/balsard ]" && fail "/var/log/balsard is left after purge: $(guest 'ls -la /var/log/balsard')"
guest "[ -e $OPTS_FILE ]" && fail "$OPTS_FILE is left after purge"
for prog in balsard ostrel balsactl ostrelctl; do
  guest "man -w $prog" >/dev/null 2>&1 && fail "man still finds a page for $prog after purge"
done

stop_if_failed
echo "the packages under systemd: all checks passed"
