#!/usr/bin/env bash
# The memory of dovranel's two daemons after they carried many small files and a large one, for
# two builds in one run, their rounds alternated: BEFORE (the reference) and AFTER.
#
#   bench/memory.sh --before BUILD_DIR --after BUILD_DIR [--files N] [--big-mib M] [--repeat R]
#
# Each round starts the web API and relay stand-ins and two fresh daemons of one build ("a", the
# folder's source of truth, and "b", reaching it by a route; see scripts/lib/daemons.sh), moves
# N small files (256 B to 4 KiB, 100 to a directory) and one file of M MiB into a's root, waits
# until b's root is equal, lets the daemons settle for 10 s, and reads each daemon's resident set
# (VmRSS) and its peak (VmHWM). It prints the median and the spread of each, per build, and the
# ratio AFTER / BEFORE. The script builds the daemon and the stand-ins in each build directory
# (JOBS, default 2); a directory without a CMake cache is taken as holding them already
# (core/dovranel, testbed/webapi/testbed_webapi_server, testbed/relay_standin). Defaults: 20000
# files, 64 MiB, 2 repeats. TMPDIR needs room for the trees on both sides.
set -Eeuo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD

FILES=20000
BIG_MIB=64
REPEAT=2
BEFORE=
AFTER=
while [ $# -gt 0 ]; do
  case "$1" in
    --before) BEFORE=$2 ;;
    --after) AFTER=$2 ;;
    --files) FILES=$2 ;;
    --big-mib) BIG_MIB=$2 ;;
    --repeat) REPEAT=$2 ;;
    *)
      sed -n '/^#   bench\/memory.sh/p' "$0" >&2
      exit 1
      ;;
  esac
  shift 2
done
if [ -z "$BEFORE" ] || [ -z "$AFTER" ]; then
  sed -n '/^#   bench\/memory.sh/p' "$0" >&2
  exit 1
fi
# shellcheck source=scripts/lib/daemons.sh
. "$REPO/scripts/lib/daemons.sh"
say() { printf '== %s\n' "$*" >&2; }

for dir in "$BEFORE" "$AFTER"; do
  # A directory that is not a CMake build directory holds executables built elsewhere (at the
  # same places), taken as they are.
  [ -f "$dir/CMakeCache.txt" ] || continue
  say "Building the daemon and the stand-ins in $dir"
  cmake --build "$dir" -j"${JOBS:-2}" --target dovranel testbed_webapi_server relay_standin >/dev/null
done

T=$(mktemp -d "${TMPDIR:-/tmp}/dovranel-memory-XXXXXX")
trap '[ -n "${DV_BUILD:-}" ] && dv_stop "$T/run" || true; rm -rf "$T"' EXIT

kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

# New content for every round: a daemon that had carried the same bytes before would not carry
# them again.
make_tree() {
  rm -rf "$T/tree"
  python3 "$REPO/bench/make_files.py" "$T/tree" "$FILES"
  head -c $((BIG_MIB << 20)) /dev/urandom >"$T/tree/big.bin"
}

declare -A FIG
# One round with build $1 (its label $2): appends "rss_a hwm_a rss_b hwm_b" (MiB) to FIG[$2].
round() {
  DV_BUILD=$1
  local label=$2 run="$T/run"
  mkdir -p "$run"
  dv_start_api "$run" benchuser benchtoken
  dv_start_relay "$run"
  dv_configure "$run" benchuser benchtoken "$run/src" "$run/dst"
  dv_start_daemon "$run" a
  dv_start_daemon "$run" b
  make_tree
  local n t0
  n=$(find "$T/tree" | wc -l)
  t0=$(date +%s)
  mv "$T/tree" "$run/src/tree"
  if ! dv_wait_for "[ \$(find '$run/dst' | wc -l) -gt $n ] && diff -r --no-dereference '$run/src' '$run/dst' >/dev/null 2>&1" 3600; then
    echo "$label: the trees did not become equal within an hour" >&2
    exit 1
  fi
  sleep 10
  local f
  f=$(printf '%s %s %s %s' "$(kib "$DV_PID_a" VmRSS)" "$(kib "$DV_PID_a" VmHWM)" \
    "$(kib "$DV_PID_b" VmRSS)" "$(kib "$DV_PID_b" VmHWM)" |
    awk '{ printf "%.0f %.0f %.0f %.0f", $1 / 1024, $2 / 1024, $3 / 1024, $4 / 1024 }')
  printf '   %s: %s s; a resident %s MiB (peak %s), b resident %s MiB (peak %s)\n' "$label" \
    "$(($(date +%s) - t0))" $f >&2
  FIG[$label]="${FIG[$label]:-}$f;"
  dv_stop "$run"
  DV_BUILD=
}

for rep in $(seq 1 "$REPEAT"); do
  say "Round $rep of $REPEAT"
  round "$BEFORE" before
  round "$AFTER" after
done

# Column $2 (1-4) of the figures of $1: "median (min–max)".
stat() {
  echo "${FIG[$1]}" | tr ';' '\n' | awk -v c="$2" 'NF { print $c }' | sort -n |
    awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
      printf "%.0f (%.0f–%.0f)", m, v[1], v[NR] }'
}
median() { stat "$1" "$2" | cut -d' ' -f1; }
ratio() { echo "$(median after "$1") $(median before "$1")" | awk '{ printf "%.2f", $1 / $2 }'; }

echo
echo "| after $FILES small files and $BIG_MIB MiB, MiB | before | after | after / before |"
echo "|---|---|---|---|"
names=("a (source of truth), resident" "a, peak" "b, resident" "b, peak")
for c in 1 2 3 4; do
  echo "| ${names[$((c - 1))]} | $(stat before $c) | $(stat after $c) | $(ratio $c) |"
done
