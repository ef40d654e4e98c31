#!/usr/bin/env bash
# The try-out's daemons, started as scripts/try.sh starts them (scripts/lib/daemons.sh with
# DV_DETACHED=1), are ones the program's own commands restart: after `daemon restart`, and after
# a `sync` of a third directory paired through the relay stand-in as the README tells, both
# daemons run and keep every directory equal. The stop leaves nothing running.
#
#   scripts/tests/tryout_test.sh BUILD_DIR
set -Eeuo pipefail
DV_BUILD=$1
REPO=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib/daemons.sh
. "$REPO/scripts/lib/daemons.sh"
DV_DETACHED=1
T=$(mktemp -d "${TMPDIR:-/tmp}/dovranel-tryout-test-XXXXXX")
stopped=
cleanup() { [ -n "$stopped" ] || dv_stop "$T"; }
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  for side in a b; do
    echo "--- $side ---" >&2
    cat "$T/$side/daemon.log" "$T/$side/"*.out 2>/dev/null >&2 || true
  done
  exit 1
}
# `dovranel` as the try-out tells the user to run it for SIDE.
dv() {
  local side=$1
  shift
  # shellcheck disable=SC2046
  env $(dv_env "$T" "$side") "$(dv_bin)" "$@"
}
arrives() { dv_wait_for "cmp -s '$1' '$2'" 60 || fail "$1 did not arrive as $2"; }
daemon_pid() { sed -n 's/^pid = \([0-9]*\)$/\1/p' "$T/$1/main/daemon.toml"; }
running() { local pid; pid=$(daemon_pid "$1"); [ -n "$pid" ] && dv_is_daemon_of "$pid" "$T/$1/main"; }

dv_start_api "$T" tryuser trytoken
dv_start_relay "$T"
dv_configure "$T" tryuser trytoken "$T/left" "$T/right"
dv_start_daemon "$T" a
dv_start_daemon "$T" b

echo one >"$T/left/one"
arrives "$T/left/one" "$T/right/one"

# A restart leaves a running daemon, started by the program itself.
first=$(daemon_pid b)
dv b daemon restart >"$T/b/restart.out" 2>&1 || fail "daemon restart failed"
if grep -q "Daemon disabled by configuration" "$T/b/restart.out"; then fail "the restart was refused"; fi
dv_wait_for "running b && [ \"\$(daemon_pid b)\" != $first ]" 30 || fail "no daemon after the restart"
echo two >"$T/left/two"
arrives "$T/left/two" "$T/right/two"

# A third directory, paired through the relay: a waits, b is asked and answers yes.
dv a sync "$T/left2" >"$T/a/sync.out" 2>&1 </dev/null &
waiting=$!
dv_wait_for "grep -q 'Waiting for pairing' '$T/a/sync.out'" 30 || fail "a did not wait for pairing"
printf 'y\n' | dv b sync "$T/right2" >"$T/b/sync.out" 2>&1 || fail "b's sync failed"
wait "$waiting" || fail "a's sync failed"
grep -q "Paired with" "$T/a/sync.out" || fail "a was not paired"
dv_wait_for "running a && running b" 30 || fail "a daemon is not running after the sync"
echo three >"$T/left2/three"
arrives "$T/left2/three" "$T/right2/three"
echo four >"$T/right2/four"
arrives "$T/right2/four" "$T/left2/four"
echo five >"$T/right/five"
arrives "$T/right/five" "$T/left/five"
dv a list | grep -q "^$T/left2 " || fail "a does not list the third directory"

# The stop leaves nothing of the try-out running: no stand-in, no process of its main
# directories.
stopped=1
standins="$(cat "$T/api.pid") $(cat "$T/relay.pid")"
dv_stop "$T" keep
for pid in $standins; do
  if kill -0 "$pid" 2>/dev/null; then fail "a stand-in is left running: $pid"; fi
done
for d in /proc/[0-9]*; do
  if { tr '\0' '\n' <"$d/environ"; } 2>/dev/null | grep -q "^DOVRANEL_DIR=$T/"; then
    fail "left running: ${d#/proc/} $(tr '\0' ' ' <"$d/cmdline")"
  fi
done
rm -rf "$T"
echo "ok"
