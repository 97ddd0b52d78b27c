#!/usr/bin/env bash
# An offline tor for the integration tests: control port and SOCKS port on
# 127.0.0.1, a single unreachable directory authority, so it never joins the
# public network and stays at "Bootstrapped 0%" while both ports answer.
#
#   tor.sh start [--control-port N] [--socks-port M] [--password PASS]
#                [--auth password|cookie|both|none] [--control-socket]
#                [--odd-paths] [--geoip FILE] [--no-control-port]
#                [--control-socket-at PATH]
#   tor.sh stop STATE_DIR
#
# --auth chooses the control port's logins: a hashed password (the default),
# the authentication cookie (COOKIE and SAFECOOKIE), both, or none at all
# (acceptable here only because this tor is offline and on loopback).
# --control-socket adds a control socket beside the TCP control port, in a
# directory of mode 0700 as tor demands. --odd-paths puts the socket and the
# cookie file in a directory whose name holds a blank and a non-ASCII letter.
# --geoip gives tor a GeoIPFile of the caller's (a copy of FILE), so that
# addresses such as loopback ones get countries. --no-control-port leaves
# out the TCP control port (as Debian's system tor has none); it needs a
# control socket. --control-socket-at puts the control socket at PATH, such
# as Debian's /run/tor/control, instead of the state directory: only when
# nothing is at PATH yet (else the script exits with status 3 and a
# message, leaving PATH alone); a missing directory of PATH is made for
# tor and removed again by stop.
#
# start prints PID, PID_START (its start time in /proc/PID/stat),
# CONTROL_PORT, SOCKS_PORT, AUTH, PASSWORD (password logins only),
# COOKIE_FILE (cookie logins only), CONTROL_SOCKET (with --control-socket),
# LOG, STATE_DIR, NFT (on/off) and STARTUP_MS as KEY=VALUE lines. Ports and
# the password are picked when not given. With OWNER_PID set, tor is stopped
# once that process has gone.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

TOR_USER=debian-tor
TOR_TIMEOUT_MS=20000

# Lines without which tor would bootstrap from the built-in public
# authorities and fallback directories.
TOR_GUARD_LINES=(
  "UseDefaultFallbackDirs 0"
  "DirAuthority offline orport=1 no-v2 v3ident=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA 127.0.0.1:1 BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"
)

# A torrc value in double quotes; the paths the script makes hold no quote,
# backslash or line break, so nothing needs escaping.
torrc_quoted() { printf '"%s"' "$1"; }

write_torrc() {
  local dir=$1 control=$2 socks=$3 hashed=$4 cookie=$5 socket=$6 geoip=$7
  {
    echo "# Written by tests/peers/tor.sh: an offline tor on loopback."
    printf '%s\n' "${TOR_GUARD_LINES[@]}"
    echo "ClientOnly 1"
    echo "DataDirectory $dir/data"
    [ -z "$control" ] || echo "ControlPort 127.0.0.1:$control"
    [ -z "$hashed" ] || echo "HashedControlPassword $hashed"
    if [ -n "$cookie" ]; then
      echo "CookieAuthentication 1"
      echo "CookieAuthFile $(torrc_quoted "$cookie")"
    fi
    # RelaxDirModeCheck: a directory such as Debian's /run/tor (2755) is
    # not 0700.
    [ -z "$socket" ] || echo "ControlSocket unix:$(torrc_quoted "$socket") RelaxDirModeCheck"
    [ -z "$geoip" ] || echo "GeoIPFile $(torrc_quoted "$geoip")"
    echo "SocksPort 127.0.0.1:$socks"
    echo "SocksPolicy accept 127.0.0.0/8, reject *"
    echo "SocksTimeout 1"
    echo "SafeLogging 0"
    echo "Log notice stderr"
    echo "Log info file $dir/tor.log"
    echo "RunAsDaemon 0"
    echo "AvoidDiskWrites 1"
  } >"$dir/torrc"
}

