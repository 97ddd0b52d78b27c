#!/usr/bin/env bash
# The HTTP client beside curl on loopback, in one run: starts nginx and dante
# with the peer scripts, runs bench/http_bench with its cases interleaved,
# and prints per case the median time of ours and of curl, the ratio
# (curl's time / ours: 1.0 or more means at least curl's speed) and the peak
# resident set of each. Needs root for the peer scripts, like the peer tests.
#
#   bench/http_vs_curl.sh [BUILD_DIR] [REPETITIONS]
#
# BUILD_DIR defaults to ./build (a RelWithDebInfo build with benchmarks),
# REPETITIONS to 9.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
reps=${2:-9}
bench="$build/bench/http_bench"
[ -x "$bench" ] || { echo "no $bench: build with -DEXITWATCH_BENCH=ON first" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

# The daemons stop with this script, also when it is interrupted.
export OWNER_PID=$$
nginx_dir="" dante_dir=""
cleanup() {
  [ -z "$nginx_dir" ] || bash "$root/tests/peers/nginx.sh" stop "$nginx_dir" >/dev/null || true
  [ -z "$dante_dir" ] || bash "$root/tests/peers/dante.sh" stop "$dante_dir" >/dev/null || true
}
trap cleanup EXIT
value() { sed -n "s/^$1=//p"; }

out=$(bash "$root/tests/peers/nginx.sh" start)
nginx_dir=$(value STATE_DIR <<<"$out")
nginx_port=$(value PORT <<<"$out")
out=$(bash "$root/tests/peers/dante.sh" start socks4+5-noauth)
dante_dir=$(value STATE_DIR <<<"$out")
dante_port=$(value PORT <<<"$out")

json=$(mktemp /tmp/http_vs_curl.XXXXXX.json)
echo "curl: $(curl --version | head -n1)" >&2
echo "nginx on port $nginx_port, dante on port $dante_port; $reps repetitions, interleaved" >&2
EXITWATCH_BENCH_NGINX="http://127.0.0.1:$nginx_port" EXITWATCH_BENCH_DANTE="127.0.0.1:$dante_port" \
  "$bench" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
  --benchmark_out="$json" --benchmark_out_format=json >&2

/usr/bin/python3 - "$json" <<'PY'
import json, statistics, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"]
cases = {}
for b in runs:
    if b.get("error_occurred"):
        sys.exit("a run failed: " + b["name"] + ": " + b.get("error_message", ""))
    # "CASE/SIDE/iterations:1/manual_time"
    name, side = b["run_name"].split("/")[:2]
    cases.setdefault(name, {}).setdefault(side, []).append(b)
print(f"{'case':<20} {'ours ms':>9} {'curl ms':>9} {'curl/ours':>9} {'ours MB/s':>10} {'curl MB/s':>10} {'ours RSS KiB':>13} {'curl RSS KiB':>13}")
for name, sides in cases.items():
    ours, curl = sides["ours"], sides["curl"]
    # Repetitions were interleaved: pair the i-th of each.
    ratios = [c["real_time"] / o["real_time"] for o, c in zip(ours, curl)]
    med = lambda rs, key: statistics.median(r[key] for r in rs)
    # Throughput says little for 13-byte bodies: their time is the figure.
    tput = lambda rs: float("nan") if "small" in name else statistics.median(r["bytes_per_second"] for r in rs) / 1e6
    print(f"{name:<20} {med(ours, 'real_time'):9.1f} {med(curl, 'real_time'):9.1f} {statistics.median(ratios):9.3f} "
          f"{tput(ours):10.0f} {tput(curl):10.0f} {max(r['peak_rss_kib'] for r in ours):13.0f} "
          f"{max(r['peak_rss_kib'] for r in curl):13.0f}")
PY
rm -f "$json"
