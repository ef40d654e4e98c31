#!/usr/bin/env bash
# dovranel next to rsync (over ssh to an sshd of its own on 127.0.0.1) and syncthing (two
# instances on 127.0.0.1, discovery, relays and NAT traversal off), and next to `cp -a` as the
# floor, on this machine in one run. The peers are run as black boxes, each case is repeated
# with the peers interleaved, and one table is printed at the end (and written to
# $OUT, default compare-table.md in the current directory):
#   - time to carry one large file from one directory to another;
#   - the same for many small files, with the CPU seconds both sides used per 1,000 of them, and
#     for a larger number of files with the peak memory of each side;
#   - the delay from a change of one small file until it is on the other side (median);
#   - the CPU used by the idle daemons.
# dovranel runs as two daemons: "a", the folder's source of truth, and "b", reaching it by a
# route on 127.0.0.1, with the web API and relay stand-ins of testbed/. A transfer is timed from
# the moment the new content appears in the source directory (moved in whole) until the other
# directory is equal to it; rsync's from its start until it returns. Each round's tree is
# removed (the removal awaited on both sides of every peer) before the next round or case, so each
# runs in folders holding only its own tree; the last round of small files stays for the delay and
# the idle daemons.
#
#   bench/compare.sh [--big-mib N] [--small N] [--many N] [--changes N] [--idle S] [--repeat R]
#                    [--cases big,small,many]
#
# The defaults are small so that a run takes a few minutes; the full-size run is
#   bench/compare.sh --big-mib 1024 --small 10000 --many 100000 --changes 20 --idle 60 --repeat 3
# `--cases` runs only the cases it names (default all three), for a run that adds rows to a table
# of an earlier one; the delay is measured over the small files' tree, so only with "small".
# Environment: BUILD_DIR (default build-compare), JOBS (build jobs, default 2), TMPDIR (where the
# directories go; needs about three times the large file and the largest tree), OUT.
set -Eeuo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD

BIG_MIB=64
SMALL=1000
MANY=5000
CHANGES=5
IDLE=10
REPEAT=2
CASES=big,small,many
while [ $# -gt 0 ]; do
  case "$1" in
    --big-mib) BIG_MIB=$2 ;;
    --small) SMALL=$2 ;;
    --many) MANY=$2 ;;
    --changes) CHANGES=$2 ;;
    --idle) IDLE=$2 ;;
    --repeat) REPEAT=$2 ;;
    --cases) CASES=$2 ;;
    *)
      sed -n '/^#   bench\/compare.sh \[/p' "$0" >&2
      exit 1
      ;;
  esac
  shift 2
done
# Whether case $1 is to run.
runs() { case ",$CASES," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }
for what in ${CASES//,/ }; do
  case "$what" in big | small | many) ;; *) echo "unknown case $what (big, small, many)" >&2; exit 1 ;; esac
done
OUT=${OUT:-$PWD/compare-table.md}
BUILD_DIR=${BUILD_DIR:-build-compare}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$REPO/$BUILD_DIR" ;; esac
DV_BUILD=$BUILD_DIR
# shellcheck source=scripts/lib/daemons.sh
. "$REPO/scripts/lib/daemons.sh"

say() { printf '== %s\n' "$*" >&2; }

# ---- What it needs ------------------------------------------------------------------------------

need=()
for tool in rsync:rsync sshd:openssh-server ssh:openssh-client syncthing:syncthing curl:curl bc:bc python3:python3; do
  command -v "${tool%%:*}" >/dev/null 2>&1 || [ -x "/usr/sbin/${tool%%:*}" ] || need+=("${tool#*:}")
done
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
  say "Installing ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
./scripts/install-deps.sh >/dev/null
say "Building dovranel and the stand-ins in $BUILD_DIR"
# A build directory configured already keeps its configuration.
[ -f "$BUILD_DIR/CMakeCache.txt" ] || cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j"${JOBS:-2}" --target dovranel testbed_webapi_server relay_standin \
  >/dev/null

T=$(mktemp -d "${TMPDIR:-/tmp}/dovranel-compare-XXXXXX")
# The peers' processes (the daemons and stand-ins stop through dv_stop).
PIDS=()
cleanup_processes() {
  local pid
  dv_stop "$T" keep
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    dv_wait_for "! kill -0 $pid 2>/dev/null" 5 || kill -9 "$pid" 2>/dev/null || true
  done
}
cleanup() {
  cleanup_processes
  rm -rf "$T"
}
trap cleanup EXIT

