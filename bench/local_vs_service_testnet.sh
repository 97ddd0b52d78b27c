#!/usr/bin/env bash
# The check without a geolocation service beside the service check, on the
# private Tor network, in one run: starts tornet.sh (the client with a GeoIP
# file of the exits' addresses), the geolocation stand-in on port 80 of an
# address of its own and a probe destination on 127.0.0.1, then runs
# exitwatch-cli --json check alternately in both modes and prints the median
# time of each (wall clock per run of the program, start-up included).
# Needs root for the peer scripts, like the testnet tests.
#
#   bench/local_vs_service_testnet.sh [BUILD_DIR] [ROUNDS]
#
# BUILD_DIR defaults to ./build, ROUNDS to 15 per mode.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-15}
cli="$build/exitwatch-cli"
[ -x "$cli" ] || { echo "no $cli: build first" >&2; exit 1; }

# The daemons stop with this script, also when it is interrupted.
export OWNER_PID=$$
net_dir="" geo_dir="" probe_pid="" work=""
cleanup() {
  [ -z "$probe_pid" ] || kill "$probe_pid" 2>/dev/null || true
  [ -z "$geo_dir" ] || bash "$root/tests/peers/geoservice.sh" stop "$geo_dir" >/dev/null || true
  [ -z "$net_dir" ] || bash "$root/tests/peers/tornet.sh" stop "$net_dir" >/dev/null || true
  [ -z "$work" ] || rm -rf "$work"
}
trap cleanup EXIT
value() { sed -n "s/^$1=//p"; }
work=$(mktemp -d /tmp/local_vs_service.XXXXXX)

# The exits' addresses: a GeoIP file for the client, a city database, and
# the stand-in's cities.
exits="127.0.0.11 127.0.0.12 127.0.0.13 127.0.0.14"
networks="" maps=()
for a in $exits; do
  IFS=. read -r b1 b2 b3 b4 <<<"$a"
  echo "$(( (b1 << 24) | (b2 << 16) | (b3 << 8) | b4 )),$(( (b1 << 24) | (b2 << 16) | (b3 << 8) | b4 )),se" >>"$work/geoip"
  networks+="${networks:+,}[\"$a/32\",{\"city\":{\"names\":{\"en\":\"Malm\\u00f6\"}},\"country\":{\"iso_code\":\"SE\"}}]"
  maps+=(--map "$a Stockholm SE")
done
echo "{\"type\":\"Bench-City\",\"epoch\":1796083200,\"networks\":[$networks]}" |
  perl "$root/tests/app/write_geo_database.pl" "$work/cities.mmdb"
chmod 0644 "$work/cities.mmdb"

out=$(bash "$root/tests/peers/tornet.sh" start --geoip "$work/geoip")
net_dir=$(value STATE_DIR <<<"$out")
socks=$(value SOCKS_PORT <<<"$out")
control=$(value CONTROL_PORT <<<"$out")
password=$(value CONTROL_PASSWORD <<<"$out")
echo "network: bootstrapped after $(value BOOTSTRAP_MS <<<"$out") ms" >&2
out=$(bash "$root/tests/peers/geoservice.sh" start --address 127.80.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1)) --port 80 "${maps[@]}")
geo_dir=$(value STATE_DIR <<<"$out")
geo_address=$(value ADDRESS <<<"$out")

# The probe's destination: accepts and closes.
/usr/bin/python3 -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(64)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept(); c.close()
' >"$work/probe_port" &
probe_pid=$!
for _ in $(seq 50); do [ -s "$work/probe_port" ] && break; sleep 0.1; done
probe_port=$(cat "$work/probe_port")

export XDG_CONFIG_HOME="$work" XDG_DATA_HOME="$work"
export EXITWATCH_TOR_SOCKS_ADDRESS="127.0.0.1:$socks" EXITWATCH_TOR_CONTROL_ADDRESS="127.0.0.1:$control"
export EXITWATCH_CONTROL_PASSWORD="$password" EXITWATCH_EXIT_PROBE_ADDRESS="127.0.0.1:$probe_port"
export EXITWATCH_GEO_DATABASE_FILE="$work/cities.mmdb"
run() { # MODE: prints the milliseconds of one check, fails on a failed check
  local start end
  start=$(date +%s%N)
  if [ "$1" = local ]; then
    EXITWATCH_GEO_SERVICE_HOST="" "$cli" --json check >"$work/out" 2>"$work/err"
  else
    EXITWATCH_GEO_SERVICE_HOST="$geo_address" EXITWATCH_GEO_SERVICE_TOKEN=0000000000000f \
      "$cli" --json check >"$work/out" 2>"$work/err"
  fi || { echo "$1 check failed: $(cat "$work/out" "$work/err")" >&2; return 1; }
  end=$(date +%s%N)
  echo $(( (end - start) / 1000000 ))
}
# One of each first, to warm the circuits; what each mode printed.
run local >/dev/null
echo "local:   $(cat "$work/out")" >&2
run service >/dev/null
echo "service: $(cat "$work/out")" >&2
local_ms=() service_ms=()
for _ in $(seq "$rounds"); do
  local_ms+=("$(run local)")
  service_ms+=("$(run service)")
done
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
echo "rounds per mode: $rounds, interleaved"
echo "local mode (probe stream, Tor's view, database): median $(median "${local_ms[@]}") ms (${local_ms[*]})"
echo "service mode (request through Tor, Tor's view, database): median $(median "${service_ms[@]}") ms (${service_ms[*]})"
