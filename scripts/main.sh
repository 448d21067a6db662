#!/usr/bin/env bash
# Sets up the machine, builds, and runs balsard on vsock until interrupted.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
echo "balsard serving on vsock; press Ctrl-C to stop"
exec build/cmd/balsard/balsard --type vsock "$@"
