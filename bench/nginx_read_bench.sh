#!/bin/bash
# Runs the read benchmarks against a private nginx on 127.0.0.1 that serves
# one 200 MiB file: ReadStream after the header lines beside recv() loops of
# 256 KiB and 32 KiB and beside curl, with bench/ratios.py.
#
#   bench/nginx_read_bench.sh [BUILD_DIR] [--benchmark_repetitions=N ...]
#
# nginx runs from a temporary directory with its own configuration (workers
# as nobody, no logs kept, loopback only) and is stopped by the PID it
# recorded when the script ends.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
BUILD="${1:-$HERE/../build}"
shift || true
command -v nginx >/dev/null || { echo "nginx is not installed" >&2; exit 1; }

DIR="$(mktemp -d /tmp/exitwatch-nginx-bench.XXXXXX)"
PID=""
cleanup() {
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then
    kill -QUIT "$PID"
    for _ in $(seq 50); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$DIR"
}
trap cleanup EXIT

mkdir -p "$DIR/html" "$DIR/tmp" "$DIR/logs"
head -c $((200 * 1024 * 1024)) /dev/urandom >"$DIR/html/body.bin"
chmod 755 "$DIR" "$DIR/html"
chmod 644 "$DIR/html/body.bin"
PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
cat >"$DIR/nginx.conf" <<EOF
worker_processes 1;
pid $DIR/nginx.pid;
error_log $DIR/logs/error.log;
user nobody nogroup;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $DIR/tmp;
  proxy_temp_path $DIR/tmp;
  fastcgi_temp_path $DIR/tmp;
  uwsgi_temp_path $DIR/tmp;
  scgi_temp_path $DIR/tmp;
  sendfile on;
  server {
    listen 127.0.0.1:$PORT;
    root $DIR/html;
  }
}
EOF
nginx -c "$DIR/nginx.conf" -p "$DIR"
for _ in $(seq 50); do [ -s "$DIR/nginx.pid" ] && break; sleep 0.1; done
PID="$(cat "$DIR/nginx.pid")"
curl -sf -o /dev/null "http://127.0.0.1:$PORT/body.bin"

EXITWATCH_BENCH_NGINX="127.0.0.1:$PORT/body.bin" \
  python3 "$HERE/ratios.py" "$BUILD/bench/io_read_bench" --benchmark_filter=ReadStreamNginx "$@"
