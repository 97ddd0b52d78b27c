# shellcheck shell=bash
# Shared by the peer scripts (tor.sh, dante.sh, microsocks.sh, httpbin.sh,
# nginx.sh, tinyproxy.sh, nft.sh), which source it; it also runs as each
# daemon's keeper (see peers_spawn). Each daemon runs as its own unprivileged
# user, listens on loopback only, lives in a temporary state directory, and
# is stopped by the PID that was recorded for it (checked against the process
# start time), never by name.
#
# A start prints KEY=VALUE lines on stdout; everything else goes to stderr.
# Every wait for something to happen is bounded.
# shellcheck disable=SC2034 # PEERS_NFT is read by the scripts that source this

set -euo pipefail
umask 022
export LC_ALL=C
PATH=/usr/sbin:/usr/bin:/sbin:/bin

PEERS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PEERS_NAME=$(basename "$0" .sh)
PEERS_NFT_TABLE=exitwatch_peers
# The exit relays of the private Tor network (tornet.sh), USER=ADDRESS: each
# runs as its own user, and nft.sh rewrites the source of that user's packets
# to the exit's own loopback address, so that a local service sees which exit
# carried a stream.
PEERS_EXITS="exitwatch-exit1=127.0.0.11 exitwatch-exit2=127.0.0.12 exitwatch-exit3=127.0.0.13 exitwatch-exit4=127.0.0.14"
# The users whose packets the nftables safety net confines to loopback.
PEERS_DAEMON_USERS="debian-tor exitwatch-dante exitwatch-msocks exitwatch-geo exitwatch-httpbin exitwatch-nginx exitwatch-tinyproxy exitwatch-exit1 exitwatch-exit2 exitwatch-exit3 exitwatch-exit4"
PEERS_MARKER=.exitwatch-peer
# on/off: whether the nftables safety net is in place, for the scripts' output.
PEERS_NFT=off

peers_log() { echo "$PEERS_NAME: $*" >&2; }
peers_die() {
  peers_log "error: $*"
  exit 1
}

# Users, nftables and /proc of other users' processes need root; a developer
# with password-less sudo gets the same behaviour.
peers_require_root() {
  [ "$(id -u)" -eq 0 ] && return 0
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    exec sudo -n -- env OWNER_PID="${OWNER_PID:-}" bash "$0" "$@"
  fi
  peers_die "must run as root (or with password-less sudo)"
}

# Serialises the machine-wide steps (users, passwords, nftables) between
# scripts that run at the same time.
peers_lock() {
  local dir=/run/lock
  [ -d "$dir" ] && [ -w "$dir" ] || dir=/tmp
  exec {PEERS_LOCK_FD}>"$dir/exitwatch-peers.lock"
  flock -w 30 "$PEERS_LOCK_FD" || peers_die "could not take $dir/exitwatch-peers.lock within 30 s"
}
peers_unlock() { exec {PEERS_LOCK_FD}>&-; }

peers_now_ms() { echo $(($(date +%s%N) / 1000000)); }

# ---- processes -------------------------------------------------------------

# Prints "STATE STARTTIME" of a process from /proc/PID/stat. The command name
# may contain spaces and parentheses, so the fields are read after the last ')'.
peers_proc_stat() {
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  s=${s##*) }
  # shellcheck disable=SC2086
  set -- $s
  echo "$1 ${20}"
}

# True while PID is the very process that started at START and has not exited;
# a zombie has exited already.
peers_alive() {
  local st
  st=$(peers_proc_stat "$1") || return 1
  case "${st%% *}" in Z | X | x) return 1 ;; esac
  [ "${st#* }" = "$2" ]
}

peers_start_time() {
  local st
  st=$(peers_proc_stat "$1") || return 1
  echo "${st#* }"
}

# Waits up to MS milliseconds for the recorded process to be gone.
peers_wait_gone() {
  local pid=$1 start=$2 ms=$3 deadline
  deadline=$(($(peers_now_ms) + ms))
  while peers_alive "$pid" "$start"; do
    [ "$(peers_now_ms)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# Ends a recorded daemon: SIGTERM to its process group (daemons that fork
# keep their helpers there), SIGKILL after a bounded wait. Signals are sent
# only while the leader is verifiably the recorded process.
peers_end_process() {
  local pid=$1 start=$2
  peers_alive "$pid" "$start" || return 0
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  peers_wait_gone "$pid" "$start" 5000 && return 0
  peers_alive "$pid" "$start" || return 0
  peers_log "PID $pid ignored SIGTERM for 5 s, sending SIGKILL"
  kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  peers_wait_gone "$pid" "$start" 5000 || peers_die "PID $pid survived SIGKILL"
}

# ---- ports -----------------------------------------------------------------

peers_port_in_use() {
  [ -n "$(ss -Htan "( sport = :$1 )" 2>/dev/null)" ] && return 0
  [ -n "$(ss -Huan "( sport = :$1 )" 2>/dev/null)" ]
}

# Picks a TCP port that nothing on the machine uses, outside the kernel's
# ephemeral range so that outgoing connections do not take it meanwhile. The
# daemon may still lose a race for it: starts retry with new ports then.
# Ports given as arguments are never picked.
peers_pick_port() {
  local lo hi p i
  read -r lo hi </proc/sys/net/ipv4/ip_local_port_range || { lo=32768 hi=60999; }
  for ((i = 0; i < 500; i++)); do
    p=$((10000 + (RANDOM * 32768 + RANDOM) % 55000))
    [ "$p" -ge "$lo" ] && [ "$p" -le "$hi" ] && continue
    case " $* " in *" $p "*) continue ;; esac
    peers_port_in_use "$p" && continue
    echo "$p"
    return 0
  done
  peers_die "found no free TCP port"
}

peers_check_port() {
  case "$1" in
    '' | *[!0-9]*) peers_die "not a port number: '$1'" ;;
  esac
  if [ "$1" -lt 1 ] || [ "$1" -gt 65535 ]; then peers_die "port out of range: $1"; fi
}

