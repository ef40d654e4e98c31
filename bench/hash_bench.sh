#!/usr/bin/env bash
# Builds and runs the content-identifier benchmark, times `b3sum --num-threads 1` on 1 GiB of the
# same data held in the page cache, and prints both throughputs and their ratio (target >= 0.95).
#   bench/hash_bench.sh            BUILD_DIR (default build-bench), JOBS (default 4), TMPDIR
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
command -v b3sum >/dev/null || { echo "b3sum is missing: apt-get install b3sum" >&2; exit 1; }
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DDOVRANEL_BENCH=ON \
  -DDOVRANEL_STATIC=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"${JOBS:-4}" --target hash_bench >/dev/null

data=$(mktemp "${TMPDIR:-/tmp}/hash_bench.XXXXXX")
trap 'rm -f "$data"' EXIT
"$BUILD_DIR/bench/hash_bench" --write-data "$data"

python3 - "$BUILD_DIR/bench/hash_bench" "$data" <<'PY'
import json, os, subprocess, sys, time

bench, data = sys.argv[1], sys.argv[2]
MIB = 1 << 20

out = subprocess.run([bench, "--benchmark_filter=BM_IdHash1MiB", "--benchmark_repetitions=5",
                      "--benchmark_format=json"], check=True, capture_output=True, text=True)
runs = [b for b in json.loads(out.stdout)["benchmarks"] if b.get("run_type") == "iteration"]
ours = max(b["bytes_per_second"] for b in runs) / MIB

size = os.path.getsize(data)
subprocess.run(["b3sum", "--num-threads", "1", data], check=True, capture_output=True)  # warm
best = None
for _ in range(5):
    start = time.perf_counter()
    subprocess.run(["b3sum", "--num-threads", "1", data], check=True, capture_output=True)
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
theirs = size / best / MIB

print(f"Id::hash, 1 MiB buffer (best of 5):             {ours:8.0f} MiB/s")
print(f"b3sum --num-threads 1, 1 GiB cached (best of 5): {theirs:8.0f} MiB/s")
print(f"ratio: {ours / theirs:.2f} (target >= 0.95)")
PY
