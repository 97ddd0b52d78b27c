#!/usr/bin/env bash
# Dante (danted) for the integration tests, on 127.0.0.1 and ::1, relaying
# only to 127.0.0.0/8 and ::1; CONNECT, BIND and UDP ASSOCIATE allowed. One
# instance per mode keeps the authentication of each port unambiguous:
#
#   dante.sh start socks4+5-noauth [--port N]
#       SOCKS 4 and SOCKS 5 method 00 on one port
#   dante.sh start socks5-userpass [--port N] [--user U] [--password P]
#       SOCKS 5 method 02 (RFC 1929) against the system password database;
#       the user is created when missing and gets the password
#   dante.sh stop STATE_DIR
#
# start prints PID, PID_START (its start time in /proc/PID/stat), PORT, MODE,
# LOG, STATE_DIR, NFT (on/off), STARTUP_MS, and for socks5-userpass also USER
# and PASSWORD, as KEY=VALUE lines. With OWNER_PID set, danted is stopped once
# that process has gone.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DANTE_USER=exitwatch-dante
DANTE_DEFAULT_CLIENT=exitwatch-socks
DANTE_TIMEOUT_MS=10000
# Where the generated password of the default test user is kept, so that runs
# at the same time agree on it instead of overwriting each other's.
DANTE_SECRET_FILE=/var/lib/exitwatch-peers/socks-user.password

write_conf() {
  local dir=$1 port=$2 method=$3
  cat >"$dir/danted.conf" <<EOF
# Written by tests/peers/dante.sh: relays between loopback addresses only.
logoutput: $dir/danted.log
internal: 127.0.0.1 port = $port
internal: ::1 port = $port
external: 127.0.0.1
external: ::1
external.rotation: same-same
clientmethod: none
socksmethod: $method
user.privileged: $DANTE_USER
user.unprivileged: $DANTE_USER
user.libwrap: $DANTE_USER
timeout.negotiate: 10
timeout.io: 0

client pass { from: 127.0.0.0/8 to: 0/0 log: error }
client pass { from: ::1/128 to: 0/0 log: error }
client block { from: 0/0 to: 0/0 log: connect error }

socks pass {
  from: 127.0.0.0/8 to: 127.0.0.0/8
  command: connect bind udpassociate bindreply udpreply
  log: error connect
}
socks pass {
  from: ::1/128 to: ::1/128
  command: connect bind udpassociate bindreply udpreply
  log: error connect
}
socks block { from: 0/0 to: 0/0 log: connect error }
EOF
}

# Gives the test user its password (creating the user when missing). Dante
# checks RFC 1929 credentials against the shadow database.
ensure_client_user() {
  local user=$1 password=$2
  peers_ensure_user "$user"
  echo "$user:$password" | chpasswd || peers_die "chpasswd failed for $user"
}

default_password() {
  if [ ! -s "$DANTE_SECRET_FILE" ]; then
    install -d -m 700 "$(dirname "$DANTE_SECRET_FILE")"
    (umask 077 && peers_random_secret >"$DANTE_SECRET_FILE")
  fi
  cat "$DANTE_SECRET_FILE"
}

dante_start() {
  local mode=${1:-} port="" user="" password="" password_set=0
  [ $# -gt 0 ] && shift
  case "$mode" in
    socks4+5-noauth | socks5-userpass) ;;
    *) peers_die "mode must be socks4+5-noauth or socks5-userpass, not '$mode'" ;;
  esac
  peers_parse_options --port=port --user=user --password=password? -- "$@"
  [ -z "$port" ] || peers_check_port "$port"
  if [ "$mode" = socks4+5-noauth ] && [ -n "$user$password" ]; then
    peers_die "socks4+5-noauth takes no --user or --password"
  fi
  case "$user$password" in *:* | *$'\n'*) peers_die "user and password must not contain ':' or line breaks" ;; esac
  if [ "$password_set" -eq 1 ] && [ -z "$password" ]; then peers_die "the password must not be empty"; fi
  command -v danted >/dev/null || peers_die "danted is not installed (apt-get install --no-install-recommends dante-server)"

  local t0 method=none groups=""
  t0=$(peers_now_ms)
  peers_lock
  peers_ensure_user "$DANTE_USER"
  if [ "$mode" = socks5-userpass ]; then
    method=username
    user=${user:-$DANTE_DEFAULT_CLIENT}
    [ -n "$password" ] || password=$(default_password)
    ensure_client_user "$user" "$password"
    # Only the password check needs the shadow file: the group is given to
    # this process alone instead of to the user.
    groups=",shadow"
  fi
  peers_ensure_safety_net
  peers_unlock

  local attempt dir p pid start rc
  for attempt in 1 2 3; do
    p=${port:-$(peers_pick_port "")}
    dir=$(peers_make_state_dir "$DANTE_USER")
    write_conf "$dir" "$p" "$method"
    chown "$DANTE_USER:" "$dir/danted.conf"
    peers_spawn "$dir" env -i PATH="$PATH" HOME="$dir" \
      setpriv --reuid="$DANTE_USER" --regid="$(id -g "$DANTE_USER")" \
      --groups="$(id -g "$DANTE_USER")$groups" --no-new-privs -- \
      danted -f "$dir/danted.conf"
    read -r pid start <"$dir/pid"
    rc=0
    peers_wait_listen "$pid" "$start" "$DANTE_TIMEOUT_MS" "$p" || rc=$?
    [ "$rc" -eq 0 ] && break
    if [ "$rc" -eq 2 ] || [ -n "$port" ] || [ "$attempt" -eq 3 ]; then
      peers_log "danted did not come up on port $p; its output and log:"
      cat "$dir/daemon.out" "$dir/danted.log" >&2 2>/dev/null || true
      peers_stop_dir "$dir" >/dev/null
      exit 1
    fi
    peers_log "danted exited before listening (port taken meanwhile?), retrying with another port"
    peers_stop_dir "$dir" >/dev/null
  done

  echo "PID=$pid"
  echo "PID_START=$start"
  echo "PORT=$p"
  echo "MODE=$mode"
  if [ "$mode" = socks5-userpass ]; then
    echo "USER=$user"
    echo "PASSWORD=$password"
  fi
  echo "LOG=$dir/danted.log"
  echo "STATE_DIR=$dir"
  echo "NFT=$PEERS_NFT"
  echo "STARTUP_MS=$(($(peers_now_ms) - t0))"
}

peers_require_root "$@"
case "${1:-}" in
  start) shift; dante_start "$@" ;;
  stop) peers_stop_dir "${2:-}" ;;
  *) peers_die "usage: dante.sh start socks4+5-noauth|socks5-userpass [--port N] [--user U] [--password P] | dante.sh stop STATE_DIR" ;;
esac
