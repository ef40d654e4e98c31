#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test with CTest.
#   scripts/test.sh                      the normal build (static, as shipped)
#   SANITIZE=address scripts/test.sh     AddressSanitizer + UndefinedBehaviorSanitizer
#   SANITIZE=thread scripts/test.sh      ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
SANITIZE=${SANITIZE:-}
if [ -n "$SANITIZE" ]; then
  BUILD_DIR=${BUILD_DIR:-build-$SANITIZE}
  BUILD_TYPE=${BUILD_TYPE:-Debug}
else
  BUILD_DIR=${BUILD_DIR:-build-test}
  BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
fi
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DDOVRANEL_SANITIZE="$SANITIZE" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" --timeout 600
