#!/usr/bin/env bash
# The stand-in IP-geolocation service (geoservice.py, Python's standard
# library only) for the integration tests, on 127.0.0.1 (or another address
# of 127.0.0.0/8). It answers
# GET /?token=<14 lowercase hex digits> by token; the table of tokens and
# their behaviours (city and country, missing or odd members, non-ASCII
# names, HTML, 404, 500, empty body, top-level array, stall, close
# mid-body, no charset, city by source address) is at the top of
# geoservice.py.
#
#   geoservice.sh start [--address A] [--port N] [--map-file FILE]
#                       [--map "ADDRESS CITY... COUNTRY"]... [--stall-seconds S]
#       --address: where to listen (127.0.0.1); a port below 1024, such as the
#       program's fixed service port 80, is bound with the one capability
#       that allows it (the service user gets nothing else)
#       --map-file and --map: the cities of the by-source token per source
#       address (127.0.0.N not listed: "Exitville-N", country "ZZ");
#       --stall-seconds: how long the stall token keeps silent (600)
#   geoservice.sh stop STATE_DIR
#
# start prints PID, PID_START (its start time in /proc/PID/stat), ADDRESS, PORT, LOG
# (one line per request: source address, source port, behaviour, request
# line), HEADER_LOG (one line per request: source address, source port, the
# header fields), STATE_DIR, NFT (on/off) and STARTUP_MS as KEY=VALUE lines. With
# OWNER_PID set, the service is stopped once that process has gone.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

GEO_USER=exitwatch-geo
GEO_TIMEOUT_MS=10000

# --map TOKEN=...: one more answer for the stand-in, handed on as it came.
geoservice_add_map() {
  [ -n "${1:-}" ] || peers_die "option --map needs a value"
  maps+=(--map "$1")
}

geoservice_start() {
  local address=127.0.0.1 port="" map_file="" stall="" maps=() caps=()
  peers_parse_options --address=address --port=port --map-file=map_file "--map()geoservice_add_map:1" \
    --stall-seconds=stall -- "$@"
  [[ $address =~ ^127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]] || peers_die "--address must be an IPv4 address of 127.0.0.0/8, not '$address'"
  [ -z "$port" ] || peers_check_port "$port"
  if [ -n "$port" ] && [ "$port" -lt 1024 ]; then
    caps=(--inh-caps +net_bind_service --ambient-caps +net_bind_service)
  fi
  case "$stall" in *[!0-9]*) peers_die "--stall-seconds takes whole seconds, not '$stall'" ;; esac
  if [ -n "$map_file" ] && { [ ! -f "$map_file" ] || [ ! -r "$map_file" ]; }; then
    peers_die "--map-file $map_file is not a readable file"
  fi
  command -v python3 >/dev/null || peers_die "python3 is not installed (apt-get install --no-install-recommends python3)"

  local t0
  t0=$(peers_now_ms)
  peers_lock
  peers_ensure_user "$GEO_USER"
  peers_ensure_safety_net
  peers_unlock

  local attempt dir p pid start rc args
  for attempt in 1 2 3; do
    p=${port:-$(peers_pick_port "")}
    dir=$(peers_make_state_dir "$GEO_USER")
    # The service user may not reach the source tree: it runs copies.
    install -m 644 "$PEERS_DIR/geoservice.py" "$dir/geoservice.py"
    args=(--address "$address" --port "$p" --log "$dir/geoservice.log" --header-log "$dir/headers.log" "${maps[@]}")
    if [ -n "$map_file" ]; then
      install -m 644 "$map_file" "$dir/map.txt"
      args+=(--map-file "$dir/map.txt")
    fi
    [ -z "$stall" ] || args+=(--stall-seconds "$stall")
    peers_spawn "$dir" env -i PATH="$PATH" LC_ALL=C.UTF-8 \
      setpriv --reuid="$GEO_USER" --regid="$(id -g "$GEO_USER")" --clear-groups "${caps[@]}" --no-new-privs -- \
      python3 -I -u "$dir/geoservice.py" "${args[@]}"
    read -r pid start <"$dir/pid"
    rc=0
    peers_wait_listen "$pid" "$start" "$GEO_TIMEOUT_MS" "$p" || rc=$?
    [ "$rc" -eq 0 ] && break
    if [ "$rc" -eq 2 ] || [ -n "$port" ] || [ "$attempt" -eq 3 ]; then
      peers_log "geoservice did not come up on $address port $p; its output:"
      cat "$dir/daemon.out" >&2 || true
      peers_stop_dir "$dir" >/dev/null
      exit 1
    fi
    peers_log "geoservice exited before listening (port taken meanwhile?), retrying with another port"
    peers_stop_dir "$dir" >/dev/null
  done

  echo "PID=$pid"
  echo "PID_START=$start"
  echo "ADDRESS=$address"
  echo "PORT=$p"
  echo "LOG=$dir/geoservice.log"
  echo "HEADER_LOG=$dir/headers.log"
  echo "STATE_DIR=$dir"
  echo "NFT=$PEERS_NFT"
  echo "STARTUP_MS=$(($(peers_now_ms) - t0))"
}

peers_require_root "$@"
case "${1:-}" in
  start) shift; geoservice_start "$@" ;;
  stop) peers_stop_dir "${2:-}" ;;
  *) peers_die "usage: geoservice.sh start [--address A] [--port N] [--map-file FILE] [--map \"ADDRESS CITY... COUNTRY\"]... [--stall-seconds S] | geoservice.sh stop STATE_DIR" ;;
esac