# Refuses to start from a torrc that lost one of the guard lines. The lines
# are spelled out again here, so that an edit of TOR_GUARD_LINES cannot
# silently weaken the check too.
check_torrc() {
  local line
  for line in "UseDefaultFallbackDirs 0" \
    "DirAuthority offline orport=1 no-v2 v3ident=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA 127.0.0.1:1 BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"; do
    grep -qxF -- "$line" "$1" || {
      peers_log "error: refusing to start tor: '$line' is missing from $1"
      return 1
    }
  done
  if [ "$(grep -ciE '^[[:space:]]*(UseDefaultFallbackDirs|DirAuthority)[[:space:]]' "$1")" -ne 2 ]; then
    peers_log "error: refusing to start tor: $1 sets UseDefaultFallbackDirs or DirAuthority more than once"
    return 1
  fi
  if grep -qiE '^[[:space:]]*(FallbackDir|AlternateDirAuthority|Bridge|UseBridges)[[:space:]]' "$1"; then
    peers_log "error: refusing to start tor: $1 names another directory, a fallback directory or a bridge"
    return 1
  fi
}

# Waits up to MS milliseconds until FILE exists while the recorded process
# runs; tor writes its cookie and opens its control socket at start-up.
tor_wait_file() {
  local pid=$1 start=$2 ms=$3 file=$4 deadline
  deadline=$(($(peers_now_ms) + ms))
  while [ ! -e "$file" ]; do
    peers_alive "$pid" "$start" || return 1
    [ "$(peers_now_ms)" -lt "$deadline" ] || return 2
    sleep 0.02
  done
}

# --control-socket-at PATH: the control socket there, instead of in the state
# directory.
tor_socket_at() {
  [ -n "${1:-}" ] || peers_die "option --control-socket-at needs a value"
  socket_at=$1
  with_socket=1
}

