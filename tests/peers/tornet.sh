#!/usr/bin/env bash
# A private Tor network on loopback for the "testnet" tests, from Debian's tor
# and tor-gencert alone: three directory authorities, two to four exit relays
# and one client. Every node knows only the three authorities on 127.0.0.1,
# so nothing joins, or even asks, the public network.
#
#   tornet.sh start [--exits N] [--control-socket] [--geoip FILE]
#                   [--bootstrap-timeout SECONDS] [--no-wait]
#   tornet.sh stop STATE_DIR
#
# Each exit runs as its own user (PEERS_EXITS in lib.sh) and publishes the
# loopback address that nft.sh makes its packets leave from, so a local
# service sees which exit carried a stream, and that address is the one Tor's
# consensus lists for the exit. The client has a SOCKS port and a control
# port with a hashed password; --control-socket adds a control socket with
# cookie authentication, --geoip gives the client a GeoIP file of its own.
#
# start waits (bounded, 120 s by default, from the first tor started) until
# the authorities' consensus lists every exit, then starts the client and
# waits until it has bootstrapped and at least two exits are usable (listed
# with Exit, Running, Stable and Valid, and their microdescriptors known);
# --no-wait starts everything at once and returns once every node listens.
# It prints PID and PID_START (the client), PIDS (every tor, PID:START),
# NODES, SOCKS_PORT, CONTROL_PORT, CONTROL_PASSWORD, CONTROL_SOCKET and
# COOKIE_FILE (with --control-socket), EXIT_NICKNAMES, EXIT_USERS,
# EXIT_ADDRESSES, EXIT_FINGERPRINTS (all comma-separated, in the same order),
# USABLE_EXITS, AUTHORITY_FINGERPRINTS, VOTING_INTERVAL, LOG (the client's
# info log), STATE_DIR, NFT, STARTUP_MS and, unless --no-wait, CONSENSUS_MS
# (from the first tor started until the consensus listed every exit),
# BOOTSTRAP_MS (until the client reached 100%) and READY_MS (until enough
# exits were usable).
# With OWNER_PID set, the whole network ends once that process has gone.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

TORNET_USER=debian-tor # authorities and client; each exit has its own user
TORNET_AUTHORITIES=3
TORNET_LISTEN_MS=20000
TORNET_KEYGEN_S=60
# Short voting rounds make a quick bootstrap. Tor warns that 10 s "is very
# low", but on loopback three authorities exchange votes and signatures well
# within the 2 s delays, and a missed round only costs the next interval.
TORNET_VOTING_INTERVAL=10
TORNET_VOTE_DELAY=2
TORNET_DIST_DELAY=2

# Lines that keep a node away from the public authorities and fallback
# directories; the DirAuthority lines of the network follow them.
TORNET_GUARD_LINE="UseDefaultFallbackDirs 0"
# Only for "tor --list-fingerprint", which must not see a default
# configuration either and has no network of its own yet.
TORNET_OFFLINE_AUTHORITY="DirAuthority offline orport=1 no-v2 v3ident=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA 127.0.0.1:1 BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"

# Sets RUN_AS to the command prefix that runs a program as USER with HOME and
# a clean environment (an array, so that a keeper can run it too).
run_as() {
  RUN_AS=(env -i PATH="$PATH" HOME="$2"
    setpriv --reuid="$1" --regid="$(id -g "$1")" --clear-groups --no-new-privs --)
}

as_user() {
  run_as "$1" "$2"
  shift 2
  "${RUN_AS[@]}" "$@"
}

# ---- nodes -------------------------------------------------------------------

# Node I (0-based) of the network: NICK, USER, ADDRESS, ROLE.
NODE_NICK=()
NODE_USER=()
NODE_ADDR=()
NODE_ROLE=()
NODE_ORPORT=()
NODE_DIRPORT=()
NODE_FP=()
NODE_V3IDENT=()

tornet_plan() {
  local exits=$1 i pair
  NODE_NICK=() NODE_USER=() NODE_ADDR=() NODE_ROLE=()
  for ((i = 1; i <= TORNET_AUTHORITIES; i++)); do
    NODE_NICK+=("auth$i") NODE_USER+=("$TORNET_USER") NODE_ADDR+=(127.0.0.1) NODE_ROLE+=(authority)
  done
  i=0
  for pair in $PEERS_EXITS; do
    i=$((i + 1))
    [ "$i" -le "$exits" ] || break
    NODE_NICK+=("exit$i") NODE_USER+=("${pair%%=*}") NODE_ADDR+=("${pair#*=}") NODE_ROLE+=(exit)
  done
  NODE_NICK+=(client) NODE_USER+=("$TORNET_USER") NODE_ADDR+=(127.0.0.1) NODE_ROLE+=(client)
}

