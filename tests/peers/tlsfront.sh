#!/usr/bin/env bash
# nginx as an HTTPS front for a plain HTTP service on 127.0.0.1 (such as
# the geolocation stand-in of geoservice.sh): each --tls adds an HTTPS
# server (TLS 1.2 and 1.3) on a port of its own with that PEM certificate
# and key, which passes every request unchanged (method, path and query) to
# the upstream port with HTTP/1.1 and hands back the upstream's answer.
#
#   tlsfront.sh start --upstream PORT --tls CERT KEY [--tls CERT KEY]...
#   tlsfront.sh stop STATE_DIR
#
# start prints PID, PID_START (its start time in /proc/PID/stat), TLS_PORT
# (the first HTTPS server's), TLS_PORTS (all of them, in the order given,
# separated by commas), LOG (the error log), ACCESS_LOG, STATE_DIR, NFT
# (on/off) and STARTUP_MS as KEY=VALUE lines. With OWNER_PID set, nginx is
# stopped once that process has gone.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/nginx_common.sh"

# write_conf DIR UPSTREAM TLS_PORT...: the servers use DIR/tls/I.crt and
# DIR/tls/I.key, I counting from 1.
write_conf() {
  local dir=$1 upstream=$2 i=0 tport
  shift 2
  {
    cat <<EOF
# Written by tests/peers/tlsfront.sh: HTTPS in front of 127.0.0.1:$upstream.
daemon off;
master_process on;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log info;

events {
  worker_connections 128;
}

http {
  access_log $dir/access.log;
$(nginx_temp_paths "$dir")
  server_tokens off;
  ssl_protocols TLSv1.2 TLSv1.3;
EOF
    for tport in "$@"; do
      i=$((i + 1))
      cat <<EOF

  server {
    listen 127.0.0.1:$tport ssl;
    server_name localhost;
    ssl_certificate $dir/tls/$i.crt;
    ssl_certificate_key $dir/tls/$i.key;
    location / {
      proxy_pass http://127.0.0.1:$upstream;
      proxy_http_version 1.1;
      proxy_set_header Host \$host;
    }
  }
EOF
    done
    echo "}"
  } >"$dir/nginx.conf"
}

front_start() {
  local upstream=""
  TLS_FILES=()
  peers_parse_options --upstream=upstream "--tls()nginx_add_tls:2" -- "$@"
  [ -n "$upstream" ] || peers_die "--upstream PORT is required"
  peers_check_port "$upstream"
  [ ${#TLS_FILES[@]} -gt 0 ] || peers_die "at least one --tls CERT KEY is required"
  nginx_require

  local t0
  t0=$(peers_now_ms)
  peers_lock
  peers_ensure_user "$NGINX_USER"
  peers_ensure_safety_net
  peers_unlock

  local attempt dir pid start rc n tports=()
  for attempt in 1 2 3; do
    tports=()
    for ((n = 0; n < ${#TLS_FILES[@]}; n += 2)); do
      tports+=("$(peers_pick_port "$upstream" "${tports[@]}")")
    done
    dir=$(peers_make_state_dir "$NGINX_USER")
    mkdir -p "$dir/tmp"
    chown "$NGINX_USER:" "$dir/tmp"
    nginx_copy_tls_files "$dir"
    write_conf "$dir" "$upstream" "${tports[@]}"
    chown "$NGINX_USER:" "$dir/nginx.conf"
    nginx_spawn "$dir"
    read -r pid start <"$dir/pid"
    rc=0
    peers_wait_listen "$pid" "$start" "$NGINX_TIMEOUT_MS" "${tports[@]}" || rc=$?
    [ "$rc" -eq 0 ] && break
    if [ "$rc" -eq 2 ] || [ "$attempt" -eq 3 ]; then
      peers_log "nginx did not come up on ports ${tports[*]}; its output and log:"
      cat "$dir/daemon.out" "$dir/error.log" >&2 2>/dev/null || true
      peers_stop_dir "$dir" >/dev/null
      exit 1
    fi
    peers_log "nginx exited before listening (port taken meanwhile?), retrying with other ports"
    peers_stop_dir "$dir" >/dev/null
  done

  echo "PID=$pid"
  echo "PID_START=$start"
  echo "TLS_PORT=${tports[0]}"
  echo "TLS_PORTS=$(IFS=,; echo "${tports[*]}")"
  echo "LOG=$dir/error.log"
  echo "ACCESS_LOG=$dir/access.log"
  echo "STATE_DIR=$dir"
  echo "NFT=$PEERS_NFT"
  echo "STARTUP_MS=$(($(peers_now_ms) - t0))"
}

peers_require_root "$@"
case "${1:-}" in
  start) shift; front_start "$@" ;;
  stop) peers_stop_dir "${2:-}" ;;
  *) peers_die "usage: tlsfront.sh start --upstream PORT --tls CERT KEY [--tls CERT KEY]... | tlsfront.sh stop STATE_DIR" ;;
esac
