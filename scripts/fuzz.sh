#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each for SECONDS
# (default 60) on a copy of its corpus; new crash inputs land in build-fuzz/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
. scripts/ccache.sh "$PWD"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DBALSA_FUZZ=ON -DBALSA_STATIC=OFF -DBALSA_WERROR=OFF \
  -DBALSA_SANITIZE=address $ccache_args >/dev/null
targets=$(cd fuzz && for d in */; do d=${d%/}; [ -f "$d/CMakeLists.txt" ] && grep -ho 'balsa_add_fuzzer([a-z_0-9]*' "$d/CMakeLists.txt" | sed 's/balsa_add_fuzzer(//'; done)
for t in $targets; do
  cmake --build build-fuzz -j"$(nproc)" --target "fuzz_$t"
done
mkdir -p build-fuzz/crashes
for t in $targets; do
  bin=$(find build-fuzz/fuzz -type f -name "fuzz_$t" | head -n1)
  work=build-fuzz/corpus/$t
  mkdir -p "$work"
  cp -n fuzz/corpus/"$t"/* "$work"/ 2>/dev/null || true
  echo "== $t ($secs s)"
  "$bin" -max_total_time="$secs" -print_final_stats=1 -artifact_prefix=build-fuzz/crashes/"$t"- "$work" 2>&1 | tail -n 12
done
