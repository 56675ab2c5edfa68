#!/usr/bin/env bash
# Builds orvidel and runs every test: unit tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# integration and end-to-end tests against real peers (the console in headless Chromium among them), the
# check that the committed style sheets are a fresh build, the concurrency tests under ThreadSanitizer, and a
# brief run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)

cmake --preset debug
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs" --timeout 900

# The concurrency tests (each unit folder's concurrency_test.cpp, labelled concurrency) again under
# ThreadSanitizer; only their executables are built for it.
cmake --preset tsan
targets=$(cmake --build --preset tsan --target help | sed -n 's/^\(concurrency_[a-z_]*\): .*/\1/p' | tr '\n' ' ')
# shellcheck disable=SC2086
cmake --build --preset tsan -j "$jobs" --target $targets
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --preset tsan -j "$jobs" -L concurrency --no-tests=error --timeout 900
# Each fuzz target briefly, from its corpus: the seeds and the inputs of crashes found earlier.
JOBS="$jobs" scripts/fuzz.sh 15
echo "All tests passed."
