#!/usr/bin/env bash
# Builds orvidel and runs every test: unit tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# integration and end-to-end tests against real peers (the console in headless Chromium among them), the
# check that the committed style sheets are a fresh build, the tests that run the program once more against
# the 32-bit deliverable, the concurrency tests under ThreadSanitizer, and a brief run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)

# The C++ sources keep the tree's own format (.clang-format), so that a diff shows only what changed.
find src tests fuzz bench \( -name '*.cpp' -o -name '*.h' \) -print0 | xargs -0 clang-format --dry-run --Werror

cmake --preset debug
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs" --timeout 900

# The deliverable, built as scripts/release.sh builds it with an update key made for this build tree, and
# the tests that run the program once more against it (the test preset i386), the console in headless
# Chromium and the self-update among them. The update tests install the newer build (the target
# orvidel_next of the same tree, only its version text changed) in archives that they sign with this key's
# secret half, which stays in the build directory (cmake/program_tests.cmake names it to them). As root they
# run where this machine's 32-bit libraries are hidden, so the executable shows that it needs none.
keys=build/release-i386-key
if [ ! -s "$keys/minisign.pub" ] || [ ! -s "$keys/minisign.key" ]; then
  mkdir -p "$keys"
  minisign -G -W -f -p "$keys/minisign.pub" -s "$keys/minisign.key" >/dev/null
fi
UPDATE_PUBLIC_KEY=$(sed -n 2p "$keys/minisign.pub") JOBS=$jobs scripts/release.sh
cmake --build build/release-i386 -j "$jobs" --target orvidel_next
i386_tests=(ctest --preset i386 -j "$jobs" --timeout 900 --no-tests=error)
if [ "$(id -u)" = 0 ]; then
  # shellcheck disable=SC2016  # expanded by the inner shell
  i386_tests=(unshare -m sh -ec 'mount --make-rprivate /
    for d in /lib/i386-linux-gnu /usr/lib/i386-linux-gnu /usr/i686-linux-gnu; do
      if [ -d "$d" ]; then mount -t tmpfs -o ro,size=64k hidden "$d"; fi
    done
    exec "$@"' sh "${i386_tests[@]}")
fi
scripts/with-i386.sh build/release-i386/orvidel "${i386_tests[@]}"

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
