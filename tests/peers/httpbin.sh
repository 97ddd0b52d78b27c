#!/usr/bin/env bash
# httpbin (Debian python3-httpbin) served by waitress (python3-waitress) on
# 127.0.0.1, for the HTTP client tests: redirects, status codes, Basic and
# Digest authentication, cookies, gzip and deflate, chunked streams, and an
# echo of the request (/anything).
#
#   httpbin.sh start [--port N] [--threads N]
#   httpbin.sh stop STATE_DIR
#
# start prints PID, PID_START (its start time in /proc/PID/stat), PORT, LOG,
# STATE_DIR, NFT (on/off) and STARTUP_MS as KEY=VALUE lines. With OWNER_PID
# set, the server is stopped once that process has gone.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

HTTPBIN_USER=exitwatch-httpbin
# Importing flask and httpbin takes about a second; a loaded machine more.
HTTPBIN_TIMEOUT_MS=30000
# Debian's interpreter: a python3 earlier in PATH (pyenv, venv) lacks the
# Debian modules.
HTTPBIN_PYTHON=/usr/bin/python3

httpbin_start() {
  local port="" threads=8
  peers_parse_options --port=port --threads=threads -- "$@"
  [ -z "$port" ] || peers_check_port "$port"
  case "$threads" in '' | *[!0-9]*) peers_die "not a thread count: '$threads'" ;; esac
  [ -x "$HTTPBIN_PYTHON" ] || peers_die "$HTTPBIN_PYTHON is missing"
  "$HTTPBIN_PYTHON" -c 'import httpbin, waitress' 2>/dev/null ||
    peers_die "httpbin or waitress is not installed (apt-get install --no-install-recommends python3-httpbin python3-waitress)"

  local t0
  t0=$(peers_now_ms)
  peers_lock
  peers_ensure_user "$HTTPBIN_USER"
  peers_ensure_safety_net
  peers_unlock

  local attempt dir p pid start rc
  for attempt in 1 2 3; do
    p=${port:-$(peers_pick_port "")}
    dir=$(peers_make_state_dir "$HTTPBIN_USER")
    # -u: unbuffered, so the log shows what happened up to a failure.
    peers_spawn "$dir" env -i PATH="$PATH" HOME="$dir" LC_ALL=C.UTF-8 PYTHONDONTWRITEBYTECODE=1 \
      setpriv --reuid="$HTTPBIN_USER" --regid="$(id -g "$HTTPBIN_USER")" --clear-groups --no-new-privs -- \
      "$HTTPBIN_PYTHON" -u -m waitress --listen="127.0.0.1:$p" --threads="$threads" httpbin:app
    read -r pid start <"$dir/pid"
    rc=0
    peers_wait_listen "$pid" "$start" "$HTTPBIN_TIMEOUT_MS" "$p" || rc=$?
    [ "$rc" -eq 0 ] && break
    if [ "$rc" -eq 2 ] || [ -n "$port" ] || [ "$attempt" -eq 3 ]; then
      peers_log "httpbin did not come up on port $p; its output:"
      cat "$dir/daemon.out" >&2 || true
      peers_stop_dir "$dir" >/dev/null
      exit 1
    fi
    peers_log "httpbin exited before listening (port taken meanwhile?), retrying with another port"
    peers_stop_dir "$dir" >/dev/null
  done

  echo "PID=$pid"
  echo "PID_START=$start"
  echo "PORT=$p"
  echo "LOG=$dir/daemon.out"
  echo "STATE_DIR=$dir"
  echo "NFT=$PEERS_NFT"
  echo "STARTUP_MS=$(($(peers_now_ms) - t0))"
}

peers_require_root "$@"
case "${1:-}" in
  start) shift; httpbin_start "$@" ;;
  stop) peers_stop_dir "${2:-}" ;;
  *) peers_die "usage: httpbin.sh start [--port N] [--threads N] | httpbin.sh stop STATE_DIR" ;;
esac
