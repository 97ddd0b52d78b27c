# Shared by scripts/run and scripts/test: installs Debian packages that are
# missing, and nothing when all are present, so that a second run is quick.

# Build dependencies of the program and its libraries.
EXITWATCH_BUILD_PACKAGES="g++ cmake ninja-build pkg-config libgtk2.0-dev zlib1g-dev"
# What the tests and benchmarks need on top: GoogleTest, Google Benchmark, a
# virtual X server for the window tests, and the real daemons that the peer
# tests start on loopback.
EXITWATCH_TEST_PACKAGES="libgtest-dev libgmock-dev googletest libbenchmark-dev xvfb xauth xdotool"
EXITWATCH_PEER_PACKAGES="tor dante-server microsocks python3-httpbin python3-waitress nginx libnginx-mod-http-echo tinyproxy curl nftables procps iproute2 util-linux passwd"

ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  # Daemon packages must not start their system services (tor would try to
  # join the public network); a policy-rc.d answering 101 forbids it.
  if [ ! -x /usr/sbin/policy-rc.d ] || /usr/sbin/policy-rc.d tor start >/dev/null 2>&1 || [ $? -ne 101 ]; then
    [ -e /usr/sbin/policy-rc.d ] && $sudo cp -a /usr/sbin/policy-rc.d /usr/sbin/policy-rc.d.exitwatch-saved
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod 755 /usr/sbin/policy-rc.d
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq || true
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # Make sure no system tor came up with the packaged configuration; only the
  # packaged service uses these defaults, our test daemons never do.
  local svc
  svc=$(pgrep -f -- '--defaults-torrc /usr/share/tor/tor-service-defaults-torrc' || true)
  if [ -n "$svc" ]; then
    echo "Stopping the packaged tor service that must not run here (PID $svc)"
    $sudo kill $svc || true
  fi
  # nginx and tinyproxy ship services too; should one have started anyway,
  # it is stopped by the PID its package recorded.
  local pidfile pid
  for pidfile in /run/nginx.pid /run/tinyproxy/tinyproxy.pid; do
    [ -s "$pidfile" ] || continue
    read -r pid <"$pidfile" || continue
    case "$pid" in '' | *[!0-9]*) continue ;; esac
    if [ -d "/proc/$pid" ]; then
      echo "Stopping the packaged service of $pidfile that must not run here (PID $pid)"
      $sudo kill "$pid" || true
    fi
  done
}

jobs() { nproc 2>/dev/null || echo 2; }
