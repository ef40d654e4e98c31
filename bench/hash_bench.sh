#!/usr/bin/env bash
# Builds and runs the content-identifier benchmark, then reads 1 GiB of the same data from the
# page cache in 1 MiB chunks and names each (as a file's contents are read into blobs),
# interleaved with `b3sum --no-mmap --num-threads 1` over the same file, and prints both
# throughputs and their ratio (target >= 0.95).
#   bench/hash_bench.sh            BUILD_DIR (default build-bench), JOBS (default 2), TMPDIR
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
command -v b3sum >/dev/null || { echo "b3sum is missing: apt-get install b3sum" >&2; exit 1; }
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DDOVRANEL_BENCH=ON \
  -DDOVRANEL_STATIC=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"${JOBS:-2}" --target hash_bench >/dev/null

data=$(mktemp "${TMPDIR:-/tmp}/hash_bench.XXXXXX")
trap 'rm -f "$data"' EXIT
"$BUILD_DIR/bench/hash_bench" --write-data "$data"

python3 - "$BUILD_DIR/bench/hash_bench" "$data" <<'PY'
import json, os, statistics, subprocess, sys, time

bench, data = sys.argv[1], sys.argv[2]
MIB = 1 << 20

out = subprocess.run([bench, "--benchmark_filter=BM_IdHash1MiB", "--benchmark_repetitions=5",
                      "--benchmark_format=json"], check=True, capture_output=True, text=True)
runs = [b for b in json.loads(out.stdout)["benchmarks"] if b.get("run_type") == "iteration"]
buffer = statistics.median(b["bytes_per_second"] for b in runs) / MIB

# The file through our read-and-name path and through b3sum, both reading with read(2) on one
# thread from the page cache; rounds interleaved, medians taken.
size = os.path.getsize(data)
b3 = ["b3sum", "--no-mmap", "--num-threads", "1", data]
subprocess.run(b3, check=True, capture_output=True)  # warms the page cache
ours, theirs = [], []
for _ in range(5):
    r = subprocess.run([bench, "--hash-file", data], check=True, capture_output=True, text=True)
    ours.append(float(r.stdout.split()[0]))
    start = time.perf_counter()
    subprocess.run(b3, check=True, capture_output=True)
    theirs.append(size / (time.perf_counter() - start) / MIB)
o, t = statistics.median(ours), statistics.median(theirs)

print(f"Id::hash of a 1 MiB buffer in memory (median of 5):            {buffer:8.0f} MiB/s")
print(f"file read in 1 MiB chunks, each named by Id::hash (median of 5): {o:8.0f} MiB/s")
print(f"b3sum --no-mmap --num-threads 1 on the same file (median of 5):  {t:8.0f} MiB/s")
print(f"ratio: {o / t:.2f} (target >= 0.95)")
PY
