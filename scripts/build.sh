#!/usr/bin/env bash
# Configures and builds one build tree.
# Usage: scripts/build.sh [DIR [cmake args...] [-- target...]]
# (every target when none is named). Compiles through ccache when installed
# (scripts/ccache.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
args=() targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = -- ]; then
    shift
    targets=("$@")
    break
  fi
  args+=("$1")
  shift
done
. scripts/ccache.sh "$PWD"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo $ccache_args "${args[@]}" >/dev/null
if ((${#targets[@]})); then
  cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"
else
  cmake --build "$dir" -j"$(nproc)"
fi
