#!/usr/bin/env bash
# `velquin` node services in a virtual network of namespaces
# (scripts/netns-lab) where the network misbehaves the way it does for real
# users. One scenario per run (the first argument after the program):
#
#   lan      two hosts on one segment, listening on 0.0.0.0 (so that each
#            announces its loopback address first), no bootstrap: mDNS finds
#            the other and the dial tries its addresses until one reaches it;
#            both are connected without any download asking for it.
#   nat      a relay R and a DHT node D on the open segment 5.5.5.0/24, a
#            provider A behind one NAT router and a downloader B behind
#            another (both routers drop unsolicited connections, as home
#            routers do). A knows only R, B only D, so B learns A's relayed
#            address (with R's peer id in it) from the DHT alone.
#              * the first start-download succeeds (the fetch does not give
#                up on A when its direct dial fails while the relayed one runs);
#              * the relayed connection ends in one hole punch, which
#                succeeds: each side reports one result;
#              * with R gone, a second share moves over the punched
#                connection.
#   failover two providers of one share (the second a copy of the first's
#            home) and a downloader: each chunk comes from one provider (the
#            other sends next to nothing), and when the serving one is killed
#            the other takes over within seconds.
#   relayed  like nat, but a's router keeps a from D (so that a holds a
#            reservation at R alone) and b's router keeps b from R until
#            the download starts (b has never met R): the first
#            start-download reaches a through the relay named in a's
#            provider record.
#   liar     a provider serving the right manifest but wrong blocks: alone,
#            the download ends within seconds with "no provider available";
#            with an honest provider up, a retry completes from it.
#   moved    a provider P and a downloader B on one segment, P's uplink
#            slowed; in the middle of the download B's new connections
#            leave from a new address and the old one goes dead without a
#            FIN or reset (as on a laptop that changes network): B notices
#            the dead connection, reconnects and completes.
#   slow     a provider P behind a slow uplink (3 Mbit/s, as a home line's
#            upload) and a downloader B: a 16 MiB share needs
#            about 45 s on the line, longer than a want may go unanswered
#            (30 s) while the blocks ahead of it arrive. It completes near the
#            line's time, no block is asked for (or sent) twice, and B's log
#            stays small.
# Each prints the figures it measures ("figure NAME VALUE").
# Usage: network_e2e_test.sh PATH_TO_VELQUIN lan|nat|relayed|moved|provider_moved|failover|liar|slow
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/../../p2p/tools/lab_test_common.sh"
source "$(cd "$(dirname "$0")" && pwd)/service_lab.sh"
SCENARIO=${2:-}
lab_test_begin "$1" "needs root, nftables, tc and sqlite3 (scripts/setup)" nft tc sqlite3
VQ=$PEER
lab_init