# The options of a start command, read by a table so that every script
# refuses alike what it does not know: peers_parse_options SPEC... -- "$@".
# A SPEC is one of
#   --opt=var       takes a value, which must not be empty
#   --opt=var?      takes a value that may be empty, and sets var_set=1 (the
#                   script decides what an empty one means)
#   --opt:var=text  a switch: sets var to text
#   --opt()func:N   hands the next N words to func
# The variables are the caller's locals (bash scopes them dynamically), so the
# names here carry a prefix that no caller uses.
peers_parse_options() {
  local -a _po_specs=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    _po_specs+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  local _po_spec _po_rest _po_var _po_func _po_count
  while [ $# -gt 0 ]; do
    _po_rest=""
    for _po_spec in "${_po_specs[@]}"; do
      if [ "${_po_spec%%[=:(]*}" = "$1" ]; then
        _po_rest=${_po_spec#"$1"}
        break
      fi
    done
    case "$_po_rest" in
      =*\?)
        _po_var=${_po_rest#=}
        _po_var=${_po_var%\?}
        [ $# -ge 2 ] || peers_die "option $1 needs a value"
        printf -v "$_po_var" '%s' "$2"
        printf -v "${_po_var}_set" 1
        shift 2
        ;;
      =*)
        [ -n "${2:-}" ] || peers_die "option $1 needs a value"
        printf -v "${_po_rest#=}" '%s' "$2"
        shift 2
        ;;
      :*=*)
        _po_rest=${_po_rest#:}
        printf -v "${_po_rest%%=*}" '%s' "${_po_rest#*=}"
        shift
        ;;
      \(\)*:*)
        _po_func=${_po_rest#"()"}
        _po_count=${_po_func##*:}
        _po_func=${_po_func%:*}
        [ $# -gt "$_po_count" ] || peers_die "option $1 needs $_po_count values"
        "$_po_func" "${@:2:$_po_count}"
        shift $((_po_count + 1))
        ;;
      *) peers_die "unknown option $1" ;;
    esac
  done
}

# True when PID itself holds a listening TCP socket on PORT.
peers_listens() {
  ss -Htlnp "( sport = :$2 )" 2>/dev/null | grep -q "pid=$1,"
}

# Waits up to MS milliseconds until the recorded process listens on every
# given port. Fails at once when the process exits (a port taken meanwhile
# makes the daemon exit).
peers_wait_listen() {
  local pid=$1 start=$2 ms=$3 deadline p ok
  shift 3
  deadline=$(($(peers_now_ms) + ms))
  while :; do
    peers_alive "$pid" "$start" || return 1
    ok=1
    for p in "$@"; do
      peers_listens "$pid" "$p" || {
        ok=0
        break
      }
    done
    [ "$ok" -eq 1 ] && return 0
    [ "$(peers_now_ms)" -lt "$deadline" ] || return 2
    sleep 0.02
  done
}

# ---- users -----------------------------------------------------------------

# Creates a system user without a home and login shell unless it exists.
peers_ensure_user() {
  local user=$1
  getent passwd "$user" >/dev/null && return 0
  useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin "$user" >&2 || getent passwd "$user" >/dev/null ||
    peers_die "could not create user $user"
}

peers_random_secret() {
  local s
  s=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n') || peers_die "cannot read /dev/urandom"
  echo "$s"
}

# ---- the nftables safety net -----------------------------------------------

# Installs (or refreshes) an inet table that rejects and counts every packet of
# the daemon users to a destination outside 127.0.0.0/8 and ::1; TCP gets a
# reset, so that a daemon fails at once instead of retrying its SYN. The counter
# survives refreshes, so a test can check it stays 0 across runs. Without
# nftables the torrc/danted settings remain the guard: say so and go on.
peers_ensure_safety_net() {
  local uids="" u id t=$PEERS_NFT_TABLE
  if ! command -v nft >/dev/null 2>&1; then
    peers_log "warning: nft not installed; running without the nftables safety net"
    PEERS_NFT=off
    return 0
  fi
  for u in $PEERS_DAEMON_USERS; do
    id=$(id -u "$u" 2>/dev/null) || continue
    uids="${uids:+$uids, }$id"
  done
  [ -n "$uids" ] || peers_die "none of the daemon users exists: $PEERS_DAEMON_USERS"
  local err
  if ! err=$(nft -f - 2>&1 <<EOF
add table inet $t
add counter inet $t blocked
add chain inet $t output { type filter hook output priority filter; policy accept; }
flush chain inet $t output
add rule inet $t output meta skuid { $uids } ip daddr != 127.0.0.0/8 meta l4proto tcp counter name blocked reject with tcp reset
add rule inet $t output meta skuid { $uids } ip daddr != 127.0.0.0/8 counter name blocked reject
add rule inet $t output meta skuid { $uids } ip6 daddr != ::1 meta l4proto tcp counter name blocked reject with tcp reset
add rule inet $t output meta skuid { $uids } ip6 daddr != ::1 counter name blocked reject
EOF
  ); then
    peers_log "warning: nftables cannot be used here ($err); running without the safety net"
    PEERS_NFT=off
    return 0
  fi
  PEERS_NFT=on
}

# Prints the number of packets the safety net rejected so far.
peers_blocked_count() {
  local out
  out=$(nft list counter inet "$PEERS_NFT_TABLE" blocked 2>/dev/null) || return 1
  out=$(echo "$out" | sed -n 's/.*packets \([0-9][0-9]*\).*/\1/p' | head -n1)
  [ -n "$out" ] || return 1
  echo "$out"
}

# ---- state directories and the keeper --------------------------------------

# Makes a fresh state directory owned by USER (mode 700); root keeps access.
# Always under /tmp: a TMPDIR of the caller may not be reachable for USER.
peers_make_state_dir() {
  local user=$1 dir
  dir=$(mktemp -d "/tmp/exitwatch-$PEERS_NAME.XXXXXX") || peers_die "mktemp failed"
  echo "$PEERS_NAME" >"$dir/$PEERS_MARKER"
  chown "$user:" "$dir"
  chmod 700 "$dir"
  echo "$dir"
}

peers_check_state_dir() {
  [ -n "${1:-}" ] || peers_die "usage: $PEERS_NAME.sh stop STATE_DIR"
  [ -d "$1" ] || return 1
  [ -f "$1/$PEERS_MARKER" ] || peers_die "$1 is not a state directory of these scripts"
  [ "$(cat "$1/$PEERS_MARKER")" = "$PEERS_NAME" ] || peers_die "$1 belongs to $(cat "$1/$PEERS_MARKER").sh, not $PEERS_NAME.sh"
}

# Starts COMMAND... through a keeper process and records the daemon's PID and
# start time in DIR/pid. The keeper is the daemon's parent, so it reaps it (no
# zombie lingers); with OWNER_PID set, it also stops the daemon once that
# process has gone, so a crashed test leaves nothing running.
peers_spawn() {
  local dir=$1 owner="${OWNER_PID:-}" owner_start="" i
  shift
  if [ -n "$owner" ]; then
    owner_start=$(peers_start_time "$owner") || owner=""
  fi
  rm -f "$dir/pid"
  setsid bash "$PEERS_DIR/lib.sh" __keep "$dir" "$owner" "$owner_start" "$@" \
    </dev/null >>"$dir/daemon.out" 2>&1 &
  for ((i = 0; i < 250; i++)); do
    [ -s "$dir/pid" ] && return 0
    sleep 0.02
  done
  peers_die "the keeper did not record the daemon within 5 s"
}

peers_keep() {
  local dir=$1 owner=$2 owner_start=$3 pid start tick
  shift 3
  # The child that runs setsid is no group leader, so setsid does not fork:
  # the daemon keeps the PID that $! reports and leads its own process group.
  setsid "$@" &
  pid=$!
  start=$(peers_start_time "$pid") || start=0
  echo "$pid $start" >"$dir/pid.tmp"
  mv "$dir/pid.tmp" "$dir/pid"
  # A FIFO that nobody writes gives a sleep without a process per tick.
  tick="$dir/.tick"
  mkfifo "$tick"
  exec {fd}<>"$tick"
  while peers_alive "$pid" "$start"; do
    if [ -n "$owner" ] && ! peers_alive "$owner" "$owner_start"; then
      echo "owner $owner has gone: stopping the daemon" >&2
      peers_end_process "$pid" "$start"
      rm -rf -- "$dir"
      exit 0
    fi
    read -r -t 0.25 -u "$fd" _ || true
  done
  wait "$pid" 2>/dev/null || true
}

# Stops the daemon of DIR and removes DIR. Stopping what is already gone is
# fine, so stop is idempotent.
peers_stop_dir() {
  local dir=$1 pid start
  peers_check_state_dir "$dir" || {
    echo "STOPPED=1"
    return 0
  }
  if [ -s "$dir/pid" ] && read -r pid start <"$dir/pid"; then
    peers_end_process "$pid" "$start"
  fi
  rm -rf -- "$dir"
  echo "STOPPED=1"
}

# Entry point of the keeper when lib.sh runs as a program.
if [ "${BASH_SOURCE[0]}" = "$0" ] && [ "${1:-}" = "__keep" ]; then
  shift
  peers_keep "$@"
fi
