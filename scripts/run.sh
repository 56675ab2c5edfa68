#!/usr/bin/env bash
# Builds orvidel and starts it in this terminal as the current user, with per-user directories. Further
# arguments go to the agent (for example -u https://server.example/). Stop it with Ctrl-C.
#
# Only the agent is built (the build tree build/release is configured without the tests, so the packages
# that only the tests need are not asked for either).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build
cmake --preset release -DORVIDEL_TESTS=OFF >/dev/null
cmake --build --preset release -j "$(nproc)" --target orvidel

home=${HOME:?HOME must be set}
exec build/release/orvidel \
  --config-dir "${XDG_CONFIG_HOME:-$home/.config}/kestrovan" \
  --data-dir "${XDG_DATA_HOME:-$home/.local/share}/kestrovan" \
  --log-dir "${XDG_STATE_HOME:-$home/.local/state}/kestrovan" \
  "$@"
