#!/usr/bin/env bash
# Runs the torture harness: three dovranel daemons on this machine under random changes, kills
# and cut connections, checked after every round.
#   scripts/torture.sh --rounds N --seed S [--ops K] [--allow FAULT]... [--keep] [--relay-folder]
#                      [--settle SECONDS] [--log-level LEVEL]
# --relay-folder makes the relay stand-in the folder's source of truth (a "server" folder).
# Without --seed a random seed is drawn and printed; a failing round prints its seed and steps
# and keeps the directories. Environment: BUILD_DIR (default build-test), JOBS (build jobs).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-test}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}" --target testbed_torture dovranel >/dev/null
exec "$BUILD_DIR/testbed/testbed_torture" "$@"
