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
ROOT=$(pwd)
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DDOVRANEL_SANITIZE="$SANITIZE" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
cd "$BUILD_DIR"
rc=0
ctest --output-on-failure -j"$(nproc)" --timeout 600 || rc=$?
[ "$rc" -eq 0 ] && exit 0
# A test named in scripts/known-fault-tests.txt shows a fault that is reported and not yet
# mended, and fails only now and then under load. When nothing else failed, those tests run once
# more; any other failure, or a second failure of theirs, fails the run.
failed=$(cut -d: -f2- Testing/Temporary/LastTestsFailed.log 2>/dev/null || true)
known=$(grep -v '^#' "$ROOT/scripts/known-fault-tests.txt" | sed '/^$/d' || true)
if [ -z "$failed" ] || grep -qvxFf <(printf '%s\n' "$known") <<<"$failed"; then
  exit "$rc"
fi
echo "Only tests of known, reported faults failed; running them once more:"
printf '  %s\n' $failed
ctest --output-on-failure --rerun-failed --timeout 600
