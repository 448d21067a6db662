# Check helpers of the guest scenarios (busybox sh), put in front of each
# scenario script by balsa_add_lab_shell_test(... PRELUDE checks.sh): the
# guest gets one script, so this file is not sourced. A scenario sets OUT
# and ERR (files for a command's output) before its first run; every check
# runs, and a failed one counts in $failures, which the scenario tests at
# its end.
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# run RC CMD...: runs CMD with its output in $OUT and $ERR and checks its
# exit code.
run() {
  want=$1
  shift
  echo "\$ $*"
  "$@" >"$OUT" 2>"$ERR"
  rc=$?
  [ "$rc" = "$want" ] || fail "$*: exit code $rc, want $want; stdout: $(head -c 2000 "$OUT"); stderr: $(head -c 2000 "$ERR")"
}

# same FILE TEXT: the file holds exactly TEXT (TEXT given without its last
# newline; an empty TEXT wants an empty file).
same() {
  if [ -z "$2" ]; then
    [ -s "$1" ] && fail "$1 should be empty, holds: $(head -c 2000 "$1")"
    return
  fi
  printf '%s\n' "$2" | cmp -s - "$1" || fail "$1 differs; want:
$2
got:
$(head -c 2000 "$1")"
}

# alive PID: the process runs (a zombie that is not reaped yet does not).
alive() {
  state=$(sed 's/.*) \(.\).*/\1/' "/proc/$1/stat" 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ]
}

# answers PID CMD...: waits (bounded: 120 s) until CMD succeeds; gives up
# at once when the process PID ends. Fails when CMD never succeeded.
answers() {
  apid=$1
  shift
  for _ in $(seq 1 240); do
    "$@" >/dev/null 2>&1 && return 0
    alive "$apid" || return 1
    sleep 0.5
  done
  return 1
}

# within SECONDS RC CMD...: run RC CMD..., which must also end within
# SECONDS.
within() {
  limit=$1
  shift
  start=$(date +%s)
  run "$@"
  took=$(($(date +%s) - start))
  shift
  [ "$took" -le "$limit" ] || fail "$*: took ${took}s, more than ${limit}s"
}
