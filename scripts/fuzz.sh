#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (the fuzz preset: clang, AddressSanitizer, UndefinedBehaviorSanitizer,
# assertions on) and runs each for the given time, starting from its corpus in fuzz/corpus/<name>/, whose
# files (seeds and the inputs of crashes found earlier) are all run first.
#
#   scripts/fuzz.sh [seconds per target, default 60] [target names, default all]
#
# A target's extra libFuzzer flags (such as -max_len or -dict) sit on the one line of fuzz/<name>.options.
# New inputs go to build/fuzz/work/<name>/, not into the tree; a crash leaves its input in
# build/fuzz/artifacts/ (copy it into the target's corpus once the fault is mended). Prints, per target, the
# executions and the crashes; exits 1 when any target crashed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
jobs=${JOBS:-3}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target fuzz_all

out=build/fuzz
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets <"$out/fuzz/targets.txt"
fi

failed=0
for name in "${targets[@]}"; do
  bin="$out/fuzz/fuzz_$name"
  corpus="fuzz/corpus/$name"
  work="$out/work/$name"
  artifacts="$out/artifacts"
  mkdir -p "$work" "$artifacts" "$corpus"
  opts=()
  if [ -f "fuzz/$name.options" ]; then
    read -r -a opts <"fuzz/$name.options"
  fi
  log="$out/$name.log"
  status=0
  "$bin" "${opts[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" "$work" "$corpus" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  crashes=$(grep -c 'Test unit written to' "$log" || true)
  if [ "$status" -ne 0 ] && [ "$crashes" -eq 0 ]; then
    crashes=1
  fi
  echo "fuzz_$name: ${execs:-0} executions in ${seconds} s, $crashes crashes (log $log)"
  if [ "$crashes" -ne 0 ]; then
    failed=1
    grep -E -m 5 'ERROR|SUMMARY|Test unit written to' "$log" || true
  fi
done
exit "$failed"
