#!/usr/bin/env bash
# nginx for the HTTP client tests and benchmarks, on 127.0.0.1, serving a
# static directory that the script fills in the state directory. Keep-alive
# is on and is not cut after a number of requests.
#
#   nginx.sh start [--port N] [--large-mib N] [--tls CERT KEY]...
#   nginx.sh stop STATE_DIR
#
# Each --tls adds an HTTPS server (TLS 1.2 and 1.3) on a port of its own with
# that PEM certificate and key (copied into the state directory, so any
# readable files will do), serving the same files and locations.
#
# The files (under every location below):
#   hello.txt      the 13 bytes "hello, nginx\n"
#   empty.txt      0 bytes
#   64k.bin        65536 zero bytes
#   lines.txt      1048576 lines of 10 bytes: line I is I in 9 digits with
#                  leading zeros and "\n" (10485760 bytes), so that a reader
#                  can check every byte and its place
#   large.bin      --large-mib MiB (default 200) of zeros, a sparse file
#
# The locations:
#   /FILE          with Content-Length (sendfile)
#   /chunked/FILE  the same bytes, chunked (a sub_filter drops the length)
#   /close/FILE    the same bytes without length or chunks: the body ends
#                  when nginx closes the connection
#   /pieces        the echo module: "alpha", "beta", "gamma\n" as separate
#                  chunks, 50 ms apart
#   /to-https/P    (plain server, with --tls) 301 to https://HOST:TLS_PORT/P
#   /to-http/P     (HTTPS servers) 301 to http://HOST:PORT/P
#   /set-cookie?name=N&value=V
#                  "ok\n" with "Set-Cookie: N=V; Path=/jar"
#   where HOST is the host the request named.
#
# start prints PID, PID_START (its start time in /proc/PID/stat), PORT, LOG
# (the error log), ACCESS_LOG, STATE_DIR, WWW (the directory served),
# LARGE_SIZE (bytes of large.bin), NFT (on/off) and STARTUP_MS as KEY=VALUE
# lines; with --tls also TLS_PORT (the first HTTPS server's) and TLS_PORTS
# (all of them, in the order given, separated by commas). With OWNER_PID set, nginx is stopped once that process has gone.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/nginx_common.sh"
NGINX_ECHO_MODULE=/usr/lib/nginx/modules/ngx_http_echo_module.so

# The locations every server block serves.
write_locations() {
  local dir=$1
  cat >"$dir/locations.conf" <<EOF
    root $dir/www;

    location / {
    }
    # A filter that matches nothing still takes the length away: chunked.
    location /chunked/ {
      alias $dir/www/;
      sub_filter_types *;
      sub_filter 'exitwatch: no such text' '';
    }
    # Without chunks nor length, the end of the body is the close.
    location /close/ {
      alias $dir/www/;
      sub_filter_types *;
      sub_filter 'exitwatch: no such text' '';
      chunked_transfer_encoding off;
    }
    location = /pieces {
      default_type text/plain;
      echo -n "alpha";
      echo_flush;
      echo_sleep 0.05;
      echo -n "beta";
      echo_flush;
      echo_sleep 0.05;
      echo "gamma";
    }
    location = /set-cookie {
      default_type text/plain;
      add_header Set-Cookie "\$arg_name=\$arg_value; Path=/jar";
      return 200 "ok\n";
    }
EOF
}

