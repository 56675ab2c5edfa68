#!/bin/sh
# The live log under load: builds the agent and the benchmark as the deliverable is built (optimised, no
# sanitizers), then runs the agent with and without 20 live-log viewers while 1,000 requests a second are
# logged, and reports its memory, what the viewers received and which were dropped. Extra arguments go to
# the benchmark: --seconds N (each phase, default 20) and --rate N (requests a second, default 1000).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build="$root/build/bench-live-log"
log=$(mktemp /tmp/orvidel-bench-build-XXXXXX)
trap 'rm -f "$log"' EXIT
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVERSION=1.1.0 -DDEBUG=false \
         -DSTATIC=embed -DORVIDEL_BENCH=ON &&
       cmake --build "$build" -j 3 --target orvidel bench_live_log; } >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
"$build/bench/bench_live_log" --agent "$build/orvidel" "$@"
