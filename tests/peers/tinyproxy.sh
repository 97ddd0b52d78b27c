#!/usr/bin/env bash
# tinyproxy as an HTTP proxy for the client tests, on 127.0.0.1, forwarding
# (absolute request targets and CONNECT tunnels) to loopback hosts only:
# a filter list denies every other host before a connection is tried, and
# outgoing connections are bound to 127.0.0.1.
#
#   tinyproxy.sh start [--auth] [--port N] [--user U] [--password P]
#       without --auth: open to clients on 127.0.0.1; with --auth: Basic
#       authentication with USER and PASSWORD (picked when not given)
#   tinyproxy.sh stop STATE_DIR
#
# start prints PID, PID_START (its start time in /proc/PID/stat), PORT, LOG,
# STATE_DIR, NFT (on/off), STARTUP_MS, and with --auth also USER and PASSWORD,
# as KEY=VALUE lines. With OWNER_PID set, tinyproxy is stopped once that
# process has gone.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

TP_USER=exitwatch-tinyproxy
TP_TIMEOUT_MS=10000

write_conf() {
  local dir=$1 port=$2 user=$3 password=$4
  cat >"$dir/filter" <<'EOF'
^127\.[0-9]+\.[0-9]+\.[0-9]+$
^localhost$
EOF
  {
    echo "# Written by tests/peers/tinyproxy.sh: forwards to loopback hosts only."
    echo "Port $port"
    echo "Listen 127.0.0.1"
    echo "Bind 127.0.0.1"
    echo "Timeout 60"
    echo "MaxClients 64"
    echo "Allow 127.0.0.1"
    echo "LogFile \"$dir/tinyproxy.log\""
    echo "LogLevel Info"
    echo "PidFile \"$dir/tinyproxy.pid\""
    echo "Filter \"$dir/filter\""
    echo "FilterType ere"
    echo "FilterDefaultDeny Yes"
    [ -z "$user" ] || echo "BasicAuth $user $password"
  } >"$dir/tinyproxy.conf"
}

tinyproxy_start() {
  local auth=0 port="" user="" password="" password_set=0
  peers_parse_options --auth:auth=1 --port=port --user=user --password=password? -- "$@"
  [ -z "$port" ] || peers_check_port "$port"
  if [ "$auth" -eq 0 ] && [ -n "$user$password" ]; then peers_die "--user and --password need --auth"; fi
  if [ "$password_set" -eq 1 ] && [ -z "$password" ]; then peers_die "the password must not be empty"; fi
  # The configuration separates its words by blanks; Basic credentials
  # cannot hold a colon in the user name.
  case "$user$password" in *[[:space:]\"]* | *$'\n'*) peers_die "user and password must not contain blanks or quotes" ;; esac
  case "$user" in *:*) peers_die "the user must not contain ':'" ;; esac
  command -v tinyproxy >/dev/null || peers_die "tinyproxy is not installed (apt-get install --no-install-recommends tinyproxy)"

  local t0
  t0=$(peers_now_ms)
  peers_lock
  peers_ensure_user "$TP_USER"
  peers_ensure_safety_net
  peers_unlock

  if [ "$auth" -eq 1 ]; then
    user=${user:-exitwatch}
    [ -n "$password" ] || password=$(peers_random_secret)
  fi

  local attempt dir p pid start rc
  for attempt in 1 2 3; do
    p=${port:-$(peers_pick_port "")}
    dir=$(peers_make_state_dir "$TP_USER")
    write_conf "$dir" "$p" "$user" "$password"
    chown "$TP_USER:" "$dir/tinyproxy.conf" "$dir/filter"
    chmod 600 "$dir/tinyproxy.conf"
    peers_spawn "$dir" env -i PATH="$PATH" HOME="$dir" \
      setpriv --reuid="$TP_USER" --regid="$(id -g "$TP_USER")" --clear-groups --no-new-privs -- \
      tinyproxy -d -c "$dir/tinyproxy.conf"
    read -r pid start <"$dir/pid"
    rc=0
    peers_wait_listen "$pid" "$start" "$TP_TIMEOUT_MS" "$p" || rc=$?
    [ "$rc" -eq 0 ] && break
    if [ "$rc" -eq 2 ] || [ -n "$port" ] || [ "$attempt" -eq 3 ]; then
      peers_log "tinyproxy did not come up on port $p; its output and log:"
      cat "$dir/daemon.out" "$dir/tinyproxy.log" >&2 2>/dev/null || true
      peers_stop_dir "$dir" >/dev/null
      exit 1
    fi
    peers_log "tinyproxy exited before listening (port taken meanwhile?), retrying with another port"
    peers_stop_dir "$dir" >/dev/null
  done

  echo "PID=$pid"
  echo "PID_START=$start"
  echo "PORT=$p"
  if [ "$auth" -eq 1 ]; then
    echo "USER=$user"
    echo "PASSWORD=$password"
  fi
  echo "LOG=$dir/tinyproxy.log"
  echo "STATE_DIR=$dir"
  echo "NFT=$PEERS_NFT"
  echo "STARTUP_MS=$(($(peers_now_ms) - t0))"
}

peers_require_root "$@"
case "${1:-}" in
  start) shift; tinyproxy_start "$@" ;;
  stop) peers_stop_dir "${2:-}" ;;
  *) peers_die "usage: tinyproxy.sh start [--auth] [--port N] [--user U] [--password P] | tinyproxy.sh stop STATE_DIR" ;;
esac