tornet_node_dir() { echo "$STATE/nodes/${NODE_NICK[$1]}"; }

# Picks every port of the network at once, none twice.
# shellcheck disable=SC2086 # $taken is a list of ports
tornet_pick_ports() {
  local i taken=""
  NODE_ORPORT=() NODE_DIRPORT=()
  for i in "${!NODE_NICK[@]}"; do
    NODE_ORPORT[i]="" NODE_DIRPORT[i]=""
    [ "${NODE_ROLE[i]}" = client ] && continue
    NODE_ORPORT[i]=$(peers_pick_port $taken)
    taken+=" ${NODE_ORPORT[i]}"
    if [ "${NODE_ROLE[i]}" = authority ]; then
      NODE_DIRPORT[i]=$(peers_pick_port $taken)
      taken+=" ${NODE_DIRPORT[i]}"
    fi
  done
  SOCKS_PORT=$(peers_pick_port $taken)
  taken+=" $SOCKS_PORT"
  CONTROL_PORT=$(peers_pick_port $taken)
}

# The keys of node I: its relay identity (fingerprint from tor itself) and,
# for an authority, a v3 identity and signing certificate from tor-gencert.
# The identity key of an authority stays outside its key directory.
tornet_keygen() {
  local i=$1 dir user
  dir=$(tornet_node_dir "$i")
  user=${NODE_USER[i]}
  {
    echo "# Written by tests/peers/tornet.sh: only to let tor make the keys of ${NODE_NICK[i]}."
    echo "$TORNET_GUARD_LINE"
    echo "$TORNET_OFFLINE_AUTHORITY"
    echo "TestingTorNetwork 1"
    echo "DataDirectory $dir/data"
    echo "Nickname ${NODE_NICK[i]}"
    echo "Address ${NODE_ADDR[i]}"
    echo "ORPort ${NODE_ADDR[i]}:${NODE_ORPORT[i]}"
    echo "Log warn stderr"
  } >"$dir/keygen-torrc"
  chown "$user:" "$dir/keygen-torrc"
  as_user "$user" "$dir" timeout "$TORNET_KEYGEN_S" \
    tor --defaults-torrc "$STATE/defaults-torrc" -f "$dir/keygen-torrc" --list-fingerprint >"$dir/keygen.out" 2>&1 ||
    return 1
  if [ "${NODE_ROLE[i]}" = authority ]; then
    (cd "$dir/data/keys" && as_user "$user" "$dir" timeout "$TORNET_KEYGEN_S" \
      tor-gencert --create-identity-key --passphrase-fd 0 -m 12 -a "127.0.0.1:${NODE_DIRPORT[i]}" \
      -i "$dir/authority_identity_key" -s authority_signing_key -c authority_certificate \
      <<<"" >>"$dir/keygen.out" 2>&1) || return 1
  fi
}

tornet_read_keys() {
  local i dir fp
  for i in "${!NODE_NICK[@]}"; do
    NODE_FP[i]="" NODE_V3IDENT[i]=""
    [ "${NODE_ROLE[i]}" = client ] && continue
    dir=$(tornet_node_dir "$i")
    read -r _ fp <"$dir/data/fingerprint" 2>/dev/null || fp=""
    [[ $fp =~ ^[0-9A-F]{40}$ ]] || peers_die "no fingerprint for ${NODE_NICK[i]}: $(cat "$dir/keygen.out")"
    NODE_FP[i]=$fp
    if [ "${NODE_ROLE[i]}" = authority ]; then
      fp=$(sed -n 's/^fingerprint \([0-9A-F]\{40\}\)$/\1/p' "$dir/data/keys/authority_certificate" 2>/dev/null)
      [ -n "$fp" ] || peers_die "no v3 identity for ${NODE_NICK[i]}: $(cat "$dir/keygen.out")"
      NODE_V3IDENT[i]=$fp
    fi
  done
}

# Comma-separated fingerprints of the nodes with ROLE (any role: "").
tornet_fps() {
  local i out=""
  for i in "${!NODE_NICK[@]}"; do
    [ -n "${NODE_FP[i]}" ] || continue
    [ -z "$1" ] || [ "${NODE_ROLE[i]}" = "$1" ] || continue
    out+="${out:+,}${NODE_FP[i]}"
  done
  echo "$out"
}

