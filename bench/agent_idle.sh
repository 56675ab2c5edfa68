#!/bin/sh
# The idle cost of a connected agent against the JavaScript Phoenix client on the same channel: builds the
# benchmark without sanitizers, fetches the client packages into a scratch folder (nothing is kept in the
# tree), and runs both peers against one test server. Extra arguments go to the benchmark, for instance
# --interval-ms 100 --heartbeats 300 (the defaults: 30 s of heartbeats, reported as 10 minutes at 30 s).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build="$root/build/bench-agent"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DORVIDEL_BENCH=ON -DVERSION=1.1.0 >/dev/null
cmake --build "$build" --target bench_agent_idle | grep -v '^\[' || true
test -x "$build/bench/bench_agent_idle"
scratch=$(mktemp -d /tmp/orvidel-bench-npm-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
npm install --no-save --no-audit --no-fund --no-package-lock --prefix "$scratch" phoenix ws >/dev/null
NODE_PATH="$scratch/node_modules" "$build/bench/bench_agent_idle" --node-script "$here/agent_idle_peer.cjs" "$@"
