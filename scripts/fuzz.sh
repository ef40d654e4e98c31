#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time, starting from its committed corpus:
#   scripts/fuzz.sh TARGET SECONDS      e.g. scripts/fuzz.sh fuzz_config 600
# Targets: fuzz_wire fuzz_blob_path fuzz_pairinfo fuzz_config fuzz_kv_store fuzz_connection.
# Builds with clang (libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer) in build-fuzz/.
# clang 14 cannot instrument coroutine bodies for the function-type check
# ("Cannot represent a difference across sections"), so that one check is left out. New inputs go to
# build-fuzz/corpus/TARGET; crashing inputs to build-fuzz/crashes/: add those to
# fuzz/corpus/TARGET/ once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ne 2 ]; then
  echo "usage: $0 TARGET SECONDS" >&2
  exit 2
fi
TARGET=$1
SECONDS_TO_RUN=$2
BUILD_DIR=${BUILD_DIR:-build-fuzz}
JOBS=${JOBS:-2}
[ -d "fuzz/corpus/$TARGET" ] || { echo "unknown target: $TARGET" >&2; exit 2; }
./scripts/install-deps.sh
LAUNCHER=()
if command -v ccache >/dev/null; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
SAN_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function"
SAN_FLAGS+=" -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${LAUNCHER[@]}" \
  -DDOVRANEL_STATIC=OFF -DDOVRANEL_FUZZ=ON \
  -DCMAKE_C_FLAGS="$SAN_FLAGS" -DCMAKE_CXX_FLAGS="$SAN_FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$BUILD_DIR" -j"$JOBS" --target "$TARGET"
mkdir -p "$BUILD_DIR/corpus/$TARGET" "$BUILD_DIR/crashes"
"$BUILD_DIR/fuzz/$TARGET" -max_total_time="$SECONDS_TO_RUN" -timeout=5 -rss_limit_mb=1024 \
  -malloc_limit_mb=256 -max_len=8192 -artifact_prefix="$BUILD_DIR/crashes/" \
  "$BUILD_DIR/corpus/$TARGET" "fuzz/corpus/$TARGET"
