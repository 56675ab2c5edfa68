#!/bin/sh
# The idle cost of a connected agent against the JavaScript Phoenix client on the same channel. Builds the
# benchmark as the deliverable is built (optimised, statically linked, no sanitizers), fetches the client
# packages into a scratch folder (nothing is kept in the tree), and runs both peers against one test server.
# Extra arguments go to the benchmark: --interval-ms N (heartbeat interval, default 100) and --heartbeats N
# (the window, default 300, so about 30 s); the figures are scaled to 20 heartbeats, 10 minutes at 30 s.
#
#   bench/agent_idle.sh --executable PATH [--window-s N] [--label TEXT]
#
# measures a built executable instead (the deliverable: connected, console listening, the real heartbeat),
# against the deliverable's targets; no client packages are fetched. One that this kernel cannot run (a
# 32-bit executable where the kernel runs no 32-bit programs) runs under qemu-i386-static when installed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build="$root/build/bench-agent"
log=$(mktemp /tmp/orvidel-bench-build-XXXXXX)
scratch=$(mktemp -d /tmp/orvidel-bench-npm-XXXXXX)
trap 'rm -rf "$scratch" "$log"' EXIT
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVERSION=1.1.0 -DDEBUG=false \
         -DSTATIC=embed -DORVIDEL_BENCH=ON -DBoost_USE_STATIC_LIBS=ON -DOPENSSL_USE_STATIC_LIBS=TRUE \
         -DZLIB_USE_STATIC_LIBS=ON -DCMAKE_EXE_LINKER_FLAGS=-static &&
       cmake --build "$build" --target bench_agent_idle; } >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
exe=""
prev=""
for a in "$@"; do
  [ "$prev" = --executable ] && exe=$a
  prev=$a
done
if [ -n "$exe" ]; then
  if ! "$exe" --version >/dev/null 2>&1; then
    qemu=$(command -v qemu-i386-static || true)
    if [ -z "$qemu" ] || ! "$qemu" "$exe" --version >/dev/null 2>&1; then
      echo "$exe cannot run here" >&2
      exit 1
    fi
    echo "$exe does not run on this kernel: it runs under qemu-i386-static, whose own memory and time count too"
    set -- --runner "$qemu" "$@"
  fi
  "$build/bench/bench_agent_idle" "$@"
  exit 0
fi
npm install --no-save --no-audit --no-fund --no-package-lock --prefix "$scratch" phoenix ws >"$log" 2>&1 || {
  cat "$log"
  exit 1
}
NODE_PATH="$scratch/node_modules" "$build/bench/bench_agent_idle" --node-script "$here/agent_idle_peer.cjs" "$@"
