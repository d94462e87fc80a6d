#!/usr/bin/env bash
# Three `velquin` node services in a virtual network of namespaces
# (scripts/netns-lab): a relay R on the open segment 5.5.5.0/24, a provider A
# behind a NAT router (10.0.1.0/24 masqueraded to 5.5.5.1) and a downloader
# B behind another (10.0.2.0/24 masqueraded to 5.5.5.2): neither can dial the
# other, both know only R.
#   * A reserves a slot at R ("relay_reservation_accepted", the relayed
#     address through R's public address is kept).
#   * B cannot reach A directly; it finds A as the share's provider through
#     R's DHT, dials it through R and downloads the file over the circuit (R
#     reports the circuit); the file is identical to the shared one.
#   * The relayed connection starts a hole punch (A's "hole_punch_*" line;
#     success is not required: the line tells which way it went).
# Usage: relay_e2e_test.sh PATH_TO_VELQUIN
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/../../p2p/tools/lab_test_common.sh"
source "$(cd "$(dirname "$0")" && pwd)/service_lab.sh"
lab_test_begin "$1" "needs root and nftables (scripts/setup)" nft
VQ=$PEER

lab_init
lab_host relay 5.5.5.10/24
lab_nat gw 5.5.5.1/24 10.0.1
lab_host_behind priv gw 10.0.1.2
lab_nat gw2 5.5.5.2/24 10.0.2
lab_host_behind open gw2 10.0.2.2

start relay --listen-addr /ip4/5.5.5.10/tcp/4311
ready relay
RELAY=/ip4/5.5.5.10/tcp/4311/p2p/$(value "$WORK/relay.status" peer_id)

start priv --listen-addr /ip4/10.0.1.2/tcp/4311 --bootstrap "$RELAY"
start open --listen-addr /ip4/10.0.2.2/tcp/4311 --bootstrap "$RELAY"
ready priv
ready open
PRIV_ID=$(value "$WORK/priv.status" peer_id)

wait_for "$WORK/priv.log" "relay_reservation_accepted relay_peer_id=${RELAY##*/}" 20 ||
  fail "the provider holds no reservation at the relay"
wait_for "$WORK/priv.log" "relay_reservation_active address=$RELAY/p2p-circuit" 5 ||
  fail "the relayed address was not kept"
echo "reserved: $RELAY/p2p-circuit"
if lab_exec open timeout 3 bash -c "exec 3<>/dev/tcp/10.0.1.2/4311" 2>/dev/null; then
  fail "the provider behind its NAT was reached directly"
fi

# Two chunks and a bit, shared by the provider.
mkdir -p "$WORK/share" "$WORK/inbox"
head -c $((2 * 4194304 + 4321)) /dev/urandom > "$WORK/share/report.bin"
(cd "$WORK/share" && node priv --create-share report.bin) > "$WORK/share.out" || fail "create-share"
CID=$(value "$WORK/share.out" cid)
PASSWORD=$(value "$WORK/share.out" password)

# The provider record reaches the relay's DHT within a re-announce period.
TASK=
for ((i = 0; i < 30; i++)); do
  if node open --start-download "$CID" --password "$PASSWORD" --target-dir "$WORK/inbox" > "$WORK/start.out" 2>&1; then
    TASK=$(value "$WORK/start.out" task_id)
    break
  fi
  sleep 1
done
[[ -n "$TASK" ]] || fail "the download did not start: $(cat "$WORK/start.out")"
STATUS=
for ((i = 0; i < 300; i++)); do
  STATUS=$(node open --list-downloads | grep "task_id=$TASK " | sed -n 's/.* status=\([^ ]*\).*/\1/p')
  [[ "$STATUS" == completed ]] && break
  sleep 0.2
done
[[ "$STATUS" == completed ]] || fail "download ended as '$STATUS'"
node open --verify-download "$TASK" > "$WORK/verify.out" || fail "verify-download"
grep -q '^file_size_matches true$' "$WORK/verify.out" || fail "verification: $(cat "$WORK/verify.out")"
node open --inspect-download "$TASK" > "$WORK/inspect.out" || fail "inspect-download"
FINAL=$(value "$WORK/inspect.out" final)
[[ "$FINAL" == "$WORK/inbox/"* ]] || fail "final file outside the target folder: $(cat "$WORK/inspect.out")"
cmp -s "$WORK/share/report.bin" "$FINAL" || fail "the downloaded file differs: $(ls -l "$WORK/inbox")"
grep -q "connection_established peer_id=$PRIV_ID" "$WORK/open.log" || fail "no connection to the provider"
grep -q "download_recorded cid=$CID peer=$(value "$WORK/open.status" peer_id)" "$WORK/priv.log" ||
  fail "the provider did not serve the manifest"
grep -q "relay_server_event event=circuit_accepted" "$WORK/relay.log" || fail "the relay reported no circuit"
echo "download: $CID through the circuit, file identical"

wait_for "$WORK/priv.log" "hole_punch_" 20 || fail "no hole punch on the relayed connection"
grep -h "hole_punch_" "$WORK/priv.log" "$WORK/open.log" | sed 's/^[^ ]* *//'
