#!/usr/bin/env bash
# Installs the Debian packages the project needs (only what is missing).
# Run as root on Debian 12. Safe to run again.
#
#   scripts/setup.sh        everything: the test command's packages
#   scripts/setup.sh main   only what the main job needs (building the two
#                           daemons and the host tools, and the guest lab)
set -euo pipefail

MAIN_PACKAGES=(
  # build of the daemons and tools
  build-essential cmake pkg-config
  # compiler cache for every build tree the scripts make (scripts/ccache.sh)
  ccache
  # the programs' manual pages, made from their --help when packaged
  help2man
  libnghttp2-dev libprotobuf-dev protobuf-compiler
  # guest lab
  python3 qemu-system-x86 linux-image-amd64 busybox-static iproute2 ipvsadm cpio kmod
)
TEST_PACKAGES=(
  # tests, benchmarks, sanitizer and thread-safety builds
  clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
  # interop peers (implementations nobody here wrote)
  golang-go golang-google-grpc-dev golang-github-hashicorp-yamux-dev
  golang-github-containerd-ttrpc-dev golang-goprotobuf-dev golang-google-protobuf-dev
  python3-grpcio python3-protobuf
  # the units' offline security rating (systemd-analyze)
  systemd
  # the Debian packages' checks (lintian on both)
  lintian
  # the guest lab's systemd image (tests/lab/sysimage.py)
  debootstrap debian-archive-keyring e2fsprogs
)

case ${1:-all} in
  main) PACKAGES=("${MAIN_PACKAGES[@]}") ;;
  all) PACKAGES=("${MAIN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *) echo "usage: scripts/setup.sh [main]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