now() { date +%s.%N; }
# Whether the trees $1 and $2 are equal (content, links, and no extra entries on either side).
same_tree() { diff -r --no-dereference "$1" "$2" >/dev/null 2>&1; }
# Waits (bounded) until tree $2 equals tree $1, which must keep its $3 entries meanwhile; fails
# the run otherwise.
await_equal() {
  local n=$3
  # Counting first keeps the full comparison for when it can succeed.
  if ! dv_wait_for "[ \$(find '$1' | wc -l) -ne $n ] || { [ \$(find '$2' 2>/dev/null | wc -l) -ge $n ] && same_tree '$1' '$2'; }" 3600 ||
    [ "$(find "$1" | wc -l)" -ne "$n" ]; then
    echo "$2 did not become equal to $1 (entries: $(find "$1" | wc -l) in the source, $n expected," \
      "$(find "$2" | wc -l) in the destination); the directories are kept in $T" >&2
    trap - EXIT
    cleanup_processes
    exit 1
  fi
}
# The peak resident set (VmHWM) of process $1 in KiB.
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
# CPU ticks (user + system) used so far by process $1.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# ---- dovranel: web API and relay stand-ins, two daemons -----------------------------------------

say "Starting dovranel's two daemons"
dv_start_api "$T" benchuser benchtoken
dv_start_relay "$T"
mkdir -p "$T/stage"
dv_configure "$T" benchuser benchtoken "$T/dv_src" "$T/dv_dst"
dv_start_daemon "$T" a
dv_start_daemon "$T" b

# ---- rsync over ssh to an sshd of our own ---------------------------------------------------------

say "Starting an sshd on 127.0.0.1 for rsync"
mkdir -p "$T/ssh" "$T/rs_src" "$T/rs_dst" /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$T/ssh/host"
ssh-keygen -q -t ed25519 -N '' -f "$T/ssh/user"
cp "$T/ssh/user.pub" "$T/ssh/authorized_keys"
SSH_PORT=$(dv_free_port)
cat >"$T/ssh/sshd_config" <<EOF
Port $SSH_PORT
ListenAddress 127.0.0.1
HostKey $T/ssh/host
AuthorizedKeysFile $T/ssh/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile $T/ssh/sshd.pid
EOF
/usr/sbin/sshd -D -e -f "$T/ssh/sshd_config" 2>"$T/ssh/sshd.log" &
PIDS+=($!)
SSH="ssh -p $SSH_PORT -i $T/ssh/user -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR"
dv_wait_for "$SSH 127.0.0.1 true 2>/dev/null" 30 || { echo "sshd did not start" >&2; cat "$T/ssh/sshd.log" >&2; exit 1; }
# One rsync run of the whole source tree; the peak memory (KiB) and the CPU seconds (user,
# system) of both sides land in $T/rs_local.use and $T/rs_remote.use, one line "KIB USER SYS"
# each. The local side's figures include its ssh client (a child it waits for); the remote
# side's are rsync's own.
rsync_run() {
  /usr/bin/time -f '%M %U %S' -o "$T/rs_local.use" rsync -a --delete -e "$SSH" \
    --rsync-path="/usr/bin/time -f '%M %U %S' -o $T/rs_remote.use rsync" "$T/rs_src/" "127.0.0.1:$T/rs_dst/"
}
# Field $2 (1 peak KiB, 2 user s, 3 system s) of rsync side $1 (local or remote) in the last run.
rsync_use() { tail -n1 "$T/rs_$1.use" | cut -d' ' -f"$2"; }

# ---- syncthing: two instances ----------------------------------------------------------------------

