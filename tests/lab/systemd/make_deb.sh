#!/bin/sh
# Makes the project's Debian package from a build tree with cpack, as the
# release does (packaging/Packaging.cmake), and leaves it as OUT/balsa.deb
# for the systemd lab guest. The build tree's programs must be built.
#
#   make_deb.sh CPACK BUILD_DIR OUT_DIR
set -eu
cpack=$1 build=$2 out=$3
rm -rf "$out/cpack" "$out/balsa.deb"
mkdir -p "$out/cpack"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out/cpack"
set -- "$out"/cpack/balsa_*.deb
[ $# = 1 ] && [ -f "$1" ] || { echo "make_deb: cpack made no single balsa_*.deb: $*" >&2; exit 1; }
mv "$1" "$out/balsa.deb"
rm -rf "$out/cpack"
dpkg-deb --info "$out/balsa.deb"
dpkg-deb --contents "$out/balsa.deb"
