#!/bin/sh
# Makes both Debian packages from a build tree with cpack and runs lintian
# on each. Any error or warning fails the check; informational tags are
# printed too. The overrides, each with its reason, are in
# packaging/debian/*.lintian-overrides. The build tree's
# programs and manual pages must be built. Run by CTest:
#   check_lintian.sh CPACK BUILD_DIR OUT_DIR
set -eu
cpack=$1 build=$2 out=$3
command -v lintian >/dev/null || { echo "lintian not found (Debian package lintian; scripts/setup.sh installs it)" >&2; exit 1; }
rm -rf "$out"
mkdir -p "$out"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; exit 1; }
rc=0
for pkg in balsa-guest balsa-host-tools; do
  set -- "$out"/${pkg}_*.deb
  [ $# = 1 ] && [ -f "$1" ] || { echo "check_lintian: cpack made no single ${pkg}_*.deb: $*" >&2; exit 1; }
  echo "== lintian $(basename "$1")"
  lintian --allow-root --fail-on error,warning --display-info "$1" || rc=1
done
[ $rc = 0 ] && echo "lintian: both packages clean"
rm -rf "$out"
exit $rc