# Measured bandwidths for the authorities to vote: the same for every relay.
# Without them the consensus weighs each relay by the bandwidth it reports,
# which on an idle network is a few bytes and follows whichever exit carried
# the last streams, so one exit can take nearly every new circuit.
tornet_write_bandwidths() {
  local i
  {
    date +%s
    for i in "${!NODE_NICK[@]}"; do
      if [ -n "${NODE_FP[i]}" ]; then echo "node_id=\$${NODE_FP[i]} bw=1000"; fi
    done
  } >"$STATE/bandwidths.tmp"
  chmod 644 "$STATE/bandwidths.tmp"
  mv "$STATE/bandwidths.tmp" "$STATE/bandwidths"
}

tornet_write_torrc() {
  local i=$1 dir j
  dir=$(tornet_node_dir "$i")
  {
    echo "# Written by tests/peers/tornet.sh: ${NODE_NICK[i]} of a private Tor network on loopback."
    echo "TestingTorNetwork 1"
    echo "$TORNET_GUARD_LINE"
    for j in "${!NODE_NICK[@]}"; do
      [ "${NODE_ROLE[j]}" = authority ] || continue
      echo "DirAuthority ${NODE_NICK[j]} orport=${NODE_ORPORT[j]} v3ident=${NODE_V3IDENT[j]} 127.0.0.1:${NODE_DIRPORT[j]} ${NODE_FP[j]}"
    done
    echo "DataDirectory $dir/data"
    echo "Nickname ${NODE_NICK[i]}"
    echo "SafeLogging 0"
    echo "Log notice file $dir/notice.log"
    echo "RunAsDaemon 0"
    echo "ClientUseIPv6 0"
    if [ "${NODE_ROLE[i]}" = client ]; then
      echo "ClientOnly 1"
      echo "Log info file $dir/info.log"
      echo "SocksPort 127.0.0.1:$SOCKS_PORT"
      echo "SocksPolicy accept 127.0.0.0/8, reject *"
      echo "ControlPort 127.0.0.1:$CONTROL_PORT"
      echo "HashedControlPassword $HASHED_PASSWORD"
      # No circuits before the client knows (nearly) every relay: its first
      # ones would all lead to the few exits it knew.
      echo "PathsNeededToBuildCircuits 0.95"
      if [ "$CONTROL_SOCKET_ON" -eq 1 ]; then
        echo "ControlSocket unix:$dir/control/socket"
        echo "CookieAuthentication 1"
        echo "CookieAuthFile $dir/control/cookie"
      fi
      [ -z "$GEOIP" ] || echo "GeoIPFile $dir/geoip"
    else
      echo "Address ${NODE_ADDR[i]}"
      echo "ORPort ${NODE_ADDR[i]}:${NODE_ORPORT[i]}"
      echo "AddressDisableIPv6 1"
      echo "AssumeReachable 1"
      echo "SocksPort 0"
      echo "ContactInfo exitwatch test network on loopback"
    fi
    if [ "${NODE_ROLE[i]}" = authority ]; then
      echo "AuthoritativeDirectory 1"
      echo "V3AuthoritativeDirectory 1"
      echo "DirPort 127.0.0.1:${NODE_DIRPORT[i]}"
      echo "ExitRelay 0"
      echo "ExitPolicy reject *:*"
      echo "V3AuthVotingInterval $TORNET_VOTING_INTERVAL seconds"
      echo "V3AuthVoteDelay $TORNET_VOTE_DELAY seconds"
      echo "V3AuthDistDelay $TORNET_DIST_DELAY seconds"
      echo "TestingV3AuthInitialVotingInterval $TORNET_VOTING_INTERVAL seconds"
      echo "TestingV3AuthInitialVoteDelay $TORNET_VOTE_DELAY seconds"
      echo "TestingV3AuthInitialDistDelay $TORNET_DIST_DELAY seconds"
      # Exit only for the exits and Guard only for the authorities, so that
      # every exit can carry a stream whatever guard the client keeps.
      echo "TestingDirAuthVoteExit $(tornet_fps exit)"
      echo "TestingDirAuthVoteExitIsStrict 1"
      echo "TestingDirAuthVoteGuard $(tornet_fps authority)"
      echo "TestingDirAuthVoteGuardIsStrict 1"
      echo "TestingDirAuthVoteHSDir $(tornet_fps "")"
      # Stable for every relay from its start: the client's circuits for
      # long-lived streams and its conflux legs need it, and would otherwise
      # avoid the exits that started last.
      echo "AuthDirVoteStableGuaranteeMinUptime 0 seconds"
      echo "AuthDirVoteStableGuaranteeMTBF 0 seconds"
      echo "V3BandwidthsFile $STATE/bandwidths"
    fi
    if [ "${NODE_ROLE[i]}" = exit ]; then
      echo "ExitRelay 1"
      echo "ExitPolicy accept *:*"
      echo "ExitPolicyRejectPrivate 0"
      echo "ExitPolicyRejectLocalInterfaces 0"
      echo "RefuseUnknownExits 0"
      # The machine's name server lies beyond loopback: an exit asked for a
      # name asks nobody, and never probes public names for hijacking.
      echo "ServerDNSResolvConfFile $dir/resolv.conf"
      echo "ServerDNSDetectHijacking 0"
    fi
  } >"$dir/torrc"
  if [ "${NODE_ROLE[i]}" = exit ]; then
    echo "nameserver 127.0.0.1" >"$dir/resolv.conf"
    chown "${NODE_USER[i]}:" "$dir/resolv.conf"
  fi
  chown "${NODE_USER[i]}:" "$dir/torrc"
}

