#!/usr/bin/env bash
# Tries dovranel on one machine: installs and builds what it needs, starts the web API stand-in
# and two daemons ("a", the folder's source of truth, and "b", which reaches it over a route on
# 127.0.0.1), each with its own main directory under a new temporary directory, and keeps two
# directories there equal. A relay stand-in takes the daemons' announcements and pairs machines.
# It then shows a file written in one appearing in the other, a change and a deletion, and leaves
# everything running for you to try more: the daemons are the detached ones the program's own
# commands (`sync`, `unsync`, `daemon restart`, `daemon stop`) start and stop, and it prints what
# to put before a `dovranel` command for each machine. The start-up is scripts/lib/daemons.sh,
# shared with the benchmark.
#
#   scripts/try.sh          start (prints the two directories and how to stop)
#   scripts/try.sh --stop   stop what the last start left running and remove its directory
#
# Environment: BUILD_DIR (default build), BUILD_TYPE (default Release), JOBS (parallel build
# jobs, default the number of CPUs).
set -Eeuo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD
BUILD_DIR=${BUILD_DIR:-build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$REPO/$BUILD_DIR" ;; esac
# Where the last start's temporary directory is recorded, for --stop.
POINTER="$BUILD_DIR/try-dir"

say() { printf '\n== %s\n' "$*"; }

DV_BUILD=$BUILD_DIR
DV_DETACHED=1
# shellcheck source=scripts/lib/daemons.sh
. "$REPO/scripts/lib/daemons.sh"

if [ "${1:-}" = "--stop" ]; then
  if [ ! -f "$POINTER" ]; then
    echo "nothing to stop: no try-out was started from this build ($POINTER is missing)"
    exit 0
  fi
  dir=$(cat "$POINTER")
  dv_stop "$dir"
  rm -f "$POINTER"
  echo "stopped the try-out and removed $dir"
  exit 0
elif [ $# -gt 0 ]; then
  echo "usage: scripts/try.sh [--stop]" >&2
  exit 1
fi

if [ -f "$POINTER" ] && [ -d "$(cat "$POINTER")" ]; then
  echo "a try-out is already running in $(cat "$POINTER"); stop it first: scripts/try.sh --stop" >&2
  exit 1
fi

say "Installing what the build needs and building (this takes a while the first time)"
./scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" >/dev/null
cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}" --target dovranel testbed_webapi_server relay_standin \
  >/dev/null

T=$(mktemp -d "${TMPDIR:-/tmp}/dovranel-try-XXXXXX")
echo "$T" >"$POINTER"
failed() {
  trap - ERR
  dv_stop "$T" keep
  rm -f "$POINTER"
  echo "the try-out failed and was stopped; what it printed is kept in $T" >&2
  exit 1
}
trap failed ERR

say "Starting the web API stand-in (it answers the servers' token checks)"
dv_start_api "$T" tryuser trytoken
echo "web API stand-in at $DV_API"

say "Starting the relay stand-in (the daemons announce themselves there)"
dv_start_relay "$T"
echo "relay stand-in at 127.0.0.1:$DV_RELAY_PORT"

LEFT="$T/left"
RIGHT="$T/right"
dv_configure "$T" tryuser trytoken "$LEFT" "$RIGHT"

say "Starting daemon a (the folder's source of truth, serving on 127.0.0.1:$DV_A_PORT) for $LEFT"
dv_start_daemon "$T" a
say "Starting daemon b (reaching a by a route) for $RIGHT"
dv_start_daemon "$T" b

# Waits until the two directories are equal, then lists the right one.
show() {
  if ! dv_wait_for 'diff -r --no-dereference "$LEFT" "$RIGHT" >/dev/null 2>&1' 120; then
    echo "the directories did not become equal within 120 s" >&2
    false
  fi
  find "$RIGHT" -mindepth 1 | sort | sed "s|^$RIGHT/|    right: |"
}

say "Writing $LEFT/hello.txt"
echo "hello from the left" >"$LEFT/hello.txt"
show
echo "It arrived on the right: $(cat "$RIGHT/hello.txt")"

say "Changing it on the right, and adding a directory there"
echo "changed on the right" >"$RIGHT/hello.txt"
mkdir -p "$RIGHT/notes"
echo "a note" >"$RIGHT/notes/first.txt"
show
echo "The left has the change: $(cat "$LEFT/hello.txt")"

say "Deleting hello.txt on the left"
rm "$LEFT/hello.txt"
show
echo "It is gone on the right too."

trap - ERR
BIN="$(dv_bin)"
A_ENV=$(dv_env "$T" a)
B_ENV=$(dv_env "$T" b)
cat <<EOF

The two daemons keep running. Try it yourself:
    $LEFT
    $RIGHT
write, change, rename or delete files in either, and watch the other follow.

Each machine has its own main directory. Put its settings before a dovranel command to use it:
    a: $A_ENV
    b: $B_ENV
for example, a's synchronised paths, b's log lines as they come (Ctrl-C ends it), and a restart
of a's daemon:
    $A_ENV $BIN list
    $B_ENV $BIN tail
    $A_ENV $BIN daemon restart
To synchronise a third directory between the two, run sync with one path on each, the second
in another terminal (b asks whether to pair with a: answer y):
    $A_ENV $BIN sync $T/left2
    $B_ENV $BIN sync $T/right2
To stop everything and remove the directory:
    scripts/try.sh --stop
EOF
