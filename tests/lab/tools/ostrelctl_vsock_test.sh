# Lab scenario (guest, busybox sh): ostrelctl against the real ostrel over
# vsock loopback (CID 1, the agent's port 2048). An agent already serving
# there is used as it is; otherwise the scenario starts its own and stops
# it at the end. Every check runs; the scenario fails at the end if any
# failed. The check helpers (run, within, same, alive, answers, fail)
# come from checks.sh.
DIR=/tmp/tools-ostrelctl
LOG=/tmp/tools-ostrelctl-ostrel.log
OSTRELCTL="ostrelctl --vsock 1 --timeout 60s"
OUT=$DIR/out
ERR=$DIR/err
pid=

cleanup() {
  if [ -n "$pid" ]; then
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  rm -rf "$DIR"
}
trap cleanup EXIT

# The progress bar's marks: the bracketed bar and the ETA.
no_bar() { grep -qF -e "ETA" -e "[====" "$1" && fail "$2: progress bar text in $1: $(head -c 2000 "$1")"; }

rm -rf "$DIR"
mkdir -p "$DIR/guest" || exit 1

# The agent: the one already serving, or one of our own (bounded wait).
if ostrelctl --vsock 1 --timeout 5s version >/dev/null 2>&1; then
  echo "an agent already serves vsock port 2048; using it"
else
  ostrel >"$LOG" 2>&1 &
  pid=$!
  if ! answers "$pid" ostrelctl --vsock 1 --timeout 5s version; then
    echo "ostrel did not answer; its log:"
    cat "$LOG"
    exit 1
  fi
fi

echo "== version"
run 0 $OSTRELCTL version
same "$OUT" "$(ostrel -v)"
grep -qE '^[0-9]+\.[0-9]+\.[0-9]+-[0-9a-f]{40}$' "$OUT" || fail "version layout: $(cat "$OUT")"

echo "== a copy of three chunks and a bit, verified"
SRC=$DIR/payload.bin
# 2.5 MiB and 7 bytes: two whole 1 MiB chunks and a partial third.
head -c 2621447 /dev/urandom >"$SRC"
run 0 $OSTRELCTL cp "$SRC" "$DIR/guest/" --verify
same "$OUT" ""
same "$ERR" ""
cmp "$SRC" "$DIR/guest/payload.bin" || fail "the copy differs from the source"
[ -e "$DIR/guest/payload.bin.tmp" ] && fail "a temporary file is left behind"
# Smaller chunks than the default, to a new name.
run 0 $OSTRELCTL cp "$SRC" "$DIR/guest/small-chunks.bin" --chunk-size 300K --verify
cmp "$SRC" "$DIR/guest/small-chunks.bin" || fail "the copy in 300K chunks differs from the source"

echo "== cp --resume: a copy cut after half its chunks goes on from there"
RES=$DIR/resume-src.bin
head -c 4194304 /dev/urandom >"$RES"
head -c 2097152 "$RES" >"$DIR/half.bin"
# The agent writes every chunk of resume.bin into resume.tmp and renames
# that once it is whole. A name ending in .tmp is its own temporary file,
# so copying the first half (8 chunks of 256K) to resume.tmp leaves what a
# copy of resume.bin cut after its first 8 of 16 chunks leaves.
run 0 $OSTRELCTL cp "$DIR/half.bin" "$DIR/guest/resume.tmp" --chunk-size 256K
cmp "$DIR/half.bin" "$DIR/guest/resume.tmp" || fail "the first half is not in the temporary file"
# On a terminal: the bar is drawn at the half before anything is sent.
run 0 pty_run --timeout 300 $OSTRELCTL cp --resume --chunk-size 256K "$RES" "$DIR/guest/resume.bin"
grep -qF "2.0 MiB / 4.0 MiB   50%" "$OUT" || fail "the resumed bar does not start at the half: $(cat "$OUT")"
grep -qF "4.0 MiB / 4.0 MiB  100%" "$OUT" || fail "the resumed bar does not end at 100%: $(cat "$OUT")"
grep -q "starting from byte 0" "$OUT" && fail "the resumed copy started over: $(cat "$OUT")"
[ "$(md5sum <"$RES")" = "$(md5sum <"$DIR/guest/resume.bin")" ] || fail "the resumed copy's checksum differs"
run 0 $OSTRELCTL sh "md5sum <$DIR/guest/resume.bin"
[ "$(cat "$OUT")" = "$(md5sum <"$RES")" ] || fail "the agent's checksum differs: $(cat "$OUT")"
[ -e "$DIR/guest/resume.tmp" ] && fail "the temporary file is left behind"
# A temporary file larger than the file: the copy starts over, saying so.
head -c 4194305 /dev/zero >"$DIR/guest/resume2.tmp"
run 0 $OSTRELCTL cp --resume "$RES" "$DIR/guest/resume2.bin"
same "$ERR" "ostrelctl: cp: the temporary file $DIR/guest/resume2.tmp holds 4194305 bytes, more than the local 4194304: starting from byte 0"
cmp "$RES" "$DIR/guest/resume2.bin" || fail "the copy after a larger temporary file differs"

