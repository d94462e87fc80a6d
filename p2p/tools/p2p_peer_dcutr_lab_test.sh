#!/usr/bin/env bash
# A hole punch between two hosts, each behind its own NAT router, in a virtual
# network of namespaces (scripts/netns-lab):
#
#   a 10.0.1.2 -- gwa (5.5.5.1, masquerade) -- 5.5.5.0/24 -- (masquerade, 5.5.5.2) gwb -- 10.0.2.2 b
#                                                   |
#                                             relay 5.5.5.10
#
# Both routers drop unsolicited connections to themselves, as home routers
# do. The hole runs between the listening ports 4001 of both hosts, which no
# rule opens: the two hosts dial each other from those ports at the same time
# and their SYNs cross in the routers' connection tracking.
#
# The two hosts first share a connection, over which the punch is agreed:
#   forward  through a port forward on gwb (5.5.5.2:4002 to b's second
#            listener); a punches: b dials 5.5.5.1:4001 when the SYNC arrives,
#            a dials 5.5.5.2:4001 half a round trip later. Both hosts are told
#            their outside address (--external).
#   relay    through a circuit at the relay, where b holds a reservation. b
#            receives the relayed connection and punches; a answers. Neither
#            host is told its outside address: each learns it from the
#            relay's Identify (the address the relay observed), since both
#            dial the relay from their listening port.
# The test requires that both sides report the attempt and its result. The
# forward variant prints whether the punch succeeded; the relay variant
# requires the direct connection.
# Usage: p2p_peer_dcutr_lab_test.sh PATH_TO_P2P_PEER [forward|relay]
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/lab_test_common.sh"
MODE=${2:-forward}
[[ $MODE == forward || $MODE == relay ]] || { echo "unknown variant $MODE" >&2; exit 2; }
lab_test_begin "$1" "needs root and nftables (scripts/setup)" nft

lab_init
lab_nat gwa 5.5.5.1/24 10.0.1
lab_nat gwb 5.5.5.2/24 10.0.2
lab_host_behind a gwa 10.0.1.2
lab_host_behind b gwb 10.0.2.2
for gw in gwa gwb; do
  lab_exec "$gw" nft -f - <<'NFT'
table ip lab_router {
  chain input { type filter hook input priority filter; policy accept;
    iifname "eth0" tcp flags & (syn | ack) == syn counter drop
  }
}
NFT
done

# Dumps the routers' drop counters and connection tracking (when the kernel
# shows it), for a punch that did not go through.
router_state() {
  for gw in gwa gwb; do
    echo "== $gw"
    lab_exec "$gw" nft list chain ip lab_router input | grep counter || true
    lab_exec "$gw" cat /proc/net/nf_conntrack 2>/dev/null | grep -E 'dport=400[12]|sport=400[12]' || true
  done
}

# Requires that both sides reported their attempt and result, in their roles.
check_reports() {
  local punches=$1 answers=$2
  grep -q "\"event\":\"dcutr_attempt\".*\"role\":\"initiator\"" "$WORK/$punches.log" || fail "$punches reported no attempt"
  wait_for "$WORK/$punches.log" '"event":"dcutr","result":' 40 || fail "$punches reported no result"
  grep -q "\"event\":\"dcutr_attempt\".*\"role\":\"responder\"" "$WORK/$answers.log" || fail "$answers reported no attempt"
  grep -q '"event":"dcutr","result":' "$WORK/$answers.log" || fail "$answers reported no result"
  echo "a:"; grep -E '"event":"(dcutr|dcutr_attempt|direct_connection)"' "$WORK/a.log" | sed 's/^/  /'
  echo "b:"; grep -E '"event":"(dcutr|dcutr_attempt)"' "$WORK/b.log" | sed 's/^/  /'
}

if [[ $MODE == forward ]]; then
  # The port forward that carries the first connection.
  lab_exec gwb nft -f - <<'NFT'
