#!/bin/sh
# Release build: static, stripped binaries and the two Debian packages.
#   packaging/release.sh [BUILD_DIR]     (default build-release)
# Leaves the installed tree in BUILD_DIR/stage/usr/{sbin,bin,lib/systemd/system}
# (ready to copy into a guest image) and BUILD_DIR/balsa-guest_*.deb and
# BUILD_DIR/balsa-host-tools_*.deb.
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build-release}
case "$BUILD" in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac  # the stage path below must be absolute
. scripts/ccache.sh "$PWD"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBALSA_STATIC=ON -DBALSA_SANITIZE= \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON $ccache_args
cmake --build "$BUILD" -j2 --target balsard ostrel balsactl ostrelctl balsa_manpages
rm -rf "$BUILD/stage"
DESTDIR="$BUILD/stage" cmake --install "$BUILD" --strip --prefix /usr
(cd "$BUILD" && cpack -G DEB)
ls -l "$BUILD"/stage/usr/sbin "$BUILD"/stage/usr/bin "$BUILD"/balsa-*.deb