# write_conf DIR PORT [TLS_PORT...]: the HTTPS servers use DIR/tls/I.crt and
# DIR/tls/I.key, I counting from 1.
write_conf() {
  local dir=$1 port=$2 i=0 tport first_tls=""
  shift 2
  [ $# -eq 0 ] || first_tls=$1
  write_locations "$dir"
  {
    cat <<EOF
# Written by tests/peers/nginx.sh: static files on loopback.
daemon off;
master_process on;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log info;
load_module $NGINX_ECHO_MODULE;

events {
  worker_connections 512;
}

http {
  access_log $dir/access.log;
$(nginx_temp_paths "$dir")

  types {
    text/plain txt;
    application/octet-stream bin;
  }
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 75s;
  # The default of 1000 would close a connection in the middle of a run of
  # small requests.
  keepalive_requests 1000000;
  server_tokens off;
  ssl_protocols TLSv1.2 TLSv1.3;

  server {
    listen 127.0.0.1:$port;
    server_name localhost;
    include $dir/locations.conf;
EOF
    if [ -n "$first_tls" ]; then
      cat <<EOF
    location ~ ^/to-https/(.*)\$ {
      return 301 https://\$host:$first_tls/\$1\$is_args\$args;
    }
EOF
    fi
    echo "  }"
    for tport in "$@"; do
      i=$((i + 1))
      cat <<EOF

  server {
    listen 127.0.0.1:$tport ssl;
    server_name localhost;
    ssl_certificate $dir/tls/$i.crt;
    ssl_certificate_key $dir/tls/$i.key;
    include $dir/locations.conf;
    location ~ ^/to-http/(.*)\$ {
      return 301 http://\$host:$port/\$1\$is_args\$args;
    }
  }
EOF
    done
    echo "}"
  } >"$dir/nginx.conf"
}

# The served files, made once per state directory.
make_files() {
  local dir=$1 mib=$2 www=$1/www
  mkdir -p "$www" "$dir/tmp"
  printf 'hello, nginx\n' >"$www/hello.txt"
  : >"$www/empty.txt"
  truncate -s 64K "$www/64k.bin"
  seq -f '%09.0f' 0 1048575 >"$www/lines.txt"
  truncate -s "${mib}M" "$www/large.bin"
  chown -R "$NGINX_USER:" "$www" "$dir/tmp"
}

nginx_start() {
  local port="" mib=200
  TLS_FILES=()
  peers_parse_options --port=port --large-mib=mib "--tls()nginx_add_tls:2" -- "$@"
  [ -z "$port" ] || peers_check_port "$port"
  case "$mib" in '' | *[!0-9]*) peers_die "not a size in MiB: '$mib'" ;; esac
  nginx_require
  [ -f "$NGINX_ECHO_MODULE" ] ||
    peers_die "the echo module is not installed (apt-get install --no-install-recommends libnginx-mod-http-echo)"

  local t0
  t0=$(peers_now_ms)
  peers_lock
  peers_ensure_user "$NGINX_USER"
  peers_ensure_safety_net
  peers_unlock

  local attempt dir p pid start rc n tports=()
  for attempt in 1 2 3; do
    p=${port:-$(peers_pick_port "")}
    tports=()
    for ((n = 0; n < ${#TLS_FILES[@]}; n += 2)); do
      tports+=("$(peers_pick_port "$p" "${tports[@]}")")
    done
    dir=$(peers_make_state_dir "$NGINX_USER")
    make_files "$dir" "$mib"
    [ ${#tports[@]} -eq 0 ] || nginx_copy_tls_files "$dir"
    write_conf "$dir" "$p" "${tports[@]}"
    chown "$NGINX_USER:" "$dir/nginx.conf" "$dir/locations.conf"
    nginx_spawn "$dir"
    read -r pid start <"$dir/pid"
    rc=0
    peers_wait_listen "$pid" "$start" "$NGINX_TIMEOUT_MS" "$p" "${tports[@]}" || rc=$?
    [ "$rc" -eq 0 ] && break
    if [ "$rc" -eq 2 ] || [ -n "$port" ] || [ "$attempt" -eq 3 ]; then
      peers_log "nginx did not come up on port $p ${tports[*]}; its output and log:"
      cat "$dir/daemon.out" "$dir/error.log" >&2 2>/dev/null || true
      peers_stop_dir "$dir" >/dev/null
      exit 1
    fi
    peers_log "nginx exited before listening (port taken meanwhile?), retrying with another port"
    peers_stop_dir "$dir" >/dev/null
  done

  echo "PID=$pid"
  echo "PID_START=$start"
  echo "PORT=$p"
  echo "LOG=$dir/error.log"
  echo "ACCESS_LOG=$dir/access.log"
  echo "STATE_DIR=$dir"
  echo "WWW=$dir/www"
  echo "LARGE_SIZE=$((mib * 1048576))"
  echo "NFT=$PEERS_NFT"
  if [ ${#tports[@]} -gt 0 ]; then
    echo "TLS_PORT=${tports[0]}"
    echo "TLS_PORTS=$(IFS=,; echo "${tports[*]}")"
  fi
  echo "STARTUP_MS=$(($(peers_now_ms) - t0))"
}

peers_require_root "$@"
case "${1:-}" in
  start) shift; nginx_start "$@" ;;
  stop) peers_stop_dir "${2:-}" ;;
  *) peers_die "usage: nginx.sh start [--port N] [--large-mib N] [--tls CERT KEY]... | nginx.sh stop STATE_DIR" ;;
esac