table ip lab_forward {
  chain pre { type nat hook prerouting priority dstnat; iifname "eth0" tcp dport 4002 dnat to 10.0.2.2:4002; }
}
NFT
  lab_exec gwb nft insert rule ip lab_nat filter_forward ct status dnat accept

  lab_exec b "$PEER" listen --listen /ip4/10.0.2.2/tcp/4001 --listen /ip4/10.0.2.2/tcp/4002 \
    --external /ip4/5.5.5.2/tcp/4001 > "$WORK/b.log" 2>&1 &
  PIDS+=($!)
  wait_for "$WORK/b.log" '"event":"listening"' 10 || fail "b did not listen"
  B_ID=$(field "$WORK/b.log" peer_id)

  lab_exec a timeout 60 "$PEER" dcutr --peer "/ip4/5.5.5.2/tcp/4002/p2p/$B_ID" --listen /ip4/10.0.1.2/tcp/4001 \
    --port-reuse > "$WORK/a.log" 2>&1 || true
  check_reports a b
  if grep -q '"event":"dcutr","result":"success"' "$WORK/a.log"; then
    grep -q '"event":"direct_connection".*"remote_addr":"/ip4/5.5.5.2/tcp/4001' "$WORK/a.log" ||
      fail "the direct connection does not run to b's outside listening port"
    echo "hole punch: succeeded, direct connection 5.5.5.1:4001 <-> 5.5.5.2:4001"
  else
    echo "hole punch: attempted and reported, no direct connection"
    router_state
  fi
  echo "PASS"
  exit 0
fi

# relay: the first connection is a circuit through the relay.
lab_host relay 5.5.5.10/24
lab_exec relay "$PEER" listen --relay-server --listen /ip4/5.5.5.10/tcp/4001 > "$WORK/relay.log" 2>&1 &
PIDS+=($!)
wait_for "$WORK/relay.log" '"event":"listening"' 10 || fail "relay did not listen"
RELAY_ID=$(field "$WORK/relay.log" peer_id)
RELAY=/ip4/5.5.5.10/tcp/4001/p2p/$RELAY_ID

lab_exec b "$PEER" listen --listen /ip4/10.0.2.2/tcp/4001 --port-reuse --reserve "$RELAY" > "$WORK/b.log" 2>&1 &
PIDS+=($!)
wait_for "$WORK/b.log" '"event":"reserved"' 15 || fail "no reservation at the relay"
B_ID=$(field "$WORK/b.log" peer_id)
grep -q "\"event\":\"identified\",\"peer_id\":\"$RELAY_ID\".*\"observed_addr\":\"/ip4/5.5.5.2/tcp/4001\"" "$WORK/b.log" ||
  fail "the relay did not tell b its outside address 5.5.5.2:4001"

lab_exec a timeout 60 "$PEER" --message-timeout-ms 10000 dcutr --peer "$RELAY/p2p-circuit/p2p/$B_ID" \
  --listen /ip4/10.0.1.2/tcp/4001 --port-reuse > "$WORK/a.log" 2>&1 || true
grep -q '"event":"relay_server","detail":"circuit_accepted' "$WORK/relay.log" || fail "the relay carried no circuit"
check_reports b a
if ! grep -q '"event":"dcutr","result":"success"' "$WORK/a.log"; then
  router_state >&2
  fail "no direct connection"
fi
grep -q '"event":"direct_connection".*"remote_addr":"/ip4/5.5.5.2/tcp/4001.*"set_up_as":"client"' "$WORK/a.log" ||
  fail "the direct connection does not run to b's outside listening port, set up by a as the client"
grep -q '"event":"dcutr","result":"success".*"role":"initiator"' "$WORK/b.log" || fail "b reported no success"
echo "hole punch: succeeded over the relay's circuit, direct connection 5.5.5.1:4001 <-> 5.5.5.2:4001"
echo "b's connections:"; grep '"event":"connection_established"' "$WORK/b.log" | sed 's/^/  /'
router_state
echo "PASS"