say "Starting two syncthing instances on 127.0.0.1"
mkdir -p "$T/st_src" "$T/st_dst"
declare -A ST_GUI ST_KEY ST_ID ST_LISTEN
for side in a b; do
  home="$T/st_$side"
  STNODEFAULTFOLDER=1 syncthing generate --home="$home" --no-default-folder >/dev/null 2>&1
  ST_GUI[$side]=$(dv_free_port)
  ST_LISTEN[$side]=$(dv_free_port)
  ST_KEY[$side]=$(cat /proc/sys/kernel/random/uuid)
  # Discovery, relays, NAT traversal, usage reports and upgrades off; one listen address.
  sed -i -e "s|<listenAddress>[^<]*</listenAddress>|<listenAddress>tcp://127.0.0.1:${ST_LISTEN[$side]}</listenAddress>|" \
    -e 's|<globalAnnounceEnabled>true<|<globalAnnounceEnabled>false<|' \
    -e 's|<localAnnounceEnabled>true<|<localAnnounceEnabled>false<|' \
    -e 's|<relaysEnabled>true<|<relaysEnabled>false<|' \
    -e 's|<natEnabled>true<|<natEnabled>false<|' \
    -e 's|<startBrowser>true<|<startBrowser>false<|' \
    -e 's|<urAccepted>0<|<urAccepted>-1<|' \
    -e 's|<autoUpgradeIntervalH>[0-9]*<|<autoUpgradeIntervalH>0<|' "$home/config.xml"
  ST_ID[$side]=$(syncthing serve --home="$home" --device-id)
  STNOUPGRADE=1 setsid syncthing serve --home="$home" --no-browser --no-restart --no-upgrade \
    --skip-port-probing --gui-address="http://127.0.0.1:${ST_GUI[$side]}" \
    --gui-apikey="${ST_KEY[$side]}" >"$home.log" 2>&1 </dev/null &
  PIDS+=($!)
  eval "ST_PID_$side=$!"
done
st_api() {  # $1 side, $2 method, $3 path, $4 body
  curl -sf -X "$2" -H "X-API-Key: ${ST_KEY[$1]}" -H 'Content-Type: application/json' \
    ${4:+--data "$4"} "http://127.0.0.1:${ST_GUI[$1]}$3"
}
for side in a b; do
  dv_wait_for "st_api $side GET /rest/system/ping >/dev/null 2>&1" 60 || { echo "syncthing $side did not start" >&2; exit 1; }
  # The started process only watches over a child that does the work: memory and CPU are the
  # child's.
  monitor=$(eval "echo \$ST_PID_$side")
  child=$(pgrep -P "$monitor" | head -n1 || true)
  if [ -n "$child" ]; then
    PIDS+=("$child")
    eval "ST_PID_$side=$child"
  fi
done
for pair in "a b st_src" "b a st_dst"; do
  set -- $pair
  st_api "$1" POST /rest/config/devices \
    "{\"deviceID\":\"${ST_ID[$2]}\",\"name\":\"$2\",\"addresses\":[\"tcp://127.0.0.1:${ST_LISTEN[$2]}\"]}" >/dev/null
  # Its watcher reports changes after 1 s (the default waits 10 s), so the delays compare.
  st_api "$1" POST /rest/config/folders \
    "{\"id\":\"bench\",\"label\":\"bench\",\"path\":\"$T/$3\",\"type\":\"sendreceive\",\"fsWatcherEnabled\":true,\"fsWatcherDelayS\":1,\"rescanIntervalS\":3600,\"devices\":[{\"deviceID\":\"${ST_ID[a]}\"},{\"deviceID\":\"${ST_ID[b]}\"}]}" >/dev/null
done
dv_wait_for "st_api a GET /rest/system/connections 2>/dev/null | grep -q '\"connected\": *true'" 120 ||
  { echo "the syncthing instances did not connect" >&2; exit 1; }
# Syncthing keeps its marker directory in the folder; the comparisons leave it out.
same_tree() { diff -r --no-dereference -x .stfolder -x .stversions "$1" "$2" >/dev/null 2>&1; }

# ---- The cases ----------------------------------------------------------------------------------------

declare -A TIMES  # "<case> <peer>" -> space-separated seconds
declare -A CPU    # "<case> <peer>" -> space-separated CPU seconds of both sides together
# Each figure is also shown as it is taken, so that a run that stops still tells what it measured.
record() {
  TIMES["$1 $2"]="${TIMES["$1 $2"]:-} $3"
  printf '   %s, %s: %.2f s\n' "$1" "$2" "$3" >&2
}
# The CPU seconds $3 that both sides of peer $2 used over one round of case $1.
record_cpu() {
  CPU["$1 $2"]="${CPU["$1 $2"]:-} $3"
  printf '   %s, %s: %.2f CPU s (both sides)\n' "$1" "$2" "$3" >&2
}

