#!/usr/bin/env bash
# check-p2p-includes against small trees of one file each: what it must refuse
# (an include reaching up, out of the layer, into or from a folder with no
# place in the order) and what it must let pass (downward, the own folder,
# tests beside the code). A refusal must name the file and line.
# Usage: check-p2p-includes_test.sh [PATH_TO_CHECK_SCRIPT]
set -uo pipefail
check=${1:-$(cd "$(dirname "$0")" && pwd)/check-p2p-includes}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# file | line written into it | expected exit status | why
cases=(
  'swarm/behaviour.hpp|#include "p2p/protocols/clock.hpp"|1|a lower folder reaching up'
  'multiformats/multiaddr.hpp|#include "p2p/crypto/keys.hpp"|1|multiformats sits below crypto'
  'net_error.hpp|#include "p2p/multiformats/cid.hpp"|1|the files directly in p2p/ sit right above proto/'
  'transport/tcp.hpp|#include "core/shares.hpp"|1|core/ is outside the p2p layer'
  'protocols/kad/kad.cpp|#include "apps/daemon/main.hpp"|1|apps/ is outside the p2p layer'
  'swarm/swarm.hpp|#include "p2p/nowhere/x.hpp"|1|a target folder with no place in the order'
  'extras/x.hpp|#include "p2p/proto/keys.pb.h"|1|a folder with no place in the order'
  'swarm/swarm.cpp|  #  include "p2p/tools/p2p_peer.hpp"|1|spaces around the # change nothing'
  'crypto/keys.cpp|#include "p2p/multiformats/peer_id.hpp"|0|downward'
  'multiformats/peer_id.cpp|#include "p2p/proto/keys.pb.h"|0|proto/ is the lowest folder'
  'protocols/kad/kad_core.hpp|#include "p2p/protocols/kad/record_store.hpp"|0|its own folder'
  'swarm/swarm.hpp|#include "p2p/net_error.hpp"|0|the files directly in p2p/ are below every folder'
  'swarm/swarm_test.cpp|#include "p2p/protocols/identify/identify.hpp"|0|a test may drive the folders above its own'
  'swarm/swarm.hpp|#include <boost/asio.hpp>|0|a system header is no p2p folder'
)

failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r file line want why <<< "$c"
  tree=$work/p2p
  rm -rf "$tree"
  mkdir -p "$tree/$(dirname "$file")"
  printf '%s\n' "$line" > "$tree/$file"
  err=$("$check" "$tree" 2>&1 >/dev/null)
  got=$?
  if [[ $got != "$want" ]]; then
    echo "FAIL ($why): $file with '$line' exited $got, expected $want: $err" >&2
    failed=1
  elif [[ $want == 1 && $err != *"p2p/${file%%/*}"* ]]; then
    echo "FAIL ($why): the refusal does not name the place: $err" >&2
    failed=1
  fi
done
exit $failed
