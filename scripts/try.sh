#!/usr/bin/env bash
# Tries dovranel on one machine: installs and builds what it needs, starts the web API stand-in
# and two daemons ("a", the folder's source of truth, and "b", which reaches it over a route on
# 127.0.0.1), each with its own main directory under a new temporary directory, and keeps two
# directories there equal. A relay stand-in takes the daemons' announcements. It then shows a file written in one appearing in the other, a change
# and a deletion, and leaves everything running for you to try more.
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
BIN="$BUILD_DIR/core/dovranel"
API_BIN="$BUILD_DIR/testbed/webapi/testbed_webapi_server"
RELAY_BIN="$BUILD_DIR/testbed/relay_standin"

say() { printf '\n== %s\n' "$*"; }

# Stops the daemons and the stand-in of the try-out directory $1, and removes the directory
# unless $2 is "keep".
stop_in() {
  local dir=$1 side pid
  for side in a b; do
    if [ -f "$dir/$side/main/daemon.toml" ]; then
      DOVRANEL_DIR="$dir/$side/main" "$BIN" daemon stop >/dev/null 2>&1 || true
    fi
    if [ -f "$dir/$side/pid" ]; then
      pid=$(cat "$dir/$side/pid")
      # The daemon ends on its own after the stop; it is killed only if it still runs.
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      if kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
      rm -f "$dir/$side/pid"
    fi
  done
  for pid in "$dir/api.pid" "$dir/relay.pid"; do
    if [ -f "$pid" ]; then
      kill "$(cat "$pid")" 2>/dev/null || true
      rm -f "$pid"
    fi
  done
  if [ "${2:-}" != keep ]; then rm -rf "$dir"; fi
}

if [ "${1:-}" = "--stop" ]; then
  if [ ! -f "$POINTER" ]; then
    echo "nothing to stop: no try-out was started from this build ($POINTER is missing)"
    exit 0
  fi
  dir=$(cat "$POINTER")
  stop_in "$dir"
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
  stop_in "$T" keep
  rm -f "$POINTER"
  echo "the try-out failed and was stopped; its logs are kept in $T" >&2
  exit 1
}
trap failed ERR

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
new_uuid() { cat /proc/sys/kernel/random/uuid; }

# Waits up to $2 seconds (polling) until the command $1 succeeds.
wait_for() {
  local cond=$1 bound=$2
  for _ in $(seq 1 $((bound * 10))); do
    if eval "$cond"; then return 0; fi
    sleep 0.1
  done
  return 1
}

say "Starting the web API stand-in (it answers the servers' token checks)"
setsid "$API_BIN" trytoken=tryuser >"$T/api.url" 2>"$T/api.log" </dev/null &
echo $! >"$T/api.pid"
if ! wait_for '[ -s "$T/api.url" ]' 30; then
  echo "the web API stand-in did not start" >&2
  false
fi
API=$(head -n1 "$T/api.url")
echo "web API stand-in at $API"

say "Starting the relay stand-in (the daemons announce themselves there)"
# It runs until its standard input ends: a FIFO it holds open itself never ends.
mkfifo "$T/relay.in"
setsid "$RELAY_BIN" --listen 127.0.0.1 --port 0 <>"$T/relay.in" >"$T/relay.log" 2>&1 &
echo $! >"$T/relay.pid"
if ! wait_for 'grep -q "^listening " "$T/relay.log"' 30; then
  echo "the relay stand-in did not start" >&2
  false
fi
RELAY_PORT=$(sed -n 's/^listening \([0-9]*\)$/\1/p' "$T/relay.log" | head -n1)
echo "relay stand-in at 127.0.0.1:$RELAY_PORT"

A_ID=$(new_uuid)
B_ID=$(new_uuid)
A_PORT=$(free_port)
LEFT="$T/left"
RIGHT="$T/right"
mkdir -p "$LEFT" "$RIGHT" "$T/a/main" "$T/b/main" "$T/a/tmp" "$T/b/tmp"

# Config.toml for one daemon: $1 main directory, $2 its id, $3 its root, $4 its routes table.
write_config() {
  cat >"$1/Config.toml" <<EOF
user_id = "tryuser"
authentication_token = "trytoken"
host = "127.0.0.1"
port = $RELAY_PORT
daemon = false
log_level = "info"
source_of_truth = "$A_ID"
require_direct_connection = false
expose_port = $A_PORT
expose = false
unique_id = "$2"

[[sync]]
path = "$3"
mode = "push/pull"
exclude = []

$4
EOF
  chmod 600 "$1/Config.toml"
}
write_config "$T/a/main" "$A_ID" "$LEFT" "[routes]"
write_config "$T/b/main" "$B_ID" "$RIGHT" "[routes.$A_ID]
host = \"127.0.0.1\"
port = $A_PORT
disable_tls = true"

# Starts daemon $1 ("a" or "b") in the background, its log in $T/$1/daemon.log.
start_daemon() {
  local side=$1 pid
  DOVRANEL_DIR="$T/$side/main" DOVRANEL_API_BASE="$API" TMPDIR="$T/$side/tmp" \
    setsid "$BIN" daemon start >"$T/$side/daemon.log" 2>&1 </dev/null &
  pid=$!
  echo "$pid" >"$T/$side/pid"
  # Up once its control channel is published; a daemon that ended is not waited for.
  wait_for "! kill -0 $pid 2>/dev/null || [ -f '$T/$side/main/daemon.toml' ]" 60 || true
  if ! kill -0 "$pid" 2>/dev/null || [ ! -f "$T/$side/main/daemon.toml" ]; then
    echo "daemon $side did not start:" >&2
    cat "$T/$side/daemon.log" >&2
    false
  fi
}
say "Starting daemon a (the folder's source of truth, serving on 127.0.0.1:$A_PORT) for $LEFT"
start_daemon a
say "Starting daemon b (reaching a by a route) for $RIGHT"
start_daemon b

# Waits until the two directories are equal, then lists the right one.
show() {
  if ! wait_for 'diff -r --no-dereference "$LEFT" "$RIGHT" >/dev/null 2>&1' 120; then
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
cat <<EOF

The two daemons keep running. Try it yourself:
    $LEFT
    $RIGHT
write, change, rename or delete files in either, and watch the other follow. Their logs:
    $T/a/daemon.log
    $T/b/daemon.log
To stop everything and remove the directory:
    scripts/try.sh --stop
EOF
