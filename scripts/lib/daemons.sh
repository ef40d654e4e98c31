# shellcheck shell=bash
# Two dovranel daemons on this machine, for scripts that show or measure them (sourced by
# scripts/try.sh and bench/compare.sh; not run on its own).
#
# Under one directory DIR it starts the web API stand-in (it answers the servers' token checks)
# and the relay stand-in (the daemons announce themselves there and pair machines), then two
# daemons, each with its own main directory: "a", the folder's source of truth, serving on a free
# port of 127.0.0.1, and "b", reaching it by a route without TLS. Each keeps one root in
# push/pull. Every process's id is written to a file under DIR, so that a later run can stop them
# all (dv_stop).
#
# Two kinds of daemon. By default each runs in the foreground of the process started here
# (`daemon = false`), its output in DIR/SIDE/daemon.log: what the benchmark measures, started
# and stopped only from here. With DV_DETACHED=1 (the try-out) each is the detached daemon that
# the program's own commands start, stop and restart (`daemon = true`), as on a user's machine:
# its log lines are seen with `dovranel tail`, and its process id is the one in daemon.toml.
#
# Set DV_BUILD to the build directory before calling. The functions print what went wrong on
# standard error and return non-zero; the caller decides whether that ends it.
#
#   dv_start_api DIR USER TOKEN        sets DV_API (the stand-in's base URL)
#   dv_start_relay DIR                 sets DV_RELAY_PORT
#   dv_configure DIR USER TOKEN ROOT_A ROOT_B
#                                      writes both Config.toml; sets DV_A_ID, DV_B_ID, DV_A_PORT
#   dv_start_daemon DIR SIDE           SIDE "a" or "b"; sets DV_PID_<SIDE>; output in
#                                      DIR/SIDE/daemon.log
#   dv_env DIR SIDE                    prints what to put before a `dovranel` command for SIDE
#   dv_stop DIR [keep]                 stops everything above, removes DIR unless "keep"

dv_bin() { echo "$DV_BUILD/core/dovranel"; }

dv_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Polls (every 0.05 s, up to $2 seconds) until the command $1 succeeds.
dv_wait_for() {
  local cond=$1 bound=$2 _
  for _ in $(seq 1 $((bound * 20))); do
    if eval "$cond"; then return 0; fi
    sleep 0.05
  done
  return 1
}

dv_start_api() {
  local dir=$1 user=$2 token=$3
  setsid "$DV_BUILD/testbed/webapi/testbed_webapi_server" "$token=$user" >"$dir/api.url" \
    2>"$dir/api.log" </dev/null &
  echo $! >"$dir/api.pid"
  if ! dv_wait_for "[ -s '$dir/api.url' ] || ! kill -0 $! 2>/dev/null" 30 || [ ! -s "$dir/api.url" ]; then
    echo "the web API stand-in did not start:" >&2
    cat "$dir/api.log" >&2
    return 1
  fi
  DV_API=$(head -n1 "$dir/api.url")
}

dv_start_relay() {
  local dir=$1
  # It runs until its standard input ends: a FIFO it holds open itself never ends.
  mkfifo "$dir/relay.in"
  setsid "$DV_BUILD/testbed/relay_standin" --listen 127.0.0.1 --port 0 <>"$dir/relay.in" \
    >"$dir/relay.log" 2>&1 &
  echo $! >"$dir/relay.pid"
  if ! dv_wait_for "grep -qs '^listening ' '$dir/relay.log' || ! kill -0 $! 2>/dev/null" 30 ||
    ! grep -qs '^listening ' "$dir/relay.log"; then
    echo "the relay stand-in did not start:" >&2
    cat "$dir/relay.log" >&2
    return 1
  fi
  DV_RELAY_PORT=$(sed -n 's/^listening \([0-9]*\)$/\1/p' "$dir/relay.log" | head -n1)
}

# Config.toml: $1 main directory, $2 user, $3 token, $4 this daemon's id, $5 its root, $6 its
# routes table.
dv_write_config() {
  cat >"$1/Config.toml" <<EOF
user_id = "$2"
authentication_token = "$3"
host = "127.0.0.1"
port = $DV_RELAY_PORT
daemon = $([ "${DV_DETACHED:-}" = 1 ] && echo true || echo false)
log_level = "info"
source_of_truth = "$DV_A_ID"
require_direct_connection = false
expose_port = $DV_A_PORT
expose = false
unique_id = "$4"

[[sync]]
path = "$5"
mode = "push/pull"
exclude = []

$6
EOF
  chmod 600 "$1/Config.toml"
}

