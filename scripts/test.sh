#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test; then runs the
# unit and interop tests again under AddressSanitizer + UndefinedBehaviorSanitizer
# and under ThreadSanitizer (separate build trees), and compiles the threaded
# libraries with clang's thread-safety analysis. Any failure or sanitizer report
# fails the run. Each stage prints its wall time. Every build tree compiles
# through ccache (scripts/ccache.sh); the cache's figures are printed at the end.
#
# Stages can be chosen with BALSA_TEST_STAGES (default, and all: "normal asan tsan tsa").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
stages=${BALSA_TEST_STAGES:-normal asan tsan tsa}
jobs=$(nproc)

stage() {  # stage NAME COMMAND...: runs COMMAND and reports its wall time
  local name=$1 start rc=0
  shift
  start=$(date +%s)
  echo "== stage $name"
  "$@" || rc=$?
  echo "== stage $name: $([ $rc -eq 0 ] && echo ok || echo FAILED) in $(( $(date +%s) - start ))s"
  return $rc
}

# The stage bodies chain with && : errexit does not apply inside a function
# whose status is tested.
normal() {
  scripts/build.sh build -DBALSA_TESTS=ON &&
    (cd build && ctest --output-on-failure -j"$jobs" --timeout 600)
}

# A sanitizer report aborts the process at once (and so fails its test):
# halt_on_error stops at the first report, abort_on_error turns it into SIGABRT
# even where a test harness would mask a plain exit status.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1

sanitized() {  # sanitized DIR address|thread
  scripts/build.sh "$1" -DBALSA_TESTS=ON -DBALSA_SANITIZE="$2" &&
    (cd "$1" && ctest --output-on-failure -j"$jobs" --timeout 900 -L "unit|interop" -LE lab)
}

# Thread-safety analysis: compile only, the libraries whose state is shared
# between threads (clang, -Wthread-safety -Werror).
tsa() {
  CC=clang CXX=clang++ cmake -S . -B build-tsa -DCMAKE_BUILD_TYPE=Debug -DBALSA_STATIC=OFF \
    -DBALSA_THREAD_SAFETY=ON $ccache_args >/dev/null &&
    cmake --build build-tsa -j"$jobs" --target loop grpc yamux yamux_mux ttrpc backend serialport service ostrel_ops ostrel_agent
}

scripts/setup.sh
# Every tree compiles through ccache (installed by setup): see scripts/ccache.sh.
. scripts/ccache.sh "$root"
for s in $stages; do
  case $s in
    normal) stage normal normal ;;
    asan) stage asan sanitized build-asan address ;;
    tsan) stage tsan sanitized build-tsan thread ;;
    tsa) stage tsa tsa ;;
    *) echo "unknown stage $s" >&2; exit 2 ;;
  esac
done
if [ -n "$ccache_args" ]; then ccache --show-stats; fi
cd "$root"
