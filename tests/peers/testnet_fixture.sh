#!/usr/bin/env bash
# The private Tor network that the testnet programs of a build share, as the
# CTest fixture "testnet" (tests/CMakeLists.txt): bootstrapping it takes
# longer than most of their tests, so it is started once per test run.
#
#   testnet_fixture.sh start STATE_FILE [TORNET_START_OPTIONS...]
#   testnet_fixture.sh stop STATE_FILE
#
# start runs "tornet.sh start" with the options and writes its KEY=VALUE
# lines to STATE_FILE, adding GEOIP_FILE (the --geoip given), where the
# programs read them (EXITWATCH_TESTNET_STATE). The network belongs to the
# CTest process that runs this script, so it ends with that run even when
# the cleanup never comes. stop ends it by the PIDs recorded in its state
# directory (tornet.sh stop) and removes STATE_FILE; a network a program
# stopped already is fine.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
command=${1:-}
state=${2:-}
[ -n "$state" ] || { echo "usage: testnet_fixture.sh start|stop STATE_FILE [OPTIONS...]" >&2; exit 2; }
shift 2

case $command in
  start)
    geoip=""
    args=("$@")
    for ((i = 0; i < ${#args[@]}; i++)); do
      [ "${args[i]}" = --geoip ] && geoip=${args[i + 1]:-}
    done
    rm -f -- "$state"
    out=$(OWNER_PID=$PPID bash "$here/tornet.sh" start "$@") || {
      rc=$?
      printf '%s\n' "$out"
      # A network that started but failed later is stopped by tornet.sh.
      exit $rc
    }
    printf '%s\n' "$out"
    { printf '%s\n' "$out"; echo "GEOIP_FILE=$geoip"; } >"$state.new"
    mv -f -- "$state.new" "$state"
    ;;
  stop)
    [ -f "$state" ] || { echo "no shared network recorded in $state"; exit 0; }
    dir=$(sed -n 's/^STATE_DIR=//p' "$state")
    rm -f -- "$state"
    [ -n "$dir" ] || { echo "$state names no STATE_DIR" >&2; exit 1; }
    bash "$here/tornet.sh" stop "$dir"
    ;;
  *)
    echo "usage: testnet_fixture.sh start|stop STATE_FILE [OPTIONS...]" >&2
    exit 2
    ;;
esac
