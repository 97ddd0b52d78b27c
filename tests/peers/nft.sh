#!/usr/bin/env bash
# The nftables safety net of the peer daemons (see lib.sh):
#
#   nft.sh count    prints NFT=on and BLOCKED=N (packets the daemon users sent
#                   beyond loopback, all rejected), or NFT=off and REASON=...
#   nft.sh rules    prints UIDS=... (the users the net confines) and the rules
#   nft.sh reset    sets the counter back to 0 after a leak was looked into
#   nft.sh exits    installs (or refreshes) the chains of the private Tor
#                   network's exits (see PEERS_EXITS in lib.sh): each exit
#                   user's packets leave from the exit's own 127.0.0.x and are
#                   confined to loopback in a chain of their own; prints
#                   EXITS=on and EXIT=USER,UID,ADDRESS per exit
#   nft.sh selftest proves the rules work, in a network namespace of its own
#                   (nothing there can leave the machine, and the real counter
#                   is untouched): prints what each connection attempt did
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

nft_off() {
  echo "NFT=off"
  echo "REASON=$1"
  exit 0
}

nft_count() {
  command -v nft >/dev/null 2>&1 || nft_off "nft is not installed"
  local n
  if ! n=$(peers_blocked_count); then
    # The table appears with the first daemon start; before that nothing
    # could have leaked through it.
    if nft list tables >/dev/null 2>&1; then
      nft list table inet "$PEERS_NFT_TABLE" >/dev/null 2>&1 && peers_die "table $PEERS_NFT_TABLE has no counter 'blocked'"
      nft_off "table inet $PEERS_NFT_TABLE is not installed (no daemon started yet)"
    fi
    nft_off "nftables cannot be used here: $(nft list tables 2>&1 | head -n1)"
  fi
  echo "NFT=on"
  echo "BLOCKED=$n"
}

nft_rules() {
  local chain
  chain=$(nft list chain inet "$PEERS_NFT_TABLE" output 2>&1) || nft_off "$chain"
  echo "NFT=on"
  echo "UIDS=$(echo "$chain" | sed -n 's/.*meta skuid \({[^}]*}\|[0-9]*\).*/\1/p' | head -n1 | tr -d '{} ')"
  echo "$chain" | sed -n 's/^[[:space:]]*\(meta skuid .*\)$/RULE=\1/p'
}

# The exits get a filter chain of their own besides "output": a start script
# with an older user list rewrites "output" without them, and must not lift
# their confinement while a network runs. The SNAT chain gives each exit user
# its own source address; only loopback destinations get there, everything
# else was rejected on the way out.
nft_exits() {
  command -v nft >/dev/null 2>&1 || peers_die "nft is not installed: the exits cannot be told apart without it"
  local t=$PEERS_NFT_TABLE pair user address uid uids="" snat="" listing=""
  peers_lock
  for pair in $PEERS_EXITS; do
    user=${pair%%=*}
    address=${pair#*=}
    peers_ensure_user "$user"
    uid=$(id -u "$user") || peers_die "no uid for $user"
    uids="${uids:+$uids, }$uid"
    snat+="add rule inet $t exit_snat meta skuid $uid ip daddr 127.0.0.0/8 snat ip to $address"$'\n'
    listing+="EXIT=$user,$uid,$address"$'\n'
  done
  local err
  if ! err=$(nft -f - 2>&1 <<EOF
add table inet $t
add counter inet $t blocked
add chain inet $t exit_output { type filter hook output priority filter; policy accept; }
flush chain inet $t exit_output
add rule inet $t exit_output meta skuid { $uids } ip daddr != 127.0.0.0/8 meta l4proto tcp counter name blocked reject with tcp reset
add rule inet $t exit_output meta skuid { $uids } ip daddr != 127.0.0.0/8 counter name blocked reject
add rule inet $t exit_output meta skuid { $uids } ip6 daddr != ::1 meta l4proto tcp counter name blocked reject with tcp reset
add rule inet $t exit_output meta skuid { $uids } ip6 daddr != ::1 counter name blocked reject
add chain inet $t exit_snat { type nat hook postrouting priority srcnat; policy accept; }
flush chain inet $t exit_snat
$snat
EOF
  ); then
    peers_die "could not install the exits' chains: $err"
  fi
  peers_unlock
  echo "EXITS=on"
  printf '%s' "$listing"
}

# Addresses that stand for "beyond loopback" inside the private namespace,
# where they sit on its own lo device.
SELFTEST_OTHER4=198.18.0.1
SELFTEST_OTHER6=2001:db8::1
SELFTEST_USER=exitwatch-msocks
SELFTEST_PORT=1080

selftest_connect() {
  local user=$1 host=$2 run=()
  if [ "$user" != root ]; then
    run=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups --)
  fi
  if timeout 5 "${run[@]}" bash -c "exec 3<>/dev/tcp/$host/$SELFTEST_PORT" 2>/dev/null; then
    echo connected
  else
    echo refused
  fi
}