# stop NAME [SIGNAL]: ends the service in NAME's namespace (its only lasting process).
stop() {
  local ns
  ns=$(lab_ns "$1")
  ip netns pids "$ns" | xargs -r kill -s "${2:-TERM}"
  for ((i = 0; i < 100; i++)); do
    [[ -z "$(ip netns pids "$ns")" ]] && return 0
    sleep 0.1
  done
  fail "the service in $1 did not stop"
}
# no_mdns NAME: NAME neither sends nor hears mDNS (its peers come from the DHT alone).
no_mdns() {
  lab_exec "$1" nft -f - <<'NFT'
table ip no_mdns {
  chain in { type filter hook input priority filter; policy accept; udp dport 5353 drop; }
  chain out { type filter hook output priority filter; policy accept; udp dport 5353 drop; }
}
NFT
}
peer_of() { value "$WORK/$1.status" peer_id; }
now() { date +%s.%N; }
since() { echo "$(now) $1" | awk '{printf "%.1f", $1 - $2}'; }
# share NAME BYTES: NAME shares a file of BYTES random bytes; sets CID, PASSWORD, SRC.
share() {
  mkdir -p "$WORK/share"
  SRC="$WORK/share/$RANDOM.bin"
  head -c "$2" /dev/urandom > "$SRC"
  (cd "$WORK/share" && node "$1" --create-share "$(basename "$SRC")") > "$WORK/share.out" || fail "create-share"
  CID=$(value "$WORK/share.out" cid)
  PASSWORD=$(value "$WORK/share.out" password)
}
# download NAME: one start-download of $CID; sets TASK or fails.
download() {
  mkdir -p "$WORK/inbox-$1"
  node "$1" --start-download "$CID" --password "$PASSWORD" --target-dir "$WORK/inbox-$1" > "$WORK/start.out" 2>&1 ||
    fail "start-download on $1: $(cat "$WORK/start.out")"
  TASK=$(value "$WORK/start.out" task_id)
}
# task_line NAME: the list line of $TASK.
task_line() { node "$1" --list-downloads | grep "task_id=$TASK " || true; }
# completed NAME SECONDS: waits for $TASK to complete and checks the file.
completed() {
  local status=
  for ((i = 0; i < $2 * 5; i++)); do
    status=$(task_line "$1" | sed -n 's/.* status=\([^ ]*\).*/\1/p')
    [[ "$status" == completed ]] && break
    sleep 0.2
  done
  [[ "$status" == completed ]] || fail "download on $1 ended as '$status' after $2 s: $(task_line "$1")"
  node "$1" --inspect-download "$TASK" > "$WORK/inspect.out" || fail "inspect-download"
  cmp -s "$SRC" "$(value "$WORK/inspect.out" final)" || fail "the downloaded file differs"
}
# Home routers: nothing from outside connects to the router itself.
drop_unsolicited() {
  lab_exec "$1" nft -f - <<'NFT'
table ip lab_router {
  chain input { type filter hook input priority filter; policy accept;
    iifname "eth0" tcp flags & (syn | ack) == syn drop
  }
}
NFT
}

case "$SCENARIO" in
lan)
  lab_host a 5.5.5.21/24
  lab_host b 5.5.5.22/24
  start a --listen-addr /ip4/0.0.0.0/tcp/4311
  start b --listen-addr /ip4/0.0.0.0/tcp/4311
  ready a
  ready b
  A=$(peer_of a)
  B=$(peer_of b)
  T0=$(now)
  wait_for "$WORK/a.log" "mdns_discovered peer_id=$B address=/ip4/127.0.0.1/" 20 ||
    fail "a did not discover b's loopback address (the case this scenario is about)"
  wait_for "$WORK/b.log" "connection_established peer_id=$A" 30 || fail "b is not connected to a"
  wait_for "$WORK/a.log" "connection_established peer_id=$B" 5 || fail "a is not connected to b"
  echo "figure lan_connected_secs $(since "$T0")"
  ;;