# Makes new content for case $1 under $T/stage/$1, replacing the last round's: a round that
# carried the same bytes again would find them stored already by the daemons, whose stores keep
# blobs by content, and in syncthing's index, which reuses known blocks.
make_content() {
  local dir="$T/stage/$1"
  rm -rf "$dir"
  mkdir -p "$dir"
  case "$1" in
    big) head -c $((BIG_MIB << 20)) /dev/urandom >"$dir/big.bin" ;;
    small | many)
      local n=$SMALL
      [ "$1" = many ] && n=$MANY
      python3 "$REPO/bench/make_files.py" "$dir" "$n"
      ;;
  esac
}

# Carries case $1's content with peer $2 into the directory named $3 and records the seconds it
# took. Each round uses a new name: a tree removed and then made again under the same name is not
# what is measured here.
carry() {
  local what=$1 peer=$2 name=$3 t0 t1 copy="$T/stage/$1.copy"
  rm -rf "$copy"
  cp -a "$T/stage/$what" "$copy"
  case "$peer" in
    dovranel | syncthing)
      local src="$T/dv_src" dst="$T/dv_dst"
      [ "$peer" = syncthing ] && src="$T/st_src" dst="$T/st_dst"
      local n
      n=$(($(find "$src" | wc -l) + $(find "$copy" | wc -l)))
      [ ! -e "$src/$name" ] || { echo "$src/$name is still there" >&2; exit 1; }
      local pa=$DV_PID_a pb=$DV_PID_b c0 c1
      [ "$peer" = syncthing ] && pa=$ST_PID_a pb=$ST_PID_b
      c0=$(($(cpu_ticks "$pa") + $(cpu_ticks "$pb")))
      t0=$(now)
      mv "$copy" "$src/$name"
      await_equal "$src" "$dst" "$n"
      t1=$(now)
      c1=$(($(cpu_ticks "$pa") + $(cpu_ticks "$pb")))
      record_cpu "$what" "$peer" "$(echo "($c1 - $c0) / $(getconf CLK_TCK)" | bc -l)"
      ;;
    rsync)
      mv "$copy" "$T/rs_src/$name"
      t0=$(now)
      rsync_run
      t1=$(now)
      same_tree "$T/rs_src" "$T/rs_dst" || { echo "rsync left the trees different" >&2; exit 1; }
      record_cpu "$what" "$peer" "$(echo "$(rsync_use local 2) + $(rsync_use local 3) + $(rsync_use remote 2) + $(rsync_use remote 3)" | bc -l)"
      ;;
    cp)
      rm -rf "$T/cp_dst"
      t0=$(now)
      cp -a "$copy" "$T/cp_dst"
      t1=$(now)
      rm -rf "$copy"
      ;;
  esac
  record "$what" "$peer" "$(echo "$t1 - $t0" | bc -l)"
}

# Removes the round's directory $1 from every peer's source directory and waits until no trace
# of it is left on either side of any peer (nothing made again in the source either); says how
# long that took for dovranel and syncthing.
clear_case() {
  local t0 peer src dst
  rm -rf "$T/dv_src/$1" "$T/st_src/$1" "$T/rs_src/$1" "$T/cp_dst"
  t0=$(now)
  rsync_run
  for peer in dovranel syncthing; do
    src="$T/dv_src/$1" dst="$T/dv_dst/$1"
    [ "$peer" = syncthing ] && src="$T/st_src/$1" dst="$T/st_dst/$1"
    if ! dv_wait_for "[ ! -e '$src' ] && [ ! -e '$dst' ]" 3600; then
      echo "the removal of $1 did not synchronise within 3600 s ($peer: $(find "$src" 2>/dev/null | wc -l)" \
        "entries left in the source, $(find "$dst" 2>/dev/null | wc -l) in the destination); the" \
        "directories are kept in $T" >&2
      trap - EXIT
      cleanup_processes
      exit 1
    fi
    printf '   removal of %s, %s: gone from both sides after %.2f s\n' "$1" "$peer" "$(echo "$(now) - $t0" | bc -l)" >&2
  done
}

