#!/usr/bin/env bash
# p2p-peer through a circuit relay in a virtual network of namespaces
# (scripts/netns-lab): a relay on the open segment 5.5.5.0/24, a node behind a
# NAT router (10.0.1.0/24 masqueraded to 5.5.5.1) that nobody can dial, and a
# node on the open segment.
#   * The node behind the NAT reserves a slot at the relay and serves a file's
#     blocks; the open node fetches a block from it through the circuit.
#   * The relay allows four circuits per peer: of five connections one node
#     opens through it, the fifth is refused.
# Usage: p2p_peer_relay_lab_test.sh PATH_TO_P2P_PEER
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/lab_test_common.sh"
lab_test_begin "$1" "needs root and nftables (scripts/setup)" nft

lab_init
lab_host relay 5.5.5.10/24
lab_host open 5.5.5.20/24
lab_nat gw 5.5.5.1/24 10.0.1
lab_host_behind priv gw 10.0.1.2

lab_exec relay "$PEER" listen --relay-server --listen /ip4/5.5.5.10/tcp/4001 > "$WORK/relay.log" 2>&1 &
PIDS+=($!)
wait_for "$WORK/relay.log" '"event":"listening"' 10 || fail "relay did not listen"
RELAY=/ip4/5.5.5.10/tcp/4001/p2p/$(field "$WORK/relay.log" peer_id)

# The node behind the NAT cannot be dialled directly.
head -c 200000 /dev/urandom > "$WORK/file"
lab_exec priv "$PEER" serve-blocks --file "$WORK/file" --block-size 65536 --listen /ip4/10.0.1.2/tcp/4002 \
  --reserve "$RELAY" > "$WORK/priv.log" 2>&1 &
PIDS+=($!)
wait_for "$WORK/priv.log" '"event":"reserved"' 15 || fail "no reservation at the relay"
PRIV_ID=$(field "$WORK/priv.log" peer_id)
[[ -n "$PRIV_ID" ]] || PRIV_ID=$(sed -n 's/.*"addrs":\["[^"]*\/p2p-circuit\/p2p\/\([^"]*\)".*/\1/p' "$WORK/priv.log" | head -1)
CIRCUIT="$RELAY/p2p-circuit/p2p/$PRIV_ID"
grep '"event":"reserved"' "$WORK/priv.log" | grep -q "\"$CIRCUIT\"" || fail "reserved line lacks $CIRCUIT"
echo "reserved: $CIRCUIT"
lab_exec open "$PEER" ping --peer "/ip4/10.0.1.2/tcp/4002/p2p/$PRIV_ID" --timeout-ms 2000 > "$WORK/direct.log" 2>&1 &&
  fail "the node behind the NAT was reached directly"

# A block through the circuit, checked against the file.
CID=$(sed -n 's/.*"event":"blocks","cids":\["\([^"]*\)".*/\1/p' "$WORK/priv.log")
[[ -n "$CID" ]] || fail "no block list"
lab_exec open "$PEER" get-blocks --peer "$CIRCUIT" --cid "$CID" > "$WORK/get.log" 2>&1 || fail "get-blocks through the relay"
grep -q "\"event\":\"block\".*\"cid\":\"$CID\"" "$WORK/get.log" || fail "block not received"
grep -q '"event":"relay_server","detail":"circuit_accepted' "$WORK/relay.log" || fail "relay did not report the circuit"
echo "bitswap: block $CID fetched through the circuit"

# Four circuits per peer: the fifth connection is refused by the relay.
lab_exec open "$PEER" ping --peer "$CIRCUIT" --connections 5 > "$WORK/five.log" 2>&1 || true
[[ $(grep -c '"event":"ping"' "$WORK/five.log") -eq 4 ]] || fail "expected four pinged circuits"
grep -q '"event":"error".*RESOURCE_LIMIT_EXCEEDED' "$WORK/five.log" || fail "fifth circuit not refused"
echo "limits: the fifth circuit of one peer is refused (RESOURCE_LIMIT_EXCEEDED)"