nat)
  lab_host relay 5.5.5.10/24
  lab_host dht 5.5.5.11/24
  lab_nat gwa 5.5.5.1/24 10.0.1
  lab_nat gwb 5.5.5.2/24 10.0.2
  lab_host_behind a gwa 10.0.1.2
  lab_host_behind b gwb 10.0.2.2
  drop_unsolicited gwa
  drop_unsolicited gwb
  start relay --listen-addr /ip4/5.5.5.10/tcp/4311
  ready relay
  R=/ip4/5.5.5.10/tcp/4311/p2p/$(peer_of relay)
  start dht --listen-addr /ip4/5.5.5.11/tcp/4311 --bootstrap "$R"
  ready dht
  D=/ip4/5.5.5.11/tcp/4311/p2p/$(peer_of dht)
  start a --listen-addr /ip4/10.0.1.2/tcp/4311 --bootstrap "$R"
  start b --listen-addr /ip4/10.0.2.2/tcp/4311 --bootstrap "$D"
  ready a
  ready b
  A=$(peer_of a)
  wait_for "$WORK/a.log" "relay_reservation_active address=$R/p2p-circuit" 30 ||
    fail "the provider holds no relayed address at the relay"
  share a $((2 * 4194304 + 777))  # answered once the announcement reached the DHT
  T0=$(now)
  download b  # the first attempt: no retries
  echo "figure nat_first_attempt ok"
  completed b 120
  echo "figure nat_download_secs $(since "$T0")"
  ! grep -q "relayed address names no relay" "$WORK/b.log" || fail "a relayed address lost its relay's id"
  wait_for "$WORK/a.log" "hole_punch_succeeded remote_peer_id=$(peer_of b)" 30 ||
    fail "no successful hole punch: $(grep -h hole_punch_ "$WORK/a.log" "$WORK/b.log")"
  wait_for "$WORK/b.log" "hole_punch_succeeded remote_peer_id=$A" 10 || fail "b reported no successful punch"
  echo "figure nat_punch ok"
  for side in a b; do
    n=$(grep -c "hole_punch_\(succeeded\|failed\)" "$WORK/$side.log" || true)
    [[ $n -eq 1 ]] || fail "$side reported $n hole punch results for one punch"
  done
  # The relay goes; a second share reaches b over the punched connection.
  stop relay
  share a $((4194304 + 99))
  T0=$(now)
  for ((i = 0; i < 30; i++)); do
    node b --start-download "$CID" --password "$PASSWORD" --target-dir "$WORK/inbox-b" > "$WORK/start.out" 2>&1 && break
    sleep 1
  done
  TASK=$(value "$WORK/start.out" task_id)
  [[ -n "$TASK" ]] || fail "the second download did not start: $(cat "$WORK/start.out")"
  completed b 60
  echo "figure nat_direct_download_secs $(since "$T0")"
  ;;

moved)
  lab_host p 5.5.5.20/24
  lab_host b 5.5.5.30/24
  # 4 MiB chunks at 24 Mbit/s: about 1.4 s a chunk.
  lab_exec p tc qdisc add dev eth0 root tbf rate 24mbit burst 64kb latency 400ms
  start p --listen-addr /ip4/0.0.0.0/tcp/4311
  ready p
  P=/ip4/5.5.5.20/tcp/4311/p2p/$(peer_of p)
  start b --listen-addr /ip4/0.0.0.0/tcp/4311 --bootstrap "$P"
  ready b
  share p $((24 * 4194304))
  download b
  for ((i = 0; i < 300; i++)); do
    chunks=$(task_line b | sed -n 's/.* chunks=\([0-9]*\)\/.*/\1/p')
    [[ ${chunks:-0} -ge 3 ]] && break
    sleep 0.2
  done
  [[ ${chunks:-0} -ge 3 ]] || fail "the download did not get going: $(task_line b)"
  [[ ${chunks:-0} -lt 20 ]] || fail "the download ran too fast to be moved in the middle"
  # b moves: new connections leave from a new address, and whatever goes
  # to or comes from the old one is dropped without a word (no FIN, no
  # reset), as when a laptop leaves one network for another.
  lab_exec b ip addr add 5.5.5.31/24 dev eth0
  lab_exec b ip route replace 5.5.5.0/24 dev eth0 src 5.5.5.31
  lab_exec p nft -f - <<'NFT'
table ip cut {
  chain in { type filter hook input priority filter; policy accept; ip saddr 5.5.5.30 drop; }
  chain out { type filter hook output priority filter; policy accept; ip daddr 5.5.5.30 drop; }
}
NFT
  T0=$(now)
  before=$chunks
  for ((i = 0; i < 120 * 5; i++)); do
    chunks=$(task_line b | sed -n 's/.* chunks=\([0-9]*\)\/.*/\1/p')
    [[ ${chunks:-0} -gt $((before + 1)) ]] && break
    sleep 0.2
  done
  [[ ${chunks:-0} -gt $((before + 1)) ]] || fail "no progress within 120 s of the move: $(task_line b)"
  echo "figure moved_recovery_secs $(since "$T0")"
  completed b 180
  ;;