# Refuses a torrc that could reach past the network: the guard line, exactly
# the three authorities, all on loopback, no fallback directory or bridge.
# The expectations are spelled out here again, so that an edit of the writer
# cannot weaken the check unnoticed.
tornet_check_torrc() {
  local file=$1 auth
  grep -qxF "UseDefaultFallbackDirs 0" "$file" || {
    peers_log "error: refusing to start tor: 'UseDefaultFallbackDirs 0' is missing from $file"
    return 1
  }
  grep -qxF "TestingTorNetwork 1" "$file" || {
    peers_log "error: refusing to start tor: 'TestingTorNetwork 1' is missing from $file"
    return 1
  }
  auth=$(grep -ciE '^[[:space:]]*DirAuthority[[:space:]]' "$file")
  if [ "$auth" -ne 3 ] ||
    [ "$(grep -cE '^DirAuthority auth[0-9] orport=[0-9]+ v3ident=[0-9A-F]{40} 127\.0\.0\.1:[0-9]+ [0-9A-F]{40}$' "$file")" -ne 3 ]; then
    peers_log "error: refusing to start tor: $file must name exactly the three loopback authorities"
    return 1
  fi
  if [ "$(grep -ciE '^[[:space:]]*UseDefaultFallbackDirs[[:space:]]' "$file")" -ne 1 ] ||
    grep -qiE '^[[:space:]]*(FallbackDir|AlternateDirAuthority|AlternateBridgeAuthority|Bridge|UseBridges)[[:space:]]' "$file"; then
    peers_log "error: refusing to start tor: $file names another directory, a fallback directory or a bridge"
    return 1
  fi
}

# ---- talking to the client -----------------------------------------------------

# Logs in on the client's control port, sends each argument as a command and
# prints the reply lines (without CR) until tor closes after QUIT. Every read
# is bounded.
tornet_control() {
  local fd line
  exec {fd}<>"/dev/tcp/127.0.0.1/$CONTROL_PORT" || return 1
  {
    printf 'AUTHENTICATE "%s"\r\n' "$PASSWORD"
    printf '%s\r\n' "$@"
    printf 'QUIT\r\n'
  } >&"$fd"
  while IFS= read -r -t 5 -u "$fd" line; do
    printf '%s\n' "${line%$'\r'}"
  done
  exec {fd}>&-
}

# Prints the fingerprints of the exits the client can use: listed with Exit,
# Running, Stable and Valid, and with their microdescriptors at hand.
tornet_usable_exits() {
  local i commands=()
  for i in "${!NODE_NICK[@]}"; do
    [ "${NODE_ROLE[i]}" = exit ] || continue
    commands+=("GETINFO ns/id/${NODE_FP[i]}" "GETINFO md/id/${NODE_FP[i]}")
  done
  tornet_control "${commands[@]}" 2>/dev/null | awk '
    /^250\+(ns|md)\/id\/[0-9A-F]+=$/ {
      kind = substr($0, 5, 2); fp = substr($0, 11, 40); if (kind == "md") md[fp] = 1; block = kind; next
    }
    /^\.$/ { block = ""; next }
    block == "ns" && /^s / {
      if (/ Exit( |$)/ && / Running( |$)/ && / Stable( |$)/ && / Valid( |$)/) flagged[fp] = 1
    }
    END { for (fp in flagged) if (fp in md) print fp }'
}

# ---- the network ---------------------------------------------------------------