tor_start() {
  local control="" socks="" password="" password_set=0 auth=password with_socket=0 odd=0 geoip_source="" socket_at=""
  peers_parse_options --control-port=control --socks-port=socks --password=password? --auth=auth \
    --control-socket:with_socket=1 --odd-paths:odd=1 --geoip=geoip_source --no-control-port:control=none \
    "--control-socket-at()tor_socket_at:1" -- "$@"
  case "$auth" in password | cookie | both | none) ;; *) peers_die "unknown --auth $auth" ;; esac
  case "$auth" in cookie | none)
    [ -z "$password" ] || peers_die "--password needs --auth password or both" ;;
  esac
  [ -z "$geoip_source" ] || [ -r "$geoip_source" ] || peers_die "cannot read the GeoIP file $geoip_source"
  [ -z "$control" ] || [ "$control" = none ] || peers_check_port "$control"
  [ "$control" != none ] || [ "$with_socket" -eq 1 ] || peers_die "--no-control-port needs a control socket"
  if [ -n "$socket_at" ]; then
    case "$socket_at" in /*) ;; *) peers_die "--control-socket-at needs an absolute path" ;; esac
    case "$socket_at" in *'"'* | *\\* | *$'\n'* | *' '*) peers_die "--control-socket-at: no quotes, backslashes or blanks" ;; esac
    if [ -e "$socket_at" ] || [ -L "$socket_at" ]; then
      peers_log "$socket_at is in use (another tor, or another test): not starting"
      exit 3
    fi
  fi
  [ -z "$socks" ] || peers_check_port "$socks"
  case "$password" in *'"'* | *\\* | *$'\n'* | *$'\r'*)
    peers_die "the password must not contain quotes, backslashes or line breaks" ;;
  esac
  command -v tor >/dev/null || peers_die "tor is not installed (apt-get install --no-install-recommends tor)"

  local t0
  t0=$(peers_now_ms)
  peers_lock
  peers_ensure_user "$TOR_USER"
  peers_ensure_safety_net
  peers_unlock

  local hashed=""
  case "$auth" in password | both)
    [ -n "$password" ] || password=$(peers_random_secret)
    hashed=$(tor --quiet --hash-password "$password" </dev/null | tail -n1)
    case "$hashed" in 16:*) ;; *) peers_die "tor --hash-password gave '$hashed'" ;; esac
    ;;
  esac

  local attempt dir c s pid start rc ctl cookie socket geoip waits socket_dir made_dir="" listen
  if [ -n "$socket_at" ]; then
    socket_dir=$(dirname "$socket_at")
    if [ ! -d "$socket_dir" ]; then
      install -d -o "$TOR_USER" -g "$(id -gn "$TOR_USER")" -m 700 "$socket_dir"
      made_dir=$socket_dir
    elif [ "$(stat -c %U "$socket_dir")" != "$TOR_USER" ]; then
      peers_log "$socket_dir does not belong to $TOR_USER: not starting"
      exit 3
    fi
  fi
  for attempt in 1 2 3; do
    c=${control:-$(peers_pick_port "$socks")}
    [ "$c" != none ] || c=""
    s=${socks:-$(peers_pick_port "$c")}
    [ "$c" != "$s" ] || peers_die "control port and SOCKS port are both $c"
    dir=$(peers_make_state_dir "$TOR_USER")
    install -d -o "$TOR_USER" -g "$(id -gn "$TOR_USER")" -m 700 "$dir/data"
    # tor refuses a control socket in a directory that others may enter.
    ctl="$dir/control"
    [ "$odd" -eq 0 ] || ctl="$dir/control dir ü"
    install -d -o "$TOR_USER" -g "$(id -gn "$TOR_USER")" -m 700 "$ctl"
    cookie="" socket="" geoip=""
    case "$auth" in cookie | both) cookie="$ctl/control.authcookie" ;; esac
    [ "$with_socket" -eq 0 ] || socket="$ctl/socket"
    [ -z "$socket_at" ] || socket=$socket_at
    [ -z "$made_dir" ] || echo "$made_dir" >"$dir/made_dir"
    if [ -n "$geoip_source" ]; then
      geoip="$dir/geoip"
      install -o "$TOR_USER" -m 600 "$geoip_source" "$geoip"
    fi
    write_torrc "$dir" "$c" "$s" "$hashed" "$cookie" "$socket" "$geoip"
    : >"$dir/defaults-torrc"
    chown "$TOR_USER:" "$dir/torrc" "$dir/defaults-torrc"
    check_torrc "$dir/torrc" || {
      rm -rf -- "$dir"
      exit 1
    }
    # An empty defaults file keeps /etc/tor/torrc-defaults, if any, out.
    peers_spawn "$dir" env -i PATH="$PATH" HOME="$dir" \
      setpriv --reuid="$TOR_USER" --regid="$(id -g "$TOR_USER")" --clear-groups --no-new-privs -- \
      tor --defaults-torrc "$dir/defaults-torrc" -f "$dir/torrc"
    read -r pid start <"$dir/pid"
    rc=0
    listen=("$s")
    [ -z "$c" ] || listen+=("$c")
    peers_wait_listen "$pid" "$start" "$TOR_TIMEOUT_MS" "${listen[@]}" || rc=$?
    # The cookie and the socket are there once tor has finished starting;
    # only a port lost meanwhile is worth another attempt.
    for waits in "$cookie" "$socket"; do
      if [ "$rc" -eq 0 ] && [ -n "$waits" ]; then
        tor_wait_file "$pid" "$start" "$TOR_TIMEOUT_MS" "$waits" || rc=2
      fi
    done
    [ "$rc" -eq 0 ] && break
    if [ "$rc" -eq 2 ] || [ -n "$control$socks" ] || [ "$attempt" -eq 3 ]; then
      peers_log "tor did not come up (listening on $c and $s); its output:"
      cat "$dir/daemon.out" >&2 || true
      tor_stop "$dir" >/dev/null
      exit 1
    fi
    peers_log "tor exited before listening (port taken meanwhile?), retrying with other ports"
    peers_stop_dir "$dir" >/dev/null
  done

  echo "PID=$pid"
  echo "PID_START=$start"
  [ -z "$c" ] || echo "CONTROL_PORT=$c"
  echo "SOCKS_PORT=$s"
  echo "AUTH=$auth"
  [ -z "$hashed" ] || echo "PASSWORD=$password"
  [ -z "$cookie" ] || echo "COOKIE_FILE=$cookie"
  [ -z "$socket" ] || echo "CONTROL_SOCKET=$socket"
  echo "LOG=$dir/tor.log"
  echo "STATE_DIR=$dir"
  echo "NFT=$PEERS_NFT"
  echo "STARTUP_MS=$(($(peers_now_ms) - t0))"
}

# Stops tor and removes the socket's directory that start made for it (tor
# has removed its socket by then).
tor_stop() {
  local made=""
  peers_check_state_dir "$1" && [ -s "$1/made_dir" ] && made=$(cat "$1/made_dir")
  peers_stop_dir "$1"
  [ -z "$made" ] || rmdir -- "$made" 2>/dev/null || true
}

peers_require_root "$@"
case "${1:-}" in
  start) shift; tor_start "$@" ;;
  stop) tor_stop "${2:-}" ;;
  *) peers_die "usage: tor.sh start [--control-port N] [--socks-port M] [--password PASS] [--auth password|cookie|both|none] [--control-socket] [--odd-paths] [--geoip FILE] [--no-control-port] [--control-socket-at PATH] | tor.sh stop STATE_DIR" ;;
esac