relayed)
  lab_host relay 5.5.5.10/24
  lab_host dht 5.5.5.11/24
  lab_nat gwa 5.5.5.1/24 10.0.1
  lab_nat gwb 5.5.5.2/24 10.0.2
  lab_host_behind a gwa 10.0.1.2
  lab_host_behind b gwb 10.0.2.2
  drop_unsolicited gwa
  drop_unsolicited gwb
  for h in relay dht a b; do no_mdns "$h"; done
  # a reaches the DHT node D only through R (so that R is a's only relay),
  # and until the download starts nothing of b's reaches R.
  lab_exec gwa nft -f - <<'NFT'
table ip keep_off {
  chain hold { type filter hook forward priority -10; policy accept; ip daddr 5.5.5.11 drop; }
}
NFT
  lab_exec gwb nft -f - <<'NFT'
table ip keep_off {
  chain hold { type filter hook forward priority -10; policy accept; ip daddr 5.5.5.10 drop; }
}
NFT
  start relay --listen-addr /ip4/5.5.5.10/tcp/4311
  ready relay
  R=/ip4/5.5.5.10/tcp/4311/p2p/$(peer_of relay)
  start dht --listen-addr /ip4/5.5.5.11/tcp/4311 --bootstrap "$R"
  ready dht
  D=/ip4/5.5.5.11/tcp/4311/p2p/$(peer_of dht)
  start a --listen-addr /ip4/10.0.1.2/tcp/4311 --bootstrap "$R"
  start b --listen-addr /ip4/10.0.2.2/tcp/4311 --bootstrap "$D"
  ready a
  ready b
  wait_for "$WORK/a.log" "relay_reservation_active address=$R/p2p-circuit" 30 ||
    fail "the provider holds no relayed address at the relay"
  share a $((2 * 4194304 + 777))  # answered once the announcement reached the DHT
  ! grep -q "connection_established peer_id=$(peer_of relay)" "$WORK/b.log" || fail "b met the relay before the download"
  lab_exec gwb nft delete table ip keep_off
  T0=$(now)
  download b  # the first attempt: no retries
  echo "figure relayed_first_attempt ok"
  completed b 120
  echo "figure relayed_download_secs $(since "$T0")"
  ;;

provider_moved)
  lab_host dht 5.5.5.11/24
  lab_host p 5.5.5.20/24
  lab_host b 5.5.5.30/24
  for h in dht p b; do no_mdns "$h"; done
  # 4 MiB chunks at 24 Mbit/s: about 1.4 s a chunk.
  lab_exec p tc qdisc add dev eth0 root tbf rate 24mbit burst 64kb latency 400ms
  start dht --listen-addr /ip4/5.5.5.11/tcp/4311
  ready dht
  D=/ip4/5.5.5.11/tcp/4311/p2p/$(peer_of dht)
  start p --listen-addr /ip4/0.0.0.0/tcp/4311 --bootstrap "$D"
  start b --listen-addr /ip4/5.5.5.30/tcp/4311 --bootstrap "$D"
  ready p
  ready b
  share p $((16 * 4194304))
  download b
  for ((i = 0; i < 300; i++)); do
    chunks=$(task_line b | sed -n 's/.* chunks=\([0-9]*\)\/.*/\1/p')
    [[ ${chunks:-0} -ge 3 ]] && break
    sleep 0.2
  done
  [[ ${chunks:-0} -ge 3 ]] || fail "the download did not get going: $(task_line b)"
  [[ ${chunks:-0} -lt 12 ]] || fail "the download ran too fast to be moved in the middle"
  # p moves: its address is replaced by another, and whatever still goes to
  # or comes from the old one is dropped without a word (no FIN, no reset).
  lab_exec p nft -f - <<'NFT'
