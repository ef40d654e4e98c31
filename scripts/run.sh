#!/usr/bin/env bash
# Builds dovranel and runs it with the given arguments (no arguments: first-run setup).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh >&2
exec ./build/core/dovranel "$@"