dv_configure() {
  local dir=$1 user=$2 token=$3 root_a=$4 root_b=$5
  DV_A_ID=$(cat /proc/sys/kernel/random/uuid)
  DV_B_ID=$(cat /proc/sys/kernel/random/uuid)
  DV_A_PORT=$(dv_free_port)
  mkdir -p "$root_a" "$root_b" "$dir/a/main" "$dir/b/main" "$dir/a/tmp" "$dir/b/tmp"
  dv_write_config "$dir/a/main" "$user" "$token" "$DV_A_ID" "$root_a" "[routes]"
  dv_write_config "$dir/b/main" "$user" "$token" "$DV_B_ID" "$root_b" "[routes.$DV_A_ID]
host = \"127.0.0.1\"
port = $DV_A_PORT
disable_tls = true"
}

# The environment of SIDE's commands: its main directory, and the web API stand-in (a daemon
# that the command starts checks tokens there).
dv_env() {
  echo "DOVRANEL_DIR=$1/$2/main DOVRANEL_API_BASE=$DV_API"
}

dv_start_daemon() {
  local dir=$1 side=$2 pid
  if [ "${DV_DETACHED:-}" = 1 ]; then
    # `daemon start` returns once the detached daemon answers on its control channel.
    # shellcheck disable=SC2046
    if ! timeout 60 env $(dv_env "$dir" "$side") TMPDIR="$dir/$side/tmp" "$(dv_bin)" daemon start \
      >"$dir/$side/daemon.log" 2>&1 </dev/null; then
      echo "daemon $side did not start:" >&2
      cat "$dir/$side/daemon.log" >&2
      return 1
    fi
    pid=$(sed -n 's/^pid = \([0-9]*\)$/\1/p' "$dir/$side/main/daemon.toml")
    printf -v "DV_PID_$side" '%s' "$pid"
    return 0
  fi
  DOVRANEL_DIR="$dir/$side/main" DOVRANEL_API_BASE="$DV_API" TMPDIR="$dir/$side/tmp" \
    setsid "$(dv_bin)" daemon start >"$dir/$side/daemon.log" 2>&1 </dev/null &
  pid=$!
  echo "$pid" >"$dir/$side/pid"
  printf -v "DV_PID_$side" '%s' "$pid"
  # Up once its control channel is published; a daemon that ended is not waited for.
  dv_wait_for "! kill -0 $pid 2>/dev/null || [ -f '$dir/$side/main/daemon.toml' ]" 60 || true
  if ! kill -0 "$pid" 2>/dev/null || [ ! -f "$dir/$side/main/daemon.toml" ]; then
    echo "daemon $side did not start:" >&2
    cat "$dir/$side/daemon.log" >&2
    return 1
  fi
}

# Ends the process whose id is in file $1 (SIGTERM, after $2 seconds of waiting for it to end on
# its own; SIGKILL if it is still there 5 s later) and removes the file.
dv_end_process() {
  local file=$1 grace=$2 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  dv_wait_for "! kill -0 $pid 2>/dev/null" "$grace" ||
    { kill "$pid" 2>/dev/null || true; dv_wait_for "! kill -0 $pid 2>/dev/null" 5; } ||
    kill -9 "$pid" 2>/dev/null || true
  rm -f "$file"
}

# Whether process $1 is a daemon of the main directory $2.
dv_is_daemon_of() {
  { tr '\0' '\n' <"/proc/$1/environ"; } 2>/dev/null | grep -qxF "DOVRANEL_DIR=$2" &&
    { tr '\0' ' ' <"/proc/$1/cmdline"; } 2>/dev/null | grep -q ' daemon start'
}

dv_stop() {
  local dir=$1 side pid
  for side in a b; do
    if [ -f "$dir/$side/main/daemon.toml" ]; then
      DOVRANEL_DIR="$dir/$side/main" "$(dv_bin)" daemon stop >/dev/null 2>&1 || true
    fi
  done
  # The daemons end on their own after the stop; they are killed only if they still run. A
  # detached daemon is the one its daemon file names (a restart gives it a new id).
  for side in a b; do
    if [ ! -f "$dir/$side/pid" ] && [ -f "$dir/$side/main/daemon.toml" ]; then
      pid=$(sed -n 's/^pid = \([0-9]*\)$/\1/p' "$dir/$side/main/daemon.toml")
      if [ -n "$pid" ] && dv_is_daemon_of "$pid" "$dir/$side/main"; then echo "$pid" >"$dir/$side/pid"; fi
    fi
    dv_end_process "$dir/$side/pid" 10
  done
  dv_end_process "$dir/api.pid" 0
  dv_end_process "$dir/relay.pid" 0
  if [ "${2:-}" != keep ]; then rm -rf "$dir"; fi
}
