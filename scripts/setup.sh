#!/usr/bin/env bash
# Installs what building and testing orvidel needs, from Debian 12's packages. Safe to run again: packages
# already present are skipped. Pass "build" to install only what the build needs.
set -euo pipefail

build_pkgs=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-url1.81-dev libssl-dev zlib1g-dev libsodium-dev
  nlohmann-json3-dev libkainjow-mustache-dev
)
test_pkgs=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  openvpn openssl minisign tar gzip tinyproxy microsocks
  golang-go golang-github-coreos-bbolt-dev
  python3 strace util-linux iproute2 procps psmisc socat systemd shellcheck
  chromium fonts-dejavu-core nginx-light wrk
)

pkgs=("${build_pkgs[@]}")
if [ "${1:-all}" != build ]; then
  pkgs+=("${test_pkgs[@]}")
  # Node.js may come from elsewhere than Debian, with its own npm; Debian's npm would conflict with it.
  if ! command -v node >/dev/null 2>&1; then
    pkgs+=(nodejs)
  fi
  if ! command -v npm >/dev/null 2>&1; then
    pkgs+=(npm)
  fi
fi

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
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q </dev/null
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
