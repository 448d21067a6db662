#!/bin/sh
# Makes the project's two Debian packages from a build tree with cpack, as
# the release does (packaging/Packaging.cmake), and leaves them as
# OUT/balsa-guest.deb and OUT/balsa-host-tools.deb for the systemd lab
# guest. The build tree's programs and manual pages must be built.
#
#   make_deb.sh CPACK BUILD_DIR OUT_DIR
set -eu
cpack=$1 build=$2 out=$3
rm -rf "$out/cpack" "$out"/*.deb
mkdir -p "$out/cpack"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out/cpack"
for pkg in balsa-guest balsa-host-tools; do
  set -- "$out"/cpack/${pkg}_*.deb
  [ $# = 1 ] && [ -f "$1" ] || { echo "make_deb: cpack made no single ${pkg}_*.deb: $*" >&2; exit 1; }
  mv "$1" "$out/$pkg.deb"
  dpkg-deb --info "$out/$pkg.deb"
  dpkg-deb --contents "$out/$pkg.deb"
done
rm -rf "$out/cpack"