PEERS="dovranel rsync syncthing cp"
MEM=()
LAST=""  # the last case to run
for what in big many small; do runs "$what" && LAST=$what; done
# The small files' case comes last: its last round's tree stays for the delay and the idle
# daemons, and every other round runs in folders holding only its own tree.
for what in big many small; do
  runs "$what" || continue
  say "Case $what"
  # The daemons' peak memory is taken over the largest tree alone: their peak so far is reset to
  # what they hold now (the kernel keeps the peak since the last reset).
  if [ "$what" = many ]; then
    for pid in "$DV_PID_a" "$DV_PID_b" "$ST_PID_a" "$ST_PID_b"; do echo 5 >"/proc/$pid/clear_refs" || true; done
  fi
  for rep in $(seq 1 "$REPEAT"); do
    make_content "$what"
    for peer in $PEERS; do carry "$what" "$peer" "$what-$rep"; done
    if [ "$what" = many ] && [ "$rep" = "$REPEAT" ]; then
      MEM=("$(peak_kib "$DV_PID_a")" "$(peak_kib "$DV_PID_b")"
        "$(rsync_use local 1)" "$(rsync_use remote 1)"
        "$(peak_kib "$ST_PID_a")" "$(peak_kib "$ST_PID_b")")
    fi
    # Each round's tree goes once it is measured (its removal awaited) when another round or
    # case follows, but for the last round of small files: the delay and the idle daemons are
    # measured with it.
    if [ "$rep" != "$REPEAT" ] || { [ "$what" != small ] && [ "$what" != "$LAST" ]; }; then
      clear_case "$what-$rep"
    fi
  done
done

declare -A MISSED
runs small || CHANGES=0
[ "$CHANGES" = 0 ] || say "Delay of one changed small file ($CHANGES changes, in the last small round's tree)"
for i in $(seq 1 "$CHANGES"); do
  for peer in dovranel rsync syncthing; do
    case "$peer" in
      dovranel) src="$T/dv_src" dst="$T/dv_dst" ;;
      syncthing) src="$T/st_src" dst="$T/st_dst" ;;
      rsync) src="$T/rs_src" dst="$T/rs_dst" ;;
    esac
    f="small-$REPEAT/d000/f000000.txt"
    printf 'change %s %s\n' "$i" "$peer" >"$T/stage/change"
    t0=$(now)
    cp "$T/stage/change" "$src/$f"
    if [ "$peer" = rsync ]; then
      rsync_run
    else
      # A change a peer misses is counted and the run goes on; the next change overwrites it.
      if ! dv_wait_for "cmp -s '$T/stage/change' '$dst/$f'" 120; then
        echo "   delay, $peer: the change did not arrive within 120 s" >&2
        MISSED[$peer]=$((${MISSED[$peer]:-0} + 1))
        continue
      fi
    fi
    t1=$(now)
    record delay "$peer" "$(echo "$t1 - $t0" | bc -l)"
  done
done

say "CPU of the idle daemons over $IDLE s"
sleep 2
declare -A IDLE_CPU
for peer in dovranel syncthing; do
  if [ "$peer" = dovranel ]; then pa=$DV_PID_a pb=$DV_PID_b; else pa=$ST_PID_a pb=$ST_PID_b; fi
  c0=$(($(cpu_ticks "$pa") + $(cpu_ticks "$pb")))
  sleep "$IDLE"
  c1=$(($(cpu_ticks "$pa") + $(cpu_ticks "$pb")))
  IDLE_CPU[$peer]=$(echo "scale=3; ($c1 - $c0) * 100 / $(getconf CLK_TCK) / $IDLE" | bc -l)
done

# ---- The table ------------------------------------------------------------------------------------------

