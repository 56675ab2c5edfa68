#!/usr/bin/env bash
# The store benchmark in one command: builds bench_store (release, without the tests) and the Go peer of
# the file format, then compares the store's commit latency and read throughput with the peer's. Further
# arguments go to bench_store (--commits N, --reads N, --rounds N, --dir D).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/kv-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIDEL_BENCH=ON -DORVIDEL_TESTS=OFF \
  -DVERSION=1.1.0 -DDEBUG=false -DSTATIC=embed >/dev/null
cmake --build "$build" --target bench_store >/dev/null

# The peer: Go's engine of the same format from the Debian package, in GOPATH mode (nothing is fetched).
mkdir -p "$build/kvpeer"
(cd tests/integration/store &&
  GOPATH=/usr/share/gocode GO111MODULE=off GOFLAGS= GOCACHE="$PWD/../../../$build/kvpeer/cache" \
    go build -o "../../../$build/kvpeer/kvpeer" kvpeer.go)

dir=$(mktemp -d "${TMPDIR:-/tmp}/orvidel-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$build/bench/bench_store" --peer "$build/kvpeer/kvpeer" --dir "$dir" "$@"
