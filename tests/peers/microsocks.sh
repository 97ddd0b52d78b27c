#!/usr/bin/env bash
# microsocks for the integration tests, on 127.0.0.1, outgoing connections
# bound to 127.0.0.1. SOCKS 5 CONNECT only.
#
#   microsocks.sh start [--auth] [--port N] [--user U] [--password P]
#       without --auth: method 00 only; with --auth: RFC 1929 with USER and
#       PASSWORD (picked when not given; microsocks holds them itself)
#   microsocks.sh stop STATE_DIR
#
# start prints PID, PID_START (its start time in /proc/PID/stat), PORT, LOG,
# STATE_DIR, NFT (on/off), STARTUP_MS, and with --auth also USER and PASSWORD,
# as KEY=VALUE lines. With OWNER_PID set, microsocks is stopped once that
# process has gone.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

MS_USER=exitwatch-msocks
MS_TIMEOUT_MS=10000

microsocks_start() {
  local auth=0 port="" user="" password="" password_set=0
  peers_parse_options --auth:auth=1 --port=port --user=user --password=password? -- "$@"
  [ -z "$port" ] || peers_check_port "$port"
  if [ "$auth" -eq 0 ] && [ -n "$user$password" ]; then peers_die "--user and --password need --auth"; fi
  if [ "$password_set" -eq 1 ] && [ -z "$password" ]; then peers_die "the password must not be empty"; fi
  command -v microsocks >/dev/null || peers_die "microsocks is not installed (apt-get install --no-install-recommends microsocks)"

  local t0
  t0=$(peers_now_ms)
  peers_lock
  peers_ensure_user "$MS_USER"
  peers_ensure_safety_net
  peers_unlock

  local creds=()
  if [ "$auth" -eq 1 ]; then
    user=${user:-exitwatch}
    [ -n "$password" ] || password=$(peers_random_secret)
    creds=(-u "$user" -P "$password")
  fi

  local attempt dir p pid start rc
  for attempt in 1 2 3; do
    p=${port:-$(peers_pick_port "")}
    dir=$(peers_make_state_dir "$MS_USER")
    peers_spawn "$dir" env -i PATH="$PATH" \
      setpriv --reuid="$MS_USER" --regid="$(id -g "$MS_USER")" --clear-groups --no-new-privs -- \
      microsocks -i 127.0.0.1 -p "$p" -b 127.0.0.1 "${creds[@]}"
    read -r pid start <"$dir/pid"
    rc=0
    peers_wait_listen "$pid" "$start" "$MS_TIMEOUT_MS" "$p" || rc=$?
    [ "$rc" -eq 0 ] && break
    if [ "$rc" -eq 2 ] || [ -n "$port" ] || [ "$attempt" -eq 3 ]; then
      peers_log "microsocks did not come up on port $p; its output:"
      cat "$dir/daemon.out" >&2 || true
      peers_stop_dir "$dir" >/dev/null
      exit 1
    fi
    peers_log "microsocks exited before listening (port taken meanwhile?), retrying with another port"
    peers_stop_dir "$dir" >/dev/null
  done

  echo "PID=$pid"
  echo "PID_START=$start"
  echo "PORT=$p"
  if [ "$auth" -eq 1 ]; then
    echo "USER=$user"
    echo "PASSWORD=$password"
  fi
  echo "LOG=$dir/daemon.out"
  echo "STATE_DIR=$dir"
  echo "NFT=$PEERS_NFT"
  echo "STARTUP_MS=$(($(peers_now_ms) - t0))"
}

peers_require_root "$@"
case "${1:-}" in
  start) shift; microsocks_start "$@" ;;
  stop) peers_stop_dir "${2:-}" ;;
  *) peers_die "usage: microsocks.sh start [--auth] [--port N] [--user U] [--password P] | microsocks.sh stop STATE_DIR" ;;
esac