# Prints the first node that has exited, and fails, if any has; a node not
# started yet does not count.
tornet_alive_all() {
  local i dir pid start
  for i in "${!NODE_NICK[@]}"; do
    dir=$(tornet_node_dir "$i")
    [ -s "$dir/pid" ] || continue
    read -r pid start <"$dir/pid" || return 1
    peers_alive "$pid" "$start" || {
      echo "${NODE_NICK[i]}"
      return 1
    }
  done
}

# The tails of the logs of every node that was started: the client's longer.
tornet_report_logs() {
  local i dir lines
  for i in "${!NODE_NICK[@]}"; do
    dir=$(tornet_node_dir "$i")
    [ -e "$dir/pid" ] || continue
    lines=8
    [ "${NODE_ROLE[i]}" = client ] && lines=30
    peers_log "--- the last lines of ${NODE_NICK[i]}'s log:"
    tail -n "$lines" "$dir/notice.log" >&2 2>/dev/null || true
    if [ -s "$dir/daemon.out" ]; then tail -n 5 "$dir/daemon.out" >&2; fi
  done
}

# Ends every daemon of the state directory DIR, in parallel, then the
# janitor, then removes DIR.
tornet_stop_dir() {
  local dir=$1 node pid start jobs=() failed=0 j
  peers_check_state_dir "$dir" || {
    echo "STOPPED=1"
    return 0
  }
  for node in "$dir"/nodes/*; do
    [ -s "$node/pid" ] || continue
    read -r pid start <"$node/pid" || continue
    (peers_end_process "$pid" "$start") &
    jobs+=($!)
  done
  for j in "${jobs[@]}"; do wait "$j" || failed=1; done
  if [ -s "$dir/pid" ] && read -r pid start <"$dir/pid"; then
    peers_end_process "$pid" "$start"
  fi
  [ "$failed" -eq 0 ] || peers_die "a daemon of $dir survived SIGKILL"
  rm -rf -- "$dir"
  echo "STOPPED=1"
}

tornet_fail() {
  peers_log "$1"
  tornet_report_logs
  tornet_stop_dir "$STATE" >/dev/null
  peers_log "stopped the network and removed $STATE"
  exit 1
}

# One attempt at the relays of the network. Sets ATTEMPT_RC to 2 when a node
# exited before it listened (a port taken meanwhile), so that the caller may
# retry; it is called outside any && or || list, so that set -e holds.
tornet_attempt() {
  local i dir user pids=() rc
  ATTEMPT_RC=0
  STATE=$(peers_make_state_dir root)
  chmod 755 "$STATE"
  mkdir "$STATE/nodes"
  : >"$STATE/defaults-torrc"
  # The janitor is the network's own process: its keeper removes the whole
  # state directory once the owner has gone, while each node's keeper stops
  # that node (see tornet_janitor). It touches no network and stays root, as
  # the keepers do, to read the nodes' pid files.
  peers_spawn "$STATE" bash "$PEERS_DIR/tornet.sh" __janitor "$STATE"

  tornet_pick_ports
  for i in "${!NODE_NICK[@]}"; do
    dir=$(tornet_node_dir "$i")
    user=${NODE_USER[i]}
    install -d -o "$user" -g "$(id -g "$user")" -m 700 "$dir" "$dir/data"
    if [ "${NODE_ROLE[i]}" = client ]; then
      [ "$CONTROL_SOCKET_ON" -eq 0 ] || install -d -o "$user" -g "$(id -g "$user")" -m 700 "$dir/control"
      [ -z "$GEOIP" ] || install -o "$user" -g "$(id -g "$user")" -m 600 "$GEOIP" "$dir/geoip"
    fi
  done
  for i in "${!NODE_NICK[@]}"; do
    [ "${NODE_ROLE[i]}" = client ] && continue
    tornet_keygen "$i" &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || tornet_fail "making the keys failed: $(cat "$STATE"/nodes/*/keygen.out)"; done
  tornet_read_keys
  tornet_write_bandwidths
  for i in "${!NODE_NICK[@]}"; do
    tornet_write_torrc "$i"
    tornet_check_torrc "$(tornet_node_dir "$i")/torrc" || tornet_fail "a torrc failed the check"
  done

  T_SPAWN=$(peers_now_ms)
  for i in "${!NODE_NICK[@]}"; do
    [ "${NODE_ROLE[i]}" = client ] || tornet_spawn "$i"
  done
  for i in "${!NODE_NICK[@]}"; do
    [ "${NODE_ROLE[i]}" = client ] && continue
    rc=0
    tornet_wait_listen "$i" || rc=$?
    [ "$rc" -eq 0 ] && continue
    if [ "$rc" -eq 1 ]; then
      tornet_stop_dir "$STATE" >/dev/null
      ATTEMPT_RC=2
      return 0
    fi
    tornet_fail "${NODE_NICK[i]} did not listen within $((TORNET_LISTEN_MS / 1000)) s"
  done
}

