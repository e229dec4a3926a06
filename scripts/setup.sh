#!/usr/bin/env bash
# Installs every Debian package quorveld needs to build, test and run. Safe to rerun.
#
#   scripts/setup.sh          # build, test and run
#   scripts/setup.sh bench    # and the tools the benchmarks in bench/ compare against and
#                             # measure with (not needed by CI)
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git lld-16
  clang-16 libclang-rt-16-dev llvm
  libboost1.81-dev libboost-url1.81-dev
  libnghttp2-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev
  libssl-dev libzstd-dev zlib1g-dev libc-ares-dev libre2-dev libidn2-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libsimdjson-dev
  nix-bin bash zsh fish elvish util-linux procps iproute2 openssl ca-certificates python3
  systemd curl nghttp2-client nginx-light debootstrap
)
case "${1:-}" in
  "") ;;
  bench) packages+=(hyperfine ripgrep bc) ;;
  *)
    echo "usage: setup.sh [bench]" >&2
    exit 2
    ;;
esac

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: run as root (it installs Debian packages)" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