nft_selftest_inside() {
  ip link set lo up
  ip addr add "$SELFTEST_OTHER4/32" dev lo
  ip -6 addr add "$SELFTEST_OTHER6/128" dev lo nodad
  peers_ensure_user "$SELFTEST_USER"
  peers_ensure_safety_net
  [ "$PEERS_NFT" = on ] || peers_die "nftables cannot be used in the namespace"
  command -v microsocks >/dev/null || peers_die "microsocks is needed as the listener"
  # Any listener on all addresses does; root is not confined, so it can
  # show that the listener answers on the "other" addresses.
  microsocks -i :: -p "$SELFTEST_PORT" </dev/null >/dev/null 2>&1 &
  local listener=$! start i
  start=$(peers_start_time "$listener")
  for ((i = 0; i < 100; i++)); do
    peers_listens "$listener" "$SELFTEST_PORT" && break
    sleep 0.02
  done
  echo "ROOT_OTHER4=$(selftest_connect root "$SELFTEST_OTHER4")"
  echo "ROOT_OTHER6=$(selftest_connect root "$SELFTEST_OTHER6")"
  echo "USER_LOOPBACK4=$(selftest_connect "$SELFTEST_USER" 127.0.0.1)"
  echo "USER_LOOPBACK6=$(selftest_connect "$SELFTEST_USER" ::1)"
  echo "USER_OTHER4=$(selftest_connect "$SELFTEST_USER" "$SELFTEST_OTHER4")"
  echo "USER_OTHER6=$(selftest_connect "$SELFTEST_USER" "$SELFTEST_OTHER6")"
  echo "BLOCKED=$(peers_blocked_count)"
  selftest_exits
  peers_end_process "$listener" "$start"
}

# The source address the listener sees for a connection that USER opens to
# 127.0.0.1, read from the listener's side while the connection is held.
selftest_source() {
  local user=$1 holder start i peer=""
  setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups -- \
    bash -c "exec 3<>/dev/tcp/127.0.0.1/$SELFTEST_PORT && sleep 5" 2>/dev/null &
  holder=$!
  start=$(peers_start_time "$holder") || start=0
  for ((i = 0; i < 100; i++)); do
    peer=$(ss -Htn state established "( sport = :$SELFTEST_PORT )" 2>/dev/null | awk '{print $4}' | head -n1)
    [ -n "$peer" ] && break
    sleep 0.02
  done
  peers_end_process "$holder" "$start"
  wait "$holder" 2>/dev/null || true
  peer=${peer%:*}
  peer=${peer#[}
  peer=${peer%]}
  # The listener takes both families: IPv4 peers show as ::ffff:a.b.c.d.
  echo "${peer#::ffff:}"
}

# The exits' chains: each exit user arrives from its own address, other users
# keep theirs, and an exit cannot reach beyond loopback either. Reported after
# BLOCKED, whose count covers the daemon users' attempts only.
selftest_exits() {
  local out pair user address n=0
  out=$(nft_exits) || peers_die "nft.sh exits failed in the namespace"
  echo "$out"
  echo "OTHER_USER_SOURCE=$(selftest_source "$SELFTEST_USER")"
  for pair in $PEERS_EXITS; do
    n=$((n + 1))
    user=${pair%%=*}
    address=${pair#*=}
    echo "EXIT${n}_ADDRESS=$address"
    echo "EXIT${n}_SOURCE=$(selftest_source "$user")"
  done
  user=${PEERS_EXITS%%=*}
  echo "EXIT_OTHER4=$(selftest_connect "$user" "$SELFTEST_OTHER4")"
  echo "EXIT_OTHER6=$(selftest_connect "$user" "$SELFTEST_OTHER6")"
  echo "BLOCKED_WITH_EXITS=$(peers_blocked_count)"
}

nft_selftest() {
  command -v unshare >/dev/null || {
    echo "SELFTEST=unavailable"
    echo "REASON=unshare is not installed"
    return 0
  }
  local out
  if ! out=$(unshare --net true 2>&1); then
    echo "SELFTEST=unavailable"
    echo "REASON=cannot make a network namespace: $out"
    return 0
  fi
  echo "SELFTEST=ran"
  timeout 60 unshare --net bash "$0" __selftest
}

peers_require_root "$@"
case "${1:-}" in
  count) nft_count ;;
  rules) nft_rules ;;
  reset)
    nft reset counter inet "$PEERS_NFT_TABLE" blocked >/dev/null || peers_die "could not reset the counter"
    echo "BLOCKED=0"
    ;;
  exits) nft_exits ;;
  selftest) nft_selftest ;;
  __selftest) nft_selftest_inside ;;
  *) peers_die "usage: nft.sh count|rules|reset|exits|selftest" ;;
esac