tornet_spawn() {
  local dir
  dir=$(tornet_node_dir "$1")
  run_as "${NODE_USER[$1]}" "$dir"
  peers_spawn "$dir" "${RUN_AS[@]}" tor --defaults-torrc "$STATE/defaults-torrc" -f "$dir/torrc"
}

# Waits until node I listens on its ports: 1 when it exited first (a port
# taken meanwhile?), 2 when it did not listen in time.
tornet_wait_listen() {
  local i=$1 dir pid start ports rc=0
  dir=$(tornet_node_dir "$i")
  read -r pid start <"$dir/pid"
  case "${NODE_ROLE[i]}" in
    authority) ports="${NODE_ORPORT[i]} ${NODE_DIRPORT[i]}" ;;
    exit) ports=${NODE_ORPORT[i]} ;;
    client) ports="$SOCKS_PORT $CONTROL_PORT" ;;
  esac
  # shellcheck disable=SC2086
  peers_wait_listen "$pid" "$start" "$TORNET_LISTEN_MS" $ports || rc=$?
  [ "$rc" -ne 1 ] || peers_log "${NODE_NICK[i]} exited before listening on $ports: $(tail -n 3 "$dir/notice.log" 2>/dev/null)"
  return "$rc"
}

# Starts the client, with other ports when it lost a port to another
# program meanwhile.
tornet_start_client() {
  local i=$((${#NODE_NICK[@]} - 1)) attempt rc taken="" j dir pid start
  dir=$(tornet_node_dir "$i")
  for attempt in 1 2 3; do
    tornet_spawn "$i"
    rc=0
    tornet_wait_listen "$i" || rc=$?
    [ "$rc" -eq 0 ] && return 0
    if [ "$rc" -ne 1 ] || [ "$attempt" -eq 3 ]; then tornet_fail "the client did not come up"; fi
    read -r pid start <"$dir/pid"
    peers_end_process "$pid" "$start"
    rm -f "$dir/pid"
    for j in "${!NODE_NICK[@]}"; do taken+=" ${NODE_ORPORT[j]} ${NODE_DIRPORT[j]}"; done
    # shellcheck disable=SC2086
    SOCKS_PORT=$(peers_pick_port $taken $SOCKS_PORT $CONTROL_PORT)
    # shellcheck disable=SC2086
    CONTROL_PORT=$(peers_pick_port $taken $SOCKS_PORT)
    tornet_write_torrc "$i"
    tornet_check_torrc "$dir/torrc" || tornet_fail "a torrc failed the check"
  done
}

# Prints the nicknames that the consensus of the authority with DirPort PORT
# lists with Exit, Running, Stable and Valid.
tornet_consensus_exits() {
  local fd line
  exec {fd}<>"/dev/tcp/127.0.0.1/$1" || return 0
  printf 'GET /tor/status-vote/current/consensus HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&"$fd"
  while IFS= read -r -t 5 -u "$fd" line; do
    printf '%s\n' "${line%$'\r'}"
  done | awk '
    /^r / { nick = $2; next }
    /^s / { if (/ Exit( |$)/ && / Running( |$)/ && / Stable( |$)/ && / Valid( |$)/) print nick }'
  exec {fd}>&-
}

# Waits until every authority's consensus lists every exit. A client that
# bootstraps from an earlier consensus builds its first circuits, which
# carry the streams for a while, through the few exits it knew.
tornet_wait_consensus() {
  local deadline i n_exits=0 listed dead ok
  deadline=$((T_SPAWN + BOOTSTRAP_TIMEOUT_S * 1000))
  for i in "${!NODE_NICK[@]}"; do [ "${NODE_ROLE[i]}" = exit ] && n_exits=$((n_exits + 1)); done
  while :; do
    dead=$(tornet_alive_all) || tornet_fail "$dead exited while the network started"
    ok=1
    for i in "${!NODE_NICK[@]}"; do
      [ "${NODE_ROLE[i]}" = authority ] || continue
      listed=$(tornet_consensus_exits "${NODE_DIRPORT[i]}" 2>/dev/null | grep -c '^exit' || true)
      [ "$listed" -ge "$n_exits" ] || ok=0
    done
    [ "$ok" -eq 1 ] && break
    [ "$(peers_now_ms)" -lt "$deadline" ] ||
      tornet_fail "the authorities did not agree on a consensus with all $n_exits exits within $BOOTSTRAP_TIMEOUT_S s"
    sleep 0.5
  done
  CONSENSUS_MS=$(($(peers_now_ms) - T_SPAWN))
}

# Waits until the client has bootstrapped and enough exits are usable.
tornet_wait_ready() {
  local deadline dead usable=() n_exits=0 i wanted all_by=""
  deadline=$((T_SPAWN + BOOTSTRAP_TIMEOUT_S * 1000))
  for i in "${!NODE_NICK[@]}"; do [ "${NODE_ROLE[i]}" = exit ] && n_exits=$((n_exits + 1)); done
  wanted=2
  local client_log
  client_log="$(tornet_node_dir $((${#NODE_NICK[@]} - 1)))/notice.log"
  BOOTSTRAP_MS=""
  while :; do
    dead=$(tornet_alive_all) || tornet_fail "$dead exited while the network started"
    if [ -z "$BOOTSTRAP_MS" ] && grep -q "Bootstrapped 100%" "$client_log" 2>/dev/null; then
      BOOTSTRAP_MS=$(($(peers_now_ms) - T_SPAWN))
    fi
    if [ -n "$BOOTSTRAP_MS" ]; then
      mapfile -t usable < <(tornet_usable_exits)
      if [ "${#usable[@]}" -ge "$n_exits" ]; then break; fi
      if [ "${#usable[@]}" -ge "$wanted" ]; then
        # The rest usually follow within one more consensus.
        [ -n "$all_by" ] || all_by=$(($(peers_now_ms) + 2 * TORNET_VOTING_INTERVAL * 1000))
        [ "$(peers_now_ms)" -lt "$all_by" ] || break
      fi
    fi
    if [ "$(peers_now_ms)" -ge "$deadline" ]; then
      if [ -z "$BOOTSTRAP_MS" ]; then
        tornet_fail "the client did not bootstrap to 100% within $BOOTSTRAP_TIMEOUT_S s"
      fi
      [ "${#usable[@]}" -ge "$wanted" ] && break
      tornet_fail "only ${#usable[@]} exit(s) usable after $BOOTSTRAP_TIMEOUT_S s, $wanted needed"
    fi
    sleep 0.5
  done
  READY_MS=$(($(peers_now_ms) - T_SPAWN))
  USABLE_EXITS=${#usable[@]}
}

tornet_start() {
  local exits=4 no_wait=0
  CONTROL_SOCKET_ON=0
  GEOIP=""
  BOOTSTRAP_TIMEOUT_S=120
  peers_parse_options --exits=exits --control-socket:CONTROL_SOCKET_ON=1 --geoip=GEOIP \
    --bootstrap-timeout=BOOTSTRAP_TIMEOUT_S --no-wait:no_wait=1 -- "$@"
  local max_exits
  max_exits=$(echo "$PEERS_EXITS" | wc -w)
  case "$exits" in '' | *[!0-9]*) peers_die "not a number of exits: '$exits'" ;; esac
  if [ "$exits" -lt 2 ] || [ "$exits" -gt "$max_exits" ]; then peers_die "--exits must be 2 to $max_exits"; fi
  case "$BOOTSTRAP_TIMEOUT_S" in '' | *[!0-9]* | 0) peers_die "not a timeout in seconds: '$BOOTSTRAP_TIMEOUT_S'" ;; esac
  if [ -n "$GEOIP" ] && ! { [ -f "$GEOIP" ] && [ -r "$GEOIP" ]; }; then peers_die "cannot read the GeoIP file $GEOIP"; fi
  command -v tor >/dev/null || peers_die "tor is not installed (apt-get install --no-install-recommends tor)"
  command -v tor-gencert >/dev/null || peers_die "tor-gencert is not installed (it comes with Debian's tor)"

  local t0 pair
  t0=$(peers_now_ms)
  peers_lock
  peers_ensure_user "$TORNET_USER"
  for pair in $PEERS_EXITS; do peers_ensure_user "${pair%%=*}"; done
  peers_ensure_safety_net
  peers_unlock
  # Without the exits' own source addresses nothing could tell them apart.
  # The whole output is read first: grep -q leaving the pipe after the first
  # line could end nft.sh by SIGPIPE on its next one, which pipefail counts.
  local exits_out
  exits_out=$(bash "$PEERS_DIR/nft.sh" exits) && grep -q '^EXITS=on$' <<<"$exits_out" ||
    peers_die "the exits' nftables chains could not be installed"

  PASSWORD=$(peers_random_secret)
  HASHED_PASSWORD=$(tor --quiet --hash-password "$PASSWORD" </dev/null | tail -n1)
  case "$HASHED_PASSWORD" in 16:*) ;; *) peers_die "tor --hash-password gave '$HASHED_PASSWORD'" ;; esac

  tornet_plan "$exits"
  local attempt
  for attempt in 1 2 3; do
    tornet_attempt
    [ "$ATTEMPT_RC" -eq 0 ] && break
    [ "$attempt" -lt 3 ] || peers_die "the network did not come up in three attempts"
    peers_log "retrying with other ports"
  done

  BOOTSTRAP_MS="" READY_MS="" USABLE_EXITS="" CONSENSUS_MS=""
  [ "$no_wait" -eq 1 ] || tornet_wait_consensus
  tornet_start_client
  [ "$no_wait" -eq 1 ] || tornet_wait_ready

  local i dir pid start pid_list="" client_pid client_start
  local nicks="" users="" addrs="" fps=""
  for i in "${!NODE_NICK[@]}"; do
    dir=$(tornet_node_dir "$i")
    read -r pid start <"$dir/pid"
    pid_list+="${pid_list:+,}$pid:$start"
    [ "${NODE_ROLE[i]}" = client ] && client_pid=$pid client_start=$start
    [ "${NODE_ROLE[i]}" = exit ] || continue
    nicks+="${nicks:+,}${NODE_NICK[i]}"
    users+="${users:+,}${NODE_USER[i]}"
    addrs+="${addrs:+,}${NODE_ADDR[i]}"
    fps+="${fps:+,}${NODE_FP[i]}"
  done
  local client_dir
  client_dir=$(tornet_node_dir $((${#NODE_NICK[@]} - 1)))
  echo "PID=$client_pid"
  echo "PID_START=$client_start"
  echo "PIDS=$pid_list"
  echo "NODES=$(
    IFS=,
    echo "${NODE_NICK[*]}"
  )"
  echo "SOCKS_PORT=$SOCKS_PORT"
  echo "CONTROL_PORT=$CONTROL_PORT"
  echo "CONTROL_PASSWORD=$PASSWORD"
  if [ "$CONTROL_SOCKET_ON" -eq 1 ]; then
    echo "CONTROL_SOCKET=$client_dir/control/socket"
    echo "COOKIE_FILE=$client_dir/control/cookie"
  fi
  echo "EXIT_NICKNAMES=$nicks"
  echo "EXIT_USERS=$users"
  echo "EXIT_ADDRESSES=$addrs"
  echo "EXIT_FINGERPRINTS=$fps"
  [ -z "$USABLE_EXITS" ] || echo "USABLE_EXITS=$USABLE_EXITS"
  echo "AUTHORITY_FINGERPRINTS=$(tornet_fps authority)"
  echo "VOTING_INTERVAL=$TORNET_VOTING_INTERVAL"
  echo "LOG=$client_dir/info.log"
  echo "STATE_DIR=$STATE"
  echo "NFT=$PEERS_NFT"
  [ -z "$CONSENSUS_MS" ] || echo "CONSENSUS_MS=$CONSENSUS_MS"
  [ -z "$BOOTSTRAP_MS" ] || echo "BOOTSTRAP_MS=$BOOTSTRAP_MS"
  [ -z "$READY_MS" ] || echo "READY_MS=$READY_MS"
  echo "STARTUP_MS=$(($(peers_now_ms) - t0))"
}

# The janitor sleeps until its keeper ends it, then waits (briefly) for the
# nodes' tors to be gone, so that the keeper removes the state directory after
# their last writes, not while a tor still saves its state into it.
tornet_janitor() {
  local dir=$1 node pid start deadline
  trap 'exit 0' INT
  trap '
    deadline=$(($(peers_now_ms) + 4000))
    for node in "$dir"/nodes/*; do
      [ -s "$node/pid" ] && read -r pid start <"$node/pid" || continue
      while peers_alive "$pid" "$start" && [ "$(peers_now_ms)" -lt "$deadline" ]; do sleep 0.05; done
    done
    exit 0' TERM
  sleep infinity &
  wait $! || true
}

if [ "${1:-}" = __janitor ]; then
  tornet_janitor "${2:?}"
  exit 0
fi
peers_require_root "$@"
case "${1:-}" in
  start) shift; tornet_start "$@" ;;
  stop) tornet_stop_dir "${2:-}" ;;
  *) peers_die "usage: tornet.sh start [--exits N] [--control-socket] [--geoip FILE] [--bootstrap-timeout S] [--no-wait] | tornet.sh stop STATE_DIR" ;;
esac
