#!/usr/bin/env bash
# The log page's tail benchmark in one command: builds bench_tail_file (release, without the tests) and
# compares TailFile on files of 1 and 64 MiB with GNU tail and with reading the whole file forwards.
# Further arguments go to the benchmark library (--benchmark_min_time=..., --benchmark_filter=...).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/tail-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIDEL_BENCH=ON -DORVIDEL_TESTS=OFF \
  -DVERSION=1.1.0 -DDEBUG=false -DSTATIC=embed >/dev/null
cmake --build "$build" --target bench_tail_file >/dev/null
"$build/bench/bench_tail_file" --benchmark_color=false "$@"
