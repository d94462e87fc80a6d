#!/usr/bin/env bash
# p2p-peer in a virtual network of namespaces (scripts/netns-lab): an open
# segment 5.5.5.0/24 with a server, a host on it, and a host behind a NAT
# router (10.0.1.0/24 masqueraded to 5.5.5.1).
#   * AutoNAT: the open host is told public, the host behind the NAT private.
#   * /dns4 through the namespace's hosts file, /dnsaddr through dnsmasq's TXT records.
#   * mDNS: two hosts on the segment find and connect to each other; a short
#     time to live expires the one that stops.
# Usage: p2p_peer_lab_test.sh PATH_TO_P2P_PEER
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/lab_test_common.sh"
lab_test_begin "$1" "needs root, nftables and dnsmasq (scripts/setup)" nft dnsmasq

lab_init
lab_host srv 5.5.5.10/24
lab_host open 5.5.5.20/24
lab_nat gw 5.5.5.1/24 10.0.1
lab_host_behind priv gw 10.0.1.2

lab_exec srv "$PEER" listen --listen /ip4/5.5.5.10/tcp/4001 > "$WORK/srv.log" 2>&1 &
PIDS+=($!)
wait_for "$WORK/srv.log" '"event":"listening"' 10 || fail "server did not listen"
SRV_ID=$(field "$WORK/srv.log" peer_id)
SRV=/ip4/5.5.5.10/tcp/4001/p2p/$SRV_ID

# AutoNAT
lab_exec open "$PEER" autonat --peer "$SRV" --listen /ip4/5.5.5.20/tcp/4002 > "$WORK/autonat-open.log" 2>&1 || true
grep -q '"event":"autonat","status":"public"' "$WORK/autonat-open.log" || fail "open host not public"
lab_exec priv "$PEER" autonat --peer "$SRV" --listen /ip4/10.0.1.2/tcp/4003 > "$WORK/autonat-priv.log" 2>&1 || true
grep -q '"event":"autonat","status":"private"' "$WORK/autonat-priv.log" || fail "host behind the NAT not private"
echo "autonat: open host public, NATed host private"

# /dns4 through the hosts file of the namespace
echo "5.5.5.10 server.lab" > "/etc/netns/$(lab_ns open)/hosts"
lab_exec open "$PEER" ping --peer "/dns4/server.lab/tcp/4001/p2p/$SRV_ID" > "$WORK/dns4.log" 2>&1 || true
grep -q '"event":"ping"' "$WORK/dns4.log" || fail "/dns4 ping"
echo "dns4: resolved through the hosts file"

# /dnsaddr through a DNS server in the lab
lab_exec srv dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces --listen-address=5.5.5.10 --port=53 \
  --pid-file="$WORK/dnsmasq.pid" --user=root "--txt-record=_dnsaddr.boot.lab,dnsaddr=$SRV" \
  "--txt-record=_dnsaddr.boot.lab,dnsaddr=/ip4/5.5.5.99/tcp/1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA" \
  > "$WORK/dnsmasq.log" 2>&1 &
PIDS+=($!)
echo "nameserver 5.5.5.10" > "/etc/netns/$(lab_ns open)/resolv.conf"
# Until dnsmasq answers (a few tries on a busy machine), at most 30 s.
for ((i = 0; i < 60; i++)); do
  lab_exec open "$PEER" ping --peer "/dnsaddr/boot.lab/p2p/$SRV_ID" > "$WORK/dnsaddr.log" 2>&1 || true
  grep -q '"event":"ping"' "$WORK/dnsaddr.log" && break
  sleep 0.5
done
grep -q '"event":"ping"' "$WORK/dnsaddr.log" || fail "/dnsaddr ping: $(cat "$WORK/dnsaddr.log")"
echo "dnsaddr: resolved through TXT records and filtered by peer"

# mDNS on the open segment
lab_host m1 5.5.5.31/24
lab_host m2 5.5.5.32/24
lab_exec m1 "$PEER" listen --mdns --mdns-ttl 3 --listen /ip4/5.5.5.31/tcp/4001 > "$WORK/m1.log" 2>&1 &
PIDS+=($!)
lab_exec m2 "$PEER" listen --mdns --mdns-ttl 3 --listen /ip4/5.5.5.32/tcp/4001 > "$WORK/m2.log" 2>&1 &
M2=$!
PIDS+=($M2)
wait_for "$WORK/m2.log" '"event":"listening"' 10 || fail "m2 did not listen"
M2_ID=$(field "$WORK/m2.log" peer_id)
wait_for "$WORK/m1.log" "\"event\":\"mdns_discovered\",\"peer_id\":\"$M2_ID\"" 20 || fail "m1 did not discover m2"
wait_for "$WORK/m1.log" "\"event\":\"connection_established\",\"peer_id\":\"$M2_ID\"" 10 || fail "m1 did not connect to m2"
kill "$M2"
wait_for "$WORK/m1.log" "\"event\":\"mdns_expired\",\"peer_id\":\"$M2_ID\"" 15 || fail "m2 did not expire"
echo "mdns: discovered, connected without an address, expired"
echo "PASS"