table ip cut {
  chain in { type filter hook input priority filter; policy accept; ip daddr 5.5.5.20 drop; }
  chain out { type filter hook output priority filter; policy accept; ip saddr 5.5.5.20 drop; }
}
NFT
  lab_exec p ip addr del 5.5.5.20/24 dev eth0
  lab_exec p ip addr add 5.5.5.40/24 dev eth0
  T0=$(now)
  until [[ "$(task_line b | sed -n 's/.* status=\([^ ]*\).*/\1/p')" == completed ]]; do
    (($(since "$T0" | cut -d. -f1) < 60)) || fail "the download did not complete within 60 s of the move: $(task_line b)"
    sleep 0.5
  done
  echo "figure provider_moved_completed_secs $(since "$T0") chunks_before=$chunks"
  completed b 5  # the file
  ;;

failover | liar)
  # A relay R (everyone's bootstrap), a provider P1, a second provider P2
  # (a copy of P1's home under a new identity, so the same share) and a
  # downloader B, all on the open segment without mDNS (the
  # providers come from the DHT, and R is a relay candidate of each).
  lab_host relay 5.5.5.10/24
  for h in p1:21 p2:22 b:30; do lab_host "${h%%:*}" "5.5.5.${h##*:}/24"; done
  for h in relay p1 p2 b; do no_mdns "$h"; done
  start relay --listen-addr /ip4/5.5.5.10/tcp/4311
  ready relay
  R=/ip4/5.5.5.10/tcp/4311/p2p/$(peer_of relay)
  start p1 --listen-addr /ip4/5.5.5.21/tcp/4311 --bootstrap "$R"
  ready p1
  if [[ $SCENARIO == failover ]]; then CHUNKS=30; else CHUNKS=6; fi
  share p1 $((CHUNKS * 4194304 - 1234))
  stop p1
  cp -a "$WORK/p1" "$WORK/p2"
  sqlite3 "$WORK/p2/data/app.db" "DELETE FROM local_identity;"
  if [[ $SCENARIO == liar ]]; then
    # p2 serves the right manifest but wrong bytes for every chunk.
    for f in "$WORK"/p2/chunks/*/*.bin; do
      head -c "$(stat -c %s "$f")" /dev/urandom > "$f.new" && mv "$f.new" "$f"
    done
  fi
  # Slow uplinks, so that the download is in the middle when things happen.
  for h in p1 p2; do lab_exec "$h" tc qdisc add dev eth0 root tbf rate 40mbit burst 64kb latency 400ms; done
  tx() { lab_exec "$1" cat /sys/class/net/eth0/statistics/tx_bytes; }
  # A restarted provider announces its shares within one re-announce period
  # (20 s), and nothing tells when: the wait outlasts it.
  announced() { sleep 25; }
  if [[ $SCENARIO == failover ]]; then
    start p1 --listen-addr /ip4/5.5.5.21/tcp/4311 --bootstrap "$R"
    start p2 --listen-addr /ip4/5.5.5.22/tcp/4311 --bootstrap "$R"
    ready p1
    ready p2
    announced
    start b --listen-addr /ip4/5.5.5.30/tcp/4311 --bootstrap "$R"
    ready b
    tx1=$(tx p1)
    tx2=$(tx p2)
    download b
    for ((i = 0; i < 600; i++)); do
      chunks=$(task_line b | sed -n 's/.* chunks=\([0-9]*\)\/.*/\1/p')
      [[ ${chunks:-0} -ge 9 ]] && break
      sleep 0.2
    done
    [[ ${chunks:-0} -ge 9 ]] || fail "the download did not get going: $(task_line b)"
    sent1=$(($(tx p1) - tx1))
    sent2=$(($(tx p2) - tx2))
    echo "figure failover_bytes_at_${chunks}_chunks p1=$sent1 p2=$sent2 file=$(stat -c %s "$SRC")"
    # Each chunk came from one provider: the other sent next to nothing.
    if ((sent1 > sent2)); then serving=p1 idle_sent=$sent2; else serving=p2 idle_sent=$sent1; fi
    ((idle_sent < 4194304)) || fail "both providers sent blocks: p1 $sent1 bytes, p2 $sent2 bytes"
    # The serving provider dies; the other takes over.
    before=$chunks
    stop "$serving" KILL
    T0=$(now)
    for ((i = 0; i < 60 * 5; i++)); do
      chunks=$(task_line b | sed -n 's/.* chunks=\([0-9]*\)\/.*/\1/p')
      [[ ${chunks:-0} -gt $((before + 1)) ]] && break
      sleep 0.2
    done
    [[ ${chunks:-0} -gt $((before + 1)) ]] || fail "no progress within 60 s of the kill: $(task_line b)"
    echo "figure failover_secs $(since "$T0")"
    completed b 180
    total=$(($(tx p1) - tx1 + $(tx p2) - tx2))
    echo "figure failover_bytes_total $total file=$(stat -c %s "$SRC")"
  else
    # Only the liar is up: the download ends within seconds, saying why.
    start p2 --listen-addr /ip4/5.5.5.22/tcp/4311 --bootstrap "$R"
    ready p2
    announced
    start b --listen-addr /ip4/5.5.5.30/tcp/4311 --bootstrap "$R"
    ready b
    T0=$(now)
    download b
    status=
    for ((i = 0; i < 60 * 5; i++)); do
      line=$(task_line b)
      status=$(sed -n 's/.* status=\([^ ]*\).*/\1/p' <<< "$line")
      [[ $status != downloading ]] && break
      sleep 0.2
    done
    [[ $status == paused ]] || fail "the download with only a liar did not end within 60 s: $line"
    grep -q "last_error=.*no provider available" <<< "$line" || fail "no clear error: $line"
    echo "figure liar_alone_ends_secs $(since "$T0")"
    grep -q "download_provider_sent_wrong_block.*peer=$(peer_of p2)" "$WORK/b.log" || fail "the liar was not named"
    # The honest provider comes up; a retry goes to it, the liar last.
    start p1 --listen-addr /ip4/5.5.5.21/tcp/4311 --bootstrap "$R"
    ready p1
    announced
    lied=$(tx p2)
    T0=$(now)
    download b
    completed b 120
    echo "figure liar_retry_secs $(since "$T0") liar_bytes_on_retry=$(($(tx p2) - lied))"
  fi
  ;;

