# Shared by scripts/run and scripts/test: installs Debian packages that are
# missing, and nothing when all are present, so that a second run is quick.

# Build dependencies of the program and its libraries; libmaxminddb reads
# the city databases, iso-codes names the countries of Tor's codes.
EXITWATCH_BUILD_PACKAGES="g++ cmake ninja-build pkg-config libgtk2.0-dev libpsl-dev publicsuffix zlib1g-dev libssl-dev ca-certificates libmaxminddb-dev iso-codes"
# The compiler and runtime of the fuzz targets (clang's libFuzzer and
# sanitizers).
EXITWATCH_FUZZ_PACKAGES="clang-14 libclang-rt-14-dev"
# What scripts/package needs to make the Debian package (dpkg-shlibdeps, the
# 48 px icon from the SVG), and what its test checks the package with.
EXITWATCH_PACKAGE_PACKAGES="dpkg-dev librsvg2-bin lintian desktop-file-utils appstream file man-db binutils"
# What the tests and benchmarks need on top: GoogleTest, Google Benchmark, a
# virtual X server for the window tests, the fuzz targets' compiler, the
# package's tools, the writer and the reference reader of the tests' city
# databases, and the real daemons that the peer tests start on loopback
# (tor with its GeoIP data).
EXITWATCH_TEST_PACKAGES="libgtest-dev libgmock-dev googletest libbenchmark-dev xvfb xauth xdotool clang-format git python3 openssl libmaxmind-db-writer-perl mmdb-bin $EXITWATCH_FUZZ_PACKAGES $EXITWATCH_PACKAGE_PACKAGES"
EXITWATCH_PEER_PACKAGES="tor tor-geoipdb dante-server microsocks python3-httpbin python3-waitress nginx libnginx-mod-http-echo tinyproxy curl nftables procps iproute2 util-linux passwd strace"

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
  # join the public network); a policy-rc.d answering 101 forbids it. One we
  # put in place only for this install is taken away again afterwards, and a
  # policy-rc.d the machine had before is put back.
  local policy=/usr/sbin/policy-rc.d saved=/usr/sbin/policy-rc.d.exitwatch-saved ours=no
  if [ ! -x "$policy" ] || "$policy" tor start >/dev/null 2>&1 || [ $? -ne 101 ]; then
    [ -e "$policy" ] && $sudo cp -a "$policy" "$saved"
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    ours=yes
  fi
  export DEBIAN_FRONTEND=noninteractive
  local rc=0 before
  before=$(mktemp)
  enabled_units >"$before"
  $sudo apt-get update -qq || true
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" || rc=$?
  disable_units_enabled_by "$before" "${missing[@]}"
  rm -f "$before"
  if [ "$ours" = yes ]; then
    if [ -e "$saved" ]; then $sudo mv -f "$saved" "$policy"; else $sudo rm -f "$policy"; fi
  fi
  stop_packaged_services
  return $rc
}

# The systemd units enabled for a boot, as "target.wants/unit" lines.
enabled_units() {
  (cd /etc/systemd/system 2>/dev/null && ls -d -- *.wants/* 2>/dev/null) | sort
}

# Installing a daemon's package enables its unit for the next boot even when
# policy-rc.d keeps it from starting now: a packaged tor would then join the
# public Tor network after a reboot, and nginx take port 80. Each unit that
# the install of one of the given packages enabled is disabled again; a unit
# that was enabled before (listed in the file $1) is left as it was.
disable_units_enabled_by() {
  local before=$1 link target owner
  shift
  for link in $(enabled_units); do
    grep -qxF -- "$link" "$before" && continue
    # The link names the unit file as its package installed it (for an
    # instance such as tor@default.service, the template tor@.service).
    target=$(readlink "/etc/systemd/system/$link") || continue
    owner=$(dpkg -S "$target" 2>/dev/null | head -n 1 | cut -d: -f1)
    [ -n "$owner" ] && printf '%s\n' "$@" | grep -qxF -- "$owner" || continue
    echo "Disabling ${link#*/} (enabled at boot by the install of $owner)"
    $sudo systemctl disable --quiet "${link#*/}" 2>/dev/null || $sudo rm -f "/etc/systemd/system/$link"
  done
}

# The packaged services must never run here: tor with its defaults joins
# the public network, nginx and tinyproxy would take ports the tests expect
# free. Each is found by the PID file that its package names, and a process is
# stopped only when it is that very program.
stop_packaged_services() {
  stop_packaged_service /run/tor/tor.pid /usr/bin/tor /usr/sbin/tor
  stop_packaged_service /run/nginx.pid /usr/sbin/nginx
  stop_packaged_service /run/tinyproxy/tinyproxy.pid /usr/bin/tinyproxy /usr/sbin/tinyproxy
}

stop_packaged_service() {
  local pidfile=$1 pid exe want
  shift
  [ -r "$pidfile" ] || return 0
  pid=$(tr -dc '0-9' <"$pidfile")
  [ -n "$pid" ] && [ -d "/proc/$pid" ] || return 0
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null || true)
  for want in "$@"; do
    if [ "$exe" = "$want" ]; then
      echo "Stopping the packaged service of $pidfile that must not run here (PID $pid)"
      ${sudo:-} kill "$pid" || true
      return 0
    fi
  done
}

# How many compile and test jobs run at once.
build_jobs() { nproc 2>/dev/null || echo 2; }
