#!/usr/bin/env bash
# Installs the dependencies and builds the static `dovranel` executable into build/.
# Extra arguments are passed to CMake's configure step (e.g. -DDOVRANEL_SANITIZE=address).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} "$@" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target dovranel
echo "built $BUILD_DIR/core/dovranel"
