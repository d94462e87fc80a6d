#!/usr/bin/env bash
# A hole punch between two hosts, each behind its own NAT router, in a virtual
# network of namespaces (scripts/netns-lab):
#
#   a 10.0.1.2 -- gwa (5.5.5.1, masquerade) -- 5.5.5.0/24 -- (masquerade, 5.5.5.2) gwb -- 10.0.2.2 b
#
# Both routers drop unsolicited connections to themselves, as home routers
# do. The two hosts first share a connection through a port forward on gwb
# (5.5.5.2:4002 to b's second listener); over it, a punches a hole between
# the listening ports 4001 of both hosts, which no rule opens: b dials
# 5.5.5.1:4001 when the SYNC arrives, a dials 5.5.5.2:4001 half a round
# trip later, and the two SYNs cross in the routers' connection tracking.
# The test requires that both sides report the attempt and its result; it
# prints whether the punch succeeded.
# Usage: p2p_peer_dcutr_lab_test.sh PATH_TO_P2P_PEER
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/lab_test_common.sh"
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
    iifname "eth0" tcp flags & (syn | ack) == syn drop
  }
}
NFT
done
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

grep -q '"event":"dcutr_attempt"' "$WORK/a.log" || fail "a reported no attempt"
grep -q '"event":"dcutr","result":' "$WORK/a.log" || fail "a reported no result"
wait_for "$WORK/b.log" '"event":"dcutr_attempt"' 5 || fail "b reported no attempt"
wait_for "$WORK/b.log" '"event":"dcutr","result":' 20 || fail "b reported no result"
echo "a (initiator):"; grep -E '"event":"(dcutr|dcutr_attempt|direct_connection)"' "$WORK/a.log" | sed 's/^/  /'
echo "b (responder):"; grep -E '"event":"(dcutr|dcutr_attempt)"' "$WORK/b.log" | sed 's/^/  /'
if grep -q '"event":"dcutr","result":"success"' "$WORK/a.log"; then
  grep -q '"event":"direct_connection".*"remote_addr":"/ip4/5.5.5.2/tcp/4001"' "$WORK/a.log" ||
    fail "the direct connection does not run to b's outside listening port"
  echo "hole punch: succeeded, direct connection 5.5.5.1:4001 <-> 5.5.5.2:4001"
else
  echo "hole punch: attempted and reported, no direct connection"
fi
echo "PASS"
