#!/usr/bin/env bash
# The HTTP client beside curl on loopback, in one run: starts nginx (with an
# HTTPS server whose certificate comes from a CA made here with the openssl
# command) and dante with the peer scripts, runs bench/http_bench with its
# cases interleaved,
# and prints per case the median time of ours and of curl, the median of the
# pairs' ratios (curl's time / ours, the two run back to back: 1.0 or more
# means at least curl's speed), the peak resident set of each, and each
# pair's ratio. Needs root for the peer scripts, like the peer tests.
#
#   bench/http_vs_curl.sh [BUILD_DIR] [REPETITIONS] [BENCHMARK FLAGS...]
#
# BUILD_DIR defaults to ./build (a RelWithDebInfo build with benchmarks),
# REPETITIONS to 9; further flags go to http_bench, e.g.
# --benchmark_filter=tls_ for the TLS cases alone.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
reps=${2:-9}
shift $(($# < 2 ? $# : 2))
bench="$build/bench/http_bench"
[ -x "$bench" ] || { echo "no $bench: build with -DEXITWATCH_BENCH=ON first" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }
command -v openssl >/dev/null || { echo "openssl is not installed" >&2; exit 1; }

# The daemons stop with this script, also when it is interrupted.
export OWNER_PID=$$
nginx_dir="" dante_dir="" ca_dir=""
cleanup() {
  [ -z "$ca_dir" ] || rm -rf "$ca_dir"
  [ -z "$nginx_dir" ] || bash "$root/tests/peers/nginx.sh" stop "$nginx_dir" >/dev/null || true
  [ -z "$dante_dir" ] || bash "$root/tests/peers/dante.sh" stop "$dante_dir" >/dev/null || true
}
trap cleanup EXIT
value() { sed -n "s/^$1=//p"; }

# A CA and a certificate for localhost and 127.0.0.1 that it signed.
ca_dir=$(mktemp -d /tmp/http_vs_curl.ca.XXXXXX)
chmod 755 "$ca_dir"
(
  cd "$ca_dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj "/CN=exitwatch bench CA"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
    -subj "/CN=localhost"
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n' >ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out server.pem
) 2>/dev/null || { echo "could not make the test certificate" >&2; exit 1; }

out=$(bash "$root/tests/peers/nginx.sh" start --tls "$ca_dir/server.pem" "$ca_dir/server.key")
nginx_dir=$(value STATE_DIR <<<"$out")
nginx_port=$(value PORT <<<"$out")
nginx_tls_port=$(value TLS_PORT <<<"$out")
# A 20 MiB body beside the 200 MiB one: the peak resident set of the two
# shows whether memory grows with the body.
truncate -s 20M "$(value WWW <<<"$out")/medium.bin"
out=$(bash "$root/tests/peers/dante.sh" start socks4+5-noauth)
dante_dir=$(value STATE_DIR <<<"$out")
dante_port=$(value PORT <<<"$out")

json=$(mktemp /tmp/http_vs_curl.XXXXXX.json)
echo "curl: $(curl --version | head -n1)" >&2
echo "nginx on port $nginx_port (https: $nginx_tls_port), dante on port $dante_port; $reps repetitions, interleaved" >&2
EXITWATCH_BENCH_NGINX="http://127.0.0.1:$nginx_port" EXITWATCH_BENCH_MEDIUM=1 EXITWATCH_BENCH_DANTE="127.0.0.1:$dante_port" \
  EXITWATCH_BENCH_NGINX_TLS="https://localhost:$nginx_tls_port" EXITWATCH_BENCH_CAFILE="$ca_dir/ca.pem" \
  "$bench" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
  --benchmark_out="$json" --benchmark_out_format=json "$@" >&2

/usr/bin/python3 - "$json" <<'PY'
import json, statistics, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"]
cases = {}
for b in runs:
    if b.get("error_occurred"):
        sys.exit("a run failed: " + b["name"] + ": " + b.get("error_message", ""))
    # "CASE/iterations:1/manual_time": one repetition, both sides.
    cases.setdefault(b["run_name"].split("/")[0], []).append(b)
print(f"{'case':<20} {'ours ms':>9} {'curl ms':>9} {'curl/ours':>9} {'ours MB/s':>10} {'curl MB/s':>10} {'ours RSS KiB':>13} {'curl RSS KiB':>13}")
for name, reps in cases.items():
    med = lambda key: statistics.median(r[key] for r in reps)
    ours_ms, curl_ms = med("real_time"), med("curl_ms")
    # Throughput says little for 13-byte bodies: their time is the figure.
    size = reps[0]["bytes_per_second"] * reps[0]["real_time"] / 1e3
    tput = lambda ms: float("nan") if "small" in name else size / (ms / 1e3) / 1e6
    print(f"{name:<20} {ours_ms:9.1f} {curl_ms:9.1f} {med('curl_per_ours'):9.3f} {tput(ours_ms):10.0f} "
          f"{tput(curl_ms):10.0f} {max(r['peak_rss_kib'] for r in reps):13.0f} "
          f"{max(r['curl_peak_rss_kib'] for r in reps):13.0f}")
print("\nper-run curl/ours, in the order run:")
for name, reps in cases.items():
    print(f"{name:<20} " + " ".join(f"{r['curl_per_ours']:.2f}" for r in reps))
PY
rm -f "$json"
