#!/usr/bin/env bash
# Every fuzz target for as long as asked, through scripts/fuzz.sh (which builds them and runs each from its
# corpus), then one table of executions, time, rate and crashes per target against the target of at least
# 10 million executions with no crash.
#
#   bench/fuzz.sh [--seconds N | --executions N] [--parallel N] [target names, default all]
#
# --seconds N runs each target for N seconds (default 60), --executions N for N executions; --parallel N
# runs N targets at once (default 1). Exits 1 when a target crashed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
runs=""
parallel=1
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; runs=""; shift 2 ;;
    --executions) runs=$2; shift 2 ;;
    --parallel) parallel=$2; shift 2 ;;
    -h | --help) sed -n '2,9p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

status=0
mkdir -p build/fuzz
FUZZ_RUNS="$runs" FUZZ_PARALLEL="$parallel" scripts/fuzz.sh "$seconds" "${targets[@]}" | tee build/fuzz/bench.txt ||
  status=$?

# The summary lines read "fuzz_<name>: <executions> executions in <seconds> s, <crashes> crashes (log ...)".
awk -v want=10000000 '
  /^fuzz_[a-z0-9_]+: [0-9]+ executions in [0-9]+ s, [0-9]+ crashes/ {
    name = substr($1, 6, length($1) - 6); execs = $2; secs = $5; crashes = $7
    rows[++n] = sprintf("%-22s %14d %8d %10.0f %8d %s", name, execs, secs, secs > 0 ? execs / secs : 0,
                        crashes, execs >= want && crashes == 0 ? "met" : "NOT met")
  }
  END {
    printf "\n%-22s %14s %8s %10s %8s %s\n", "target", "executions", "seconds", "per second", "crashes",
           ">= 10M, no crash"
    for (i = 1; i <= n; i++) print rows[i]
  }' build/fuzz/bench.txt
exit "$status"
