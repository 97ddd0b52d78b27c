#!/usr/bin/env bash
# The location check beside curl on one road, in one run: starts dante and
# the geolocation stand-in with the peer scripts, runs bench/check_bench
# with ours and curl interleaved (200 rounds per process), and prints the
# median time per round of each and the median of the paired ratios
# ours/curl (1.1 or less is the target). Needs root for the peer scripts,
# like the peer tests.
#
#   bench/check_vs_curl.sh [BUILD_DIR] [REPETITIONS]
#
# BUILD_DIR defaults to ./build (a RelWithDebInfo build with benchmarks),
# REPETITIONS to 15.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
reps=${2:-15}
bench="$build/bench/check_bench"
[ -x "$bench" ] || { echo "no $bench: build with -DEXITWATCH_BENCH=ON first" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

# The daemons stop with this script, also when it is interrupted.
export OWNER_PID=$$
geo_dir="" dante_dir="" json=""
cleanup() {
  [ -z "$geo_dir" ] || bash "$root/tests/peers/geoservice.sh" stop "$geo_dir" >/dev/null || true
  [ -z "$dante_dir" ] || bash "$root/tests/peers/dante.sh" stop "$dante_dir" >/dev/null || true
  [ -z "$json" ] || rm -f "$json"
}
trap cleanup EXIT
value() { sed -n "s/^$1=//p"; }

out=$(bash "$root/tests/peers/geoservice.sh" start)
geo_dir=$(value STATE_DIR <<<"$out")
geo_port=$(value PORT <<<"$out")
out=$(bash "$root/tests/peers/dante.sh" start socks4+5-noauth)
dante_dir=$(value STATE_DIR <<<"$out")
dante_port=$(value PORT <<<"$out")

json=$(mktemp /tmp/check_vs_curl.XXXXXX.json)
echo "curl: $(curl --version | head -n1)" >&2
echo "stand-in on port $geo_port, dante on port $dante_port; $reps repetitions, interleaved" >&2
EXITWATCH_BENCH_DANTE="127.0.0.1:$dante_port" EXITWATCH_BENCH_GEO="$geo_port" \
  "$bench" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
  --benchmark_out="$json" --benchmark_out_format=json >&2

/usr/bin/python3 - "$json" <<'PY'
import json, statistics, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"]
sides = {}
for b in runs:
    if b.get("error_occurred"):
        sys.exit("a run failed: " + b["name"] + ": " + b.get("error_message", ""))
    # "check_200/SIDE/iterations:1/manual_time"
    sides.setdefault(b["run_name"].split("/")[1], []).append(b["real_time"])
ours, curl = sides["ours"], sides["curl"]
# Repetitions were interleaved: pair the i-th of each.
ratios = [o / c for o, c in zip(ours, curl)]
print(f"{'case':<10} {'ours us/round':>14} {'curl us/round':>14} {'ours/curl':>10}")
print(f"{'check_200':<10} {statistics.median(ours):14.0f} {statistics.median(curl):14.0f} "
      f"{statistics.median(ratios):10.3f}")
PY
