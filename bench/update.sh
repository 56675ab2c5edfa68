#!/usr/bin/env bash
# The update benchmark in one command: builds bench_update and the program (release, without the tests),
# makes an update archive of about 120 MiB with GNU tar (the program as bin/orvidel, a large incompressible
# file beside it and a few hundred small ones), signs it with a key made for this run by minisign, then
# compares our check and installation with `minisign -V` plus `tar xzf` of the same archive. Further
# arguments go to bench_update (--rounds N).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/update-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIDEL_BENCH=ON -DORVIDEL_TESTS=OFF \
  -DVERSION=1.2.0 -DDEBUG=false -DSTATIC=embed >/dev/null
cmake --build "$build" --target bench_update orvidel >/dev/null

dir=$(mktemp -d "${TMPDIR:-/tmp}/orvidel-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/stage/bin" "$dir/stage/share"
# The program itself (without its debugging sections, as it ships), so that whatever the installation
# asks of the new program it can answer.
strip -o "$dir/stage/bin/orvidel" "$build/orvidel"
chmod 0755 "$dir/stage/bin/orvidel"
program=$(stat -c %s "$dir/stage/bin/orvidel")
# Random bytes do not compress: the archive is as large as what it holds.
data=$((105 * 1024 * 1024 - program))
if [ "$data" -lt 0 ]; then data=0; fi
head -c "$data" /dev/urandom >"$dir/stage/share/data.bin"
for d in $(seq 1 12); do
  mkdir -p "$dir/stage/share/part$d"
  for f in $(seq 1 25); do
    head -c 60000 /dev/urandom >"$dir/stage/share/part$d/file$f.bin"
    seq 1 $((f * 100)) >"$dir/stage/share/part$d/file$f.txt"
  done
done
tar -czf "$dir/update.tar.gz" -C "$dir/stage" .
minisign -G -W -p "$dir/bench.pub" -s "$dir/bench.key" </dev/null >/dev/null
minisign -S -s "$dir/bench.key" -m "$dir/update.tar.gz" -t "version:1.2.0" </dev/null >/dev/null
mkdir "$dir/out"
echo "files in the archive: $(tar -tzf "$dir/update.tar.gz" | wc -l)"
"$build/bench/bench_update" --archive "$dir/update.tar.gz" --signature "$dir/update.tar.gz.minisig" \
  --key "$(sed -n 2p "$dir/bench.pub")" --version 1.2.0 --dir "$dir/out" "$@"
