#!/usr/bin/env bash
# Every benchmark of the tree in one command, each as its own script runs it (their full output is kept
# in build/bench-all/<name>.txt), then one table: each ratio against the peer measured in the same run,
# and the figures of the 32-bit deliverable build/release-i386/orvidel (made by scripts/release.sh): its
# size and what it is made of (bench/deliverable_size.sh), and its idle resident memory and CPU time while
# connected with its console listening.
#
#   bench/all.sh [--fuzz-seconds N | --fuzz-executions N] [--idle-window-s N] [--deliverable PATH]
#
# The fuzz targets run only when asked (bench/fuzz.sh; their target of 10 million executions each takes
# hours). --idle-window-s is the deliverable's idle window (default 60 s); --deliverable names another
# 32-bit executable. Builds use at most JOBS (default 3) jobs at a time. Exits 1 when a benchmark failed to
# run; a target missed does not fail the run.
set -uo pipefail
cd "$(dirname "$0")/.."

fuzz=()
window=60
exe=build/release-i386/orvidel
while [ $# -gt 0 ]; do
  case $1 in
    --fuzz-seconds) fuzz=(--seconds "$2"); shift 2 ;;
    --fuzz-executions) fuzz=(--executions "$2"); shift 2 ;;
    --idle-window-s) window=$2; shift 2 ;;
    --deliverable) exe=$2; shift 2 ;;
    -h | --help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-${JOBS:-3}}
export JOBS=${JOBS:-3}

out=build/bench-all
mkdir -p "$out"
rm -f "$out"/*.txt
failed=()
# run <name> <command...>: the command's output, shown as it comes and kept.
run() {
  local name=$1
  shift
  echo
  echo "==== $name: $*"
  "$@" 2>&1 | tee "$out/$name.txt"
  local status=${PIPESTATUS[0]}
  # Some benchmarks end with status 1 when they miss a target; one that gave its figures has run.
  if [ "$status" -ne 0 ] && ! grep -q -E '^(ratio|value)'$'\t''|^fuzz_[a-z0-9_]+: [0-9]+ executions' "$out/$name.txt"; then
    failed+=("$name (exit status $status, output in $out/$name.txt)")
  fi
}

run store bench/store.sh
run update bench/update.sh
run agent_idle bench/agent_idle.sh
run console bench/console.sh
run tail_file bench/tail_file.sh
run live_log bench/live_log.sh
if [ ${#fuzz[@]} -gt 0 ]; then
  run fuzz bench/fuzz.sh "${fuzz[@]}"
fi

if [ -f "$exe" ]; then
  run deliverable bench/deliverable_size.sh "$exe"
  run deliverable_idle bench/agent_idle.sh --executable "$exe" --window-s "$window" --label "32-bit executable"
else
  echo "$exe is absent (scripts/release.sh makes it): the 32-bit executable's size and idle memory are skipped" |
    tee "$out/deliverable.txt"
fi

# The lines the benchmarks leave for this table: "ratio<TAB>measure<TAB>ours<TAB>peer<TAB>ratio<TAB>target"
# and "value<TAB>measure<TAB>ours<TAB>target<TAB>met or NOT met"; bench/fuzz.sh's per-target lines.
echo
echo "==== summary"
for name in store update agent_idle console tail_file fuzz deliverable deliverable_idle; do
  f="$out/$name.txt"
  [ -f "$f" ] || continue
  awk -F'\t' -v bench="$name" '
    function met(r, t,   op, v) {
      if (t == "-" || t == "") return "-"
      split(t, p, " "); op = p[1]; v = p[2] + 0
      if (op == "<=") return r <= v ? "met" : "NOT met"
      if (op == ">=") return r >= v ? "met" : "NOT met"
      if (op == "<") return r < v ? "met" : "NOT met"
      if (op == ">") return r > v ? "met" : "NOT met"
      return "-"
    }
    $1 == "ratio" && NF == 6 { printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\n", bench, $2, $3, $4, $5, $6, met($5 + 0, $6) }
    $1 == "value" && NF == 5 { printf "%s\t%s\t%s\t-\t-\t%s\t%s\n", bench, $2, $3, $4, $5 }
    bench == "fuzz" && /^fuzz_[a-z0-9_]+: [0-9]+ executions in [0-9]+ s, [0-9]+ crashes/ {
      split($0, w, " ")
      printf "fuzz\t%s\t%s executions in %s s, %s crashes\t-\t-\t>= 10M, no crash\t%s\n",
        substr(w[1], 6, length(w[1]) - 6), w[2], w[5], w[7], (w[2] >= 10000000 && w[7] == 0 ? "met" : "NOT met")
    }' "$f"
done | awk -F'\t' '
  BEGIN { printf "%-16s %-38s %-26s %-42s %-8s %-18s %s\n", "benchmark", "measure", "orvidel", "peer", "ratio",
          "target", "met" }
  { printf "%-16s %-38s %-26s %-42s %-8s %-18s %s\n", $1, $2, $3, $4, $5, $6, $7 }'
if [ ! -f "$exe" ]; then
  echo "(no 32-bit executable at $exe: its size and idle memory were skipped)"
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo
  for f in "${failed[@]}"; do
    echo "did not run to the end: $f"
  done
  exit 1
fi
