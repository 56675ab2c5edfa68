#!/usr/bin/env bash
# Installs what building and testing orvidel needs, from Debian 12's packages. Safe to run again: packages
# already present are skipped. Pass "build" to install only what the native build needs, "release" for what
# the 32-bit deliverable's build needs (scripts/release.sh); with no argument everything is installed.
set -euo pipefail

# lld links the sanitizer builds (the debug, tsan and fuzz presets), whose many test executables the
# default linker takes several times as long for.
build_pkgs=(
  build-essential cmake ninja-build pkg-config git lld
  libboost1.81-dev libssl-dev zlib1g-dev libsodium-dev
  nlohmann-json3-dev libkainjow-mustache-dev
)
# The cross compiler and the libraries of the 32-bit x86 deliverable, from the i386 architecture of the
# multiarch tree (header-only libraries come from the native packages above).
release_pkgs=(
  crossbuild-essential-i386 file
  libboost1.81-dev:i386 libssl-dev:i386 zlib1g-dev:i386 libsodium-dev:i386
)
test_pkgs=(
  libgtest-dev libgmock-dev libbenchmark-dev clang-format
  clang libclang-rt-14-dev
  openvpn openssl minisign tar gzip tinyproxy microsocks dnsmasq-base
  golang-go golang-github-coreos-bbolt-dev
  python3 strace util-linux iproute2 procps psmisc socat systemd shellcheck
  chromium fonts-dejavu-core nginx-light wrk
  qemu-user-static
)

case "${1:-all}" in
  build) pkgs=("${build_pkgs[@]}") ;;
  release) pkgs=("${build_pkgs[@]}" "${release_pkgs[@]}") ;;
  all)
    pkgs=("${build_pkgs[@]}" "${release_pkgs[@]}" "${test_pkgs[@]}")
    # Node.js may come from elsewhere than Debian, with its own npm; Debian's npm would conflict with it.
    if ! command -v node >/dev/null 2>&1; then
      pkgs+=(nodejs)
    fi
    if ! command -v npm >/dev/null 2>&1; then
      pkgs+=(npm)
    fi
    ;;
  *)
    echo "usage: $0 [build|release]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" != 0 ]; then
  sudo=(sudo)
fi
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo[@]}" dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q </dev/null
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