# "median (min-max)" of the seconds in $1, and the median alone in $2's variable.
stats() {
  echo "$1" | tr ' ' '\n' | grep . | sort -g | awk '
    { v[NR] = $1 }
    END {
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.3f %.3f %.3f\n", m, v[1], v[NR]
    }'
}
cell() {  # $1 case, $2 peer: prints "median s (min–max)", and the changes it missed
  local s missed=${MISSED[$2]:-0}
  [ "$1" = delay ] || missed=0
  if [ -z "${TIMES["$1 $2"]:-}" ]; then
    printf 'none arrived'
  else
    s=$(stats "${TIMES["$1 $2"]}")
    set -- $s
    printf '%.2f s (%.2f–%.2f)' "$1" "$2" "$3"
  fi
  if [ "$missed" -gt 0 ]; then printf '; %s of %s did not arrive within 120 s' "$missed" "$CHANGES"; fi
}
median() { stats "${TIMES["$1 $2"]}" | cut -d' ' -f1; }
# dovranel's median over the best peer's (rsync or syncthing, of those with figures) in row $2
# of the figures in the array named $1 (TIMES or CPU).
ratio_in() {
  local -n figures=$1
  local best="" peer m
  for peer in rsync syncthing; do
    [ -n "${figures["$2 $peer"]:-}" ] || continue
    m=$(stats "${figures["$2 $peer"]}" | cut -d' ' -f1)
    if [ -z "$best" ] || [ "$(echo "$m < $best" | bc -l)" = 1 ]; then best=$m; fi
  done
  if [ -z "$best" ] || [ -z "${figures["$2 dovranel"]:-}" ] || [ "$(echo "$best == 0" | bc -l)" = 1 ]; then
    printf '–'
  else
    printf '%.2f' "$(echo "$(stats "${figures["$2 dovranel"]}" | cut -d' ' -f1) / $best" | bc -l)"
  fi
}
ratio() { ratio_in TIMES "$1"; }
# CPU seconds per 1,000 small files of peer $1: the median over the rounds of the small case.
per_thousand() {
  if [ -z "${CPU["small $1"]:-}" ]; then printf '–'; return; fi
  printf '%.2f s' "$(echo "$(stats "${CPU["small $1"]}" | cut -d' ' -f1) * 1000 / $SMALL" | bc -l)"
}
ratio_cp() { printf '%.2f' "$(echo "$(median "$1" dovranel) / $(median "$1" cp)" | bc -l)"; }
{
  echo "Machine: $(nproc) CPUs, $(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), $(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -n1); $(uname -sr); load average at the end $(cut -d' ' -f1-3 /proc/loadavg)."
  echo "Run: $(date -u +%Y-%m-%dT%H:%MZ), bench/compare.sh --big-mib $BIG_MIB --small $SMALL --many $MANY --changes $CHANGES --idle $IDLE --repeat $REPEAT --cases $CASES; $(rsync --version | head -n1 | cut -d' ' -f1-4), $(syncthing --version | cut -d' ' -f1-2)."
  echo
  echo "| case | dovranel | rsync over ssh | syncthing | cp -a | dovranel / best peer | dovranel / cp -a |"
  echo "|---|---|---|---|---|---|---|"
  ! runs big || echo "| one file of $BIG_MIB MiB | $(cell big dovranel) | $(cell big rsync) | $(cell big syncthing) | $(cell big cp) | $(ratio big) | $(ratio_cp big) |"
  ! runs small || echo "| $SMALL small files | $(cell small dovranel) | $(cell small rsync) | $(cell small syncthing) | $(cell small cp) | $(ratio small) | $(ratio_cp small) |"
  ! runs small || echo "| CPU seconds per 1,000 small files, both sides together (median of the $SMALL-file rounds) | $(per_thousand dovranel) | $(per_thousand rsync) | $(per_thousand syncthing) | | $(ratio_in CPU small) | |"
  ! runs many || echo "| $MANY files | $(cell many dovranel) | $(cell many rsync) | $(cell many syncthing) | $(cell many cp) | $(ratio many) | $(ratio_cp many) |"
  ! runs many || printf '| peak memory with %s files, source / destination | %.0f / %.0f MiB | %.0f / %.0f MiB | %.0f / %.0f MiB | | | |\n' \
    "$MANY" "$(echo "${MEM[0]} / 1024" | bc -l)" "$(echo "${MEM[1]} / 1024" | bc -l)" \
    "$(echo "${MEM[2]} / 1024" | bc -l)" "$(echo "${MEM[3]} / 1024" | bc -l)" \
    "$(echo "${MEM[4]} / 1024" | bc -l)" "$(echo "${MEM[5]} / 1024" | bc -l)"
  [ "$CHANGES" = 0 ] || echo "| delay of one changed small file, median of $CHANGES | $(cell delay dovranel) | $(cell delay rsync) | $(cell delay syncthing) | | $(ratio delay) | |"
  printf '| CPU of the idle daemons (both) over %s s | %.2f %% of a core | none runs | %.2f %% of a core | | | |\n' \
    "$IDLE" "${IDLE_CPU[dovranel]}" "${IDLE_CPU[syncthing]}"
  echo
  echo "Times are medians of $REPEAT runs with the spread (fastest–slowest) in brackets; the delay row is the median of $CHANGES changes. rsync's delay is one run over the whole tree, since nothing watches for changes."
} | tee "$OUT"
