#!/usr/bin/env bash
# Installs every Debian package the project needs (only what is missing).
# Run as root on Debian 12. Safe to run again.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libnghttp2-dev libprotobuf-dev protobuf-compiler
  libdw-dev libelf-dev zlib1g-dev liblzma-dev libbz2-dev libzstd-dev
  # interop peers (implementations nobody here wrote)
  golang-go golang-google-grpc-dev golang-github-hashicorp-yamux-dev
  golang-github-containerd-ttrpc-dev golang-goprotobuf-dev golang-google-protobuf-dev
  python3 python3-grpcio python3-protobuf
  # guest lab
  qemu-system-x86 linux-image-amd64 busybox-static iproute2 ipvsadm cpio kmod
)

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