echo "== cp -r: a tree"
mkdir -p "$DIR/tree/a/b" "$DIR/tree/empty/deeper"
printf one >"$DIR/tree/one.txt"
head -c 300000 /dev/urandom >"$DIR/tree/a/b/two.bin"
ln -s one.txt "$DIR/tree/link"
run 0 $OSTRELCTL cp -r --verify "$DIR/tree" "$DIR/guest/"
same "$ERR" "ostrelctl: cp: skipped $DIR/tree/link: a symbolic link
ostrelctl: cp: skipped $DIR/tree/empty: no regular file below it, so no directory is made for it
ostrelctl: cp: 2 files copied, 0 failed, 2 skipped"
cmp "$DIR/tree/one.txt" "$DIR/guest/tree/one.txt" || fail "tree: one.txt differs"
cmp "$DIR/tree/a/b/two.bin" "$DIR/guest/tree/a/b/two.bin" || fail "tree: a/b/two.bin differs"
[ -e "$DIR/guest/tree/empty" ] && fail "tree: the empty directory was made"
[ -e "$DIR/guest/tree/link" ] || [ -L "$DIR/guest/tree/link" ] && fail "tree: the link was copied"
run 2 ostrelctl --vsock 1:2049 cp "$DIR/tree" "$DIR/guest/x"
grep -q "is a directory (cp -r copies a tree)" "$ERR" || fail "a directory without -r: $(cat "$ERR")"

echo "== cat and tail"
run 0 $OSTRELCTL cat "$DIR/guest/payload.bin"
cmp "$SRC" "$OUT" || fail "cat differs from the source"
same "$ERR" ""
run 0 $OSTRELCTL tail -c 1000 "$DIR/guest/payload.bin"
tail -c 1000 "$SRC" | cmp -s - "$OUT" || fail "tail -c 1000 differs"
# More than one answer holds: read by offset from size - N.
run 0 $OSTRELCTL tail -c 2M "$DIR/guest/payload.bin"
tail -c 2097152 "$SRC" | cmp -s - "$OUT" || fail "tail -c 2M differs"
printf 'one\ntwo\nthree\n' >"$DIR/lines.txt"
run 0 $OSTRELCTL tail -c 6 "$DIR/lines.txt"
same "$OUT" "three"

echo "== exec: the program's streams and exit code"
run 7 $OSTRELCTL exec /bin/sh -c 'echo to-stdout; echo to-stderr >&2; exit 7'
same "$OUT" "to-stdout"
same "$ERR" "to-stderr"
run 0 $OSTRELCTL exec /bin/echo -n --not-an-option 'two words'
printf -- '--not-an-option two words' | cmp -s - "$OUT" || fail "exec arguments: $(cat "$OUT")"
run 1 $OSTRELCTL exec /bin/false
same "$OUT" ""

echo "== sh"
run 0 $OSTRELCTL sh 'echo hello; echo world | tr a-z A-Z'
same "$OUT" "hello
WORLD"

echo "== the agent's refusals: its text on stderr, exit code 1"
run 1 $OSTRELCTL cat "$DIR/no-such-file"
same "$OUT" ""
same "$ERR" "ostrelctl: Others(\"\\\"$DIR/no-such-file\\\" is not a valid file or it does not exists in guest\")"
run 1 $OSTRELCTL sh 'echo oops >&2'
same "$OUT" ""
grep -q '^ostrelctl: .*oops' "$ERR" || fail "sh with stderr output: $(cat "$ERR")"

echo "== progress only on a terminal"
# Standard output and error are files here: no bar (checked for every run above as well).
run 0 $OSTRELCTL cp "$SRC" "$DIR/guest/p0.bin"
no_bar "$ERR" "stderr a file"
# Everything on a terminal: the bar is drawn, ending at 100%.
run 0 pty_run --timeout 300 $OSTRELCTL cp "$SRC" "$DIR/guest/p1.bin" --verify
grep -qF "2.5 MiB / 2.5 MiB  100% [========================]" "$OUT" ||
  fail "no finished progress bar on the terminal: $(cat "$OUT")"
cmp "$SRC" "$DIR/guest/p1.bin" || fail "the copy made on a terminal differs"
# Standard output on a terminal, standard error a file: no bar anywhere.
run 0 pty_run --stdout-only --timeout 300 $OSTRELCTL cp "$SRC" "$DIR/guest/p2.bin"
same "$OUT" ""
no_bar "$ERR" "stdout a terminal, stderr a file"
# --no-progress on a terminal: no bar.
run 0 pty_run --timeout 300 $OSTRELCTL cp "$SRC" "$DIR/guest/p3.bin" --no-progress
same "$OUT" ""

echo "== usage errors: exit code 2, before any connection (the port is not served)"
run 2 ostrelctl --vsock 1:2049 cp "$SRC"
grep -q '^ostrelctl: cp needs LOCAL and GUEST_PATH' "$ERR" || fail "usage error text: $(cat "$ERR")"

echo "== nothing on the port: exit code 3 within the time-out"
within 30 3 ostrelctl --vsock 1:2049 --timeout 30s version
same "$OUT" ""
grep -q '^ostrelctl: cannot reach the agent: connect vsock:1:2049: ' "$ERR" ||
  fail "unreachable error text: $(cat "$ERR")"

echo "== the agent stopped (SIGSTOP): no answer, exit code 3 at the time-out"
if [ -n "$pid" ]; then
  kill -STOP "$pid"
  within 60 3 ostrelctl --vsock 1 --timeout 3s version
  kill -CONT "$pid"
  same "$OUT" ""
  same "$ERR" "ostrelctl: GetVersion: no answer within 3s"
else
  echo "(skipped: the agent is not ours to stop)"
fi

echo "== the agent carried on"
run 0 $OSTRELCTL version
if [ -n "$pid" ]; then
  # Our agent ends with status 0 on SIGINT (bounded wait).
  kill -INT "$pid"
  for _ in $(seq 1 120); do
    alive "$pid" || break
    sleep 0.5
  done
  if alive "$pid"; then
    fail "ostrel still runs 60s after SIGINT"
  else
    wait "$pid"
    rc=$?
    pid=
    [ "$rc" = 0 ] || fail "ostrel ended with status $rc on SIGINT"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  [ -f "$LOG" ] && { echo "ostrel's log:"; cat "$LOG"; }
  exit 1
fi
echo "ostrelctl over vsock: all checks passed"
