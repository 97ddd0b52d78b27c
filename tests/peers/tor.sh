#!/usr/bin/env bash
# An offline tor for the integration tests: control port and SOCKS port on
# 127.0.0.1, a single unreachable directory authority, so it never joins the
# public network and stays at "Bootstrapped 0%" while both ports answer.
#
#   tor.sh start [--control-port N] [--socks-port M] [--password PASS]
#                [--auth password|cookie|both|none] [--control-socket]
#                [--odd-paths] [--geoip FILE]
#   tor.sh stop STATE_DIR
#
# --auth chooses the control port's logins: a hashed password (the default),
# the authentication cookie (COOKIE and SAFECOOKIE), both, or none at all
# (acceptable here only because this tor is offline and on loopback).
# --control-socket adds a control socket beside the TCP control port, in a
# directory of mode 0700 as tor demands. --odd-paths puts the socket and the
# cookie file in a directory whose name holds a blank and a non-ASCII letter.
# --geoip gives tor a GeoIPFile of the caller's (a copy of FILE), so that
# addresses such as loopback ones get countries.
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
    echo "ControlPort 127.0.0.1:$control"
    [ -z "$hashed" ] || echo "HashedControlPassword $hashed"
    if [ -n "$cookie" ]; then
      echo "CookieAuthentication 1"
      echo "CookieAuthFile $(torrc_quoted "$cookie")"
    fi
    [ -z "$socket" ] || echo "ControlSocket unix:$(torrc_quoted "$socket")"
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

tor_start() {
  local control="" socks="" password="" auth=password with_socket=0 odd=0 geoip_source=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --control-port) control=${2:?}; shift 2 ;;
      --socks-port) socks=${2:?}; shift 2 ;;
      --password) password=${2?}; shift 2 ;;
      --auth) auth=${2:?}; shift 2 ;;
      --control-socket) with_socket=1; shift ;;
      --odd-paths) odd=1; shift ;;
      --geoip) geoip_source=${2:?}; shift 2 ;;
      *) peers_die "unknown option $1" ;;
    esac
  done
  case "$auth" in password | cookie | both | none) ;; *) peers_die "unknown --auth $auth" ;; esac
  case "$auth" in cookie | none)
    [ -z "$password" ] || peers_die "--password needs --auth password or both" ;;
  esac
  [ -z "$geoip_source" ] || [ -r "$geoip_source" ] || peers_die "cannot read the GeoIP file $geoip_source"
  [ -z "$control" ] || peers_check_port "$control"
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

  local attempt dir c s pid start rc ctl cookie socket geoip waits
  for attempt in 1 2 3; do
    c=${control:-$(peers_pick_port "$socks")}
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
    peers_wait_listen "$pid" "$start" "$TOR_TIMEOUT_MS" "$c" "$s" || rc=$?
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
      peers_stop_dir "$dir" >/dev/null
      exit 1
    fi
    peers_log "tor exited before listening (port taken meanwhile?), retrying with other ports"
    peers_stop_dir "$dir" >/dev/null
  done

  echo "PID=$pid"
  echo "PID_START=$start"
  echo "CONTROL_PORT=$c"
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

peers_require_root "$@"
case "${1:-}" in
  start) shift; tor_start "$@" ;;
  stop) peers_stop_dir "${2:-}" ;;
  *) peers_die "usage: tor.sh start [--control-port N] [--socks-port M] [--password PASS] [--auth password|cookie|both|none] [--control-socket] [--odd-paths] [--geoip FILE] | tor.sh stop STATE_DIR" ;;
esac
