#!/usr/bin/env bash
# A download over a slow home link, measured: a provider and a downloader
# service on the loopback of a fresh network namespace (scripts/netns-run)
# whose every packet, both ways, passes one token bucket of RATE, as an
# upload line of that rate does; with LOSS_PERCENT, that share of the
# provider's packets is lost on the way (dropped at random where they
# arrive, so that its TCP meets real losses). Prints the figures:
#   figure secs S line_secs L log_bytes B cpu_secs C requeued R
#          provider_cpu_secs P provider_peak_core_percent K loss_percent X
# (the download's time and the time the line needs for the file's bytes, the
# downloader's log size and CPU time, its log lines of re-asked wants, the
# provider's CPU time and the largest share of a core it used over 3 s from
# 10 s into the download on, sampled twice a second; serving a slow line
# takes a few percent, a writer that wakes without progress a whole core).
# Needs root (or user namespaces), tc and nft. Not a test: it runs for minutes.
# VELQUIN_BENCH_LOG: the services' log filter; KEEP_LOGS=DIR: their logs are copied there.
# Usage: slow_link_bench.sh PATH_TO_VELQUIN MIB RATE_MBIT [TIME_LIMIT_SECS [LOSS_PERCENT]]
set -euo pipefail
if [[ "${VELQUIN_SLOW_LINK_INNER:-}" != 1 ]]; then
  export VELQUIN_SLOW_LINK_INNER=1
  exec "$(cd "$(dirname "$0")" && pwd)/../scripts/netns-run" "$0" "$@"
fi
VQ=$(realpath "$1")
MIB=$2
RATE=$3
LIMIT=${4:-3600}
LOSS=${5:-0}
WORK=$(mktemp -d)
PIDS=()
finish() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap finish EXIT
ip link set lo mtu 1500
tc qdisc add dev lo root tbf rate "${RATE}mbit" burst 32kb latency 400ms

node() {
  local name=$1
  shift
  env VELQUIN_LOG=warn "$VQ" --home "$WORK/$name" "$@"
}
value() { sed -n "s/^$2 //p" "$1" | head -1; }
# start NAME API_PORT SWARM_PORT ARGS
start() {
  local name=$1 api=$2 swarm=$3
  shift 3
  node "$name" > /dev/null
  sed -i "s/127.0.0.1:4370/127.0.0.1:$api/" "$WORK/$name/config/config.json"
  env VELQUIN_LOG="${VELQUIN_BENCH_LOG:-info,velquin::swarm_loop=debug}" "$VQ" --home "$WORK/$name" --daemon \
    --listen-addr "/ip4/127.0.0.1/tcp/$swarm" "$@" >> "$WORK/$name.log" 2>&1 &
  PIDS+=($!)
  for ((i = 0; i < 300; i++)); do
    node "$name" --status > "$WORK/$name.status" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$name did not start" >&2
  exit 1
}
start p 4371 4411
start b 4372 4412 --bootstrap "/ip4/127.0.0.1/tcp/4411/p2p/$(value "$WORK/p.status" peer_id)"
P_PID=${PIDS[0]}
B_PID=${PIDS[1]}
if [[ $LOSS != 0 ]]; then
  ip link set lo gso_max_segs 1  # a packet per TCP segment: a loss is one segment's
  nft -f - <<NFT
table ip lossy {
  chain in { type filter hook input priority filter; policy accept;
    tcp sport 4411 numgen random mod 100 < $LOSS drop
  }
}
NFT
fi
mkdir -p "$WORK/share" "$WORK/inbox"
head -c $((MIB << 20)) /dev/urandom > "$WORK/share/file.bin"
(cd "$WORK/share" && node p --create-share file.bin) > "$WORK/share.out"
ticks() { awk '{print $14 + $15}' "/proc/${1:-$B_PID}/stat"; }
cpu0=$(ticks)
pcpu0=$(ticks "$P_PID")
t0=$(date +%s.%N)
(while :; do echo "$(date +%s.%N) $(ticks "$P_PID")"; sleep 0.5; done) > "$WORK/provider_ticks" &
PIDS+=($!)
node b --start-download "$(value "$WORK/share.out" cid)" --password "$(value "$WORK/share.out" password)" \
  --target-dir "$WORK/inbox" > "$WORK/start.out"
TASK=$(value "$WORK/start.out" task_id)
status=
while :; do
  line=$(node b --list-downloads | grep "task_id=$TASK " || true)
  status=$(sed -n 's/.* status=\([^ ]*\).*/\1/p' <<< "$line")
  [[ $status == completed ]] && break
  if [[ $(awk -v a="$(date +%s.%N)" -v b="$t0" 'BEGIN{print (a - b > '"$LIMIT"')}') == 1 ]]; then
    echo "not completed after $LIMIT s: $line" >&2
    break
  fi
  sleep 0.5
done
t1=$(date +%s.%N)
cpu1=$(ticks)
pcpu1=$(ticks "$P_PID")
hz=$(getconf CLK_TCK)
peak=$(awk -v t0="$t0" -v hz="$hz" '{ t[NR] = $1; k[NR] = $2 }
  END {
    peak = 0
    for (i = 1; i <= NR; i++) {
      if (t[i] < t0 + 10) continue
      for (j = i + 1; j <= NR && t[j] - t[i] < 3; j++) {}
      if (j > NR) break
      r = 100 * (k[j] - k[i]) / hz / (t[j] - t[i])
      if (r > peak) peak = r
    }
    printf "%d", peak
  }' "$WORK/provider_ticks")
if [[ $status == completed ]]; then
  node b --inspect-download "$TASK" > "$WORK/inspect.out"
  cmp -s "$WORK/share/file.bin" "$(value "$WORK/inspect.out" final)" ||
    { echo "the downloaded file differs" >&2; exit 1; }
fi
echo "figure secs $(awk -v a="$t1" -v b="$t0" 'BEGIN{printf "%.1f", a - b}')" \
  "line_secs $(awk -v m="$MIB" -v r="$RATE" 'BEGIN{printf "%.1f", m * 8.388608 / r}')" \
  "log_bytes $(stat -c %s "$WORK/b.log")" \
  "cpu_secs $(awk -v a="$cpu1" -v b="$cpu0" -v hz="$hz" 'BEGIN{printf "%.1f", (a - b) / hz}')" \
  "requeued $(grep -c 'requeued' "$WORK/b.log" || true)" \
  "provider_cpu_secs $(awk -v a="$pcpu1" -v b="$pcpu0" -v hz="$hz" 'BEGIN{printf "%.1f", (a - b) / hz}')" \
  "provider_peak_core_percent $peak" "loss_percent $LOSS" "status $status"
if [[ -n "${KEEP_LOGS:-}" ]]; then cp "$WORK"/*.log "$KEEP_LOGS"/; fi
