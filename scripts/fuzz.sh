#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (the fuzz preset: clang, AddressSanitizer, UndefinedBehaviorSanitizer,
# assertions on) and runs each for the given time, starting from its corpus in fuzz/corpus/<name>/, whose
# files (seeds and the inputs of crashes found earlier) are all run first.
#
#   scripts/fuzz.sh [seconds per target, default 60] [target names, default all]
#
# FUZZ_RUNS=N runs each target for N executions instead of a time (the seconds are then ignored);
# FUZZ_PARALLEL=N runs up to N targets at once (default 1); FUZZ_UNIT_TIMEOUT=N counts one input that runs
# longer than N seconds as a hang (default 10; on a heavily loaded machine a long run wants more).
#
# A target's extra libFuzzer flags (such as -max_len or -dict) sit on the one line of fuzz/<name>.options.
# New inputs go to build/fuzz/work/<name>/, not into the tree; a crash leaves its input in
# build/fuzz/artifacts/ (copy it into the target's corpus once the fault is mended). Prints, per target, the
# executions, the time and the crashes; exits 1 when any target crashed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
jobs=${JOBS:-3}
runs=${FUZZ_RUNS:-}
parallel=${FUZZ_PARALLEL:-1}
unit_timeout=${FUZZ_UNIT_TIMEOUT:-10}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target fuzz_all

out=build/fuzz
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets <"$out/fuzz/targets.txt"
fi
if [ -n "$runs" ]; then
  budget=(-runs="$runs")
else
  budget=(-max_total_time="$seconds")
fi

# Runs one target; its summary line goes to build/fuzz/<name>.result, its failing lines after it.
run_target() {
  local name=$1
  local bin="$out/fuzz/fuzz_$name"
  local corpus="fuzz/corpus/$name"
  local work="$out/work/$name"
  local artifacts="$out/artifacts"
  mkdir -p "$work" "$artifacts" "$corpus"
  local opts=()
  if [ -f "fuzz/$name.options" ]; then
    read -r -a opts <"fuzz/$name.options"
  fi
  local log="$out/$name.log"
  local status=0
  local start end
  start=$(date +%s)
  "$bin" "${opts[@]}" "${budget[@]}" -timeout="$unit_timeout" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" "$work" "$corpus" >"$log" 2>&1 || status=$?
  end=$(date +%s)
  local execs crashes
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  crashes=$(grep -c 'Test unit written to' "$log" || true)
  if [ "$status" -ne 0 ] && [ "$crashes" -eq 0 ]; then
    crashes=1
  fi
  {
    echo "fuzz_$name: ${execs:-0} executions in $((end - start)) s, $crashes crashes (log $log)"
    if [ "$crashes" -ne 0 ]; then
      grep -E -m 5 'ERROR|SUMMARY|Test unit written to' "$log" || true
    fi
  } >"$out/$name.result"
}

for name in "${targets[@]}"; do
  rm -f "$out/$name.result"
done
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n || true
  done
  run_target "$name" &
done
wait
failed=0
for name in "${targets[@]}"; do
  if [ -f "$out/$name.result" ]; then
    cat "$out/$name.result"
    head -1 "$out/$name.result" | grep -q ', 0 crashes ' || failed=1
  else
    echo "fuzz_$name: no result"
    failed=1
  fi
done
exit "$failed"