slow)
  lab_host p 5.5.5.20/24
  lab_host b 5.5.5.30/24
  start p --listen-addr /ip4/0.0.0.0/tcp/4311
  ready p
  start b --listen-addr /ip4/0.0.0.0/tcp/4311 --bootstrap "/ip4/5.5.5.20/tcp/4311/p2p/$(peer_of p)"
  ready b
  share p $((16 * 1048576))
  # The line: everything P sends passes one 3 Mbit/s bucket.
  lab_exec p tc qdisc add dev eth0 root tbf rate 3mbit burst 32kb latency 400ms
  tx0=$(lab_exec p cat /sys/class/net/eth0/statistics/tx_bytes)
  T0=$(now)
  download b
  completed b 150
  secs=$(since "$T0")
  sent=$(($(lab_exec p cat /sys/class/net/eth0/statistics/tx_bytes) - tx0))
  log_bytes=$(stat -c %s "$WORK/b.log")
  echo "figure slow_download_secs $secs line_secs 44.7 provider_sent=$sent log_bytes=$log_bytes"
  ! grep -q "bitswap_query_stalled_requeued" "$WORK/b.log" ||
    fail "wants of blocks on their way were asked again: $(grep -c bitswap_query_stalled_requeued "$WORK/b.log")"
  ((sent < 16 * 1048576 * 11 / 10)) || fail "the provider sent $sent bytes for a 16 MiB file: blocks went twice"
  ((log_bytes < 256 * 1024)) || fail "the downloader logged $log_bytes bytes"
  ;;

*)
  echo "unknown scenario '$SCENARIO' (lan, nat, relayed, moved, provider_moved, failover, liar, slow)" >&2
  exit 2
  ;;
esac
echo "$SCENARIO: passed"
