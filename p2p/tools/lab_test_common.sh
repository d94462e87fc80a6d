# The start every p2p-peer lab test shares, sourced by each: the namespace lab
# (scripts/netns-lab), the prerequisite check, a work folder removed at exit
# with the lab and every process in PIDS, and the helpers below.
#   lab_test_begin PATH_TO_P2P_PEER MESSAGE TOOL...
# sets PEER; without root or one of the TOOLs it prints MESSAGE and skips
# (exit 77), or fails under CI=true.
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../../scripts/netns-lab"

lab_test_begin() {
  PEER=$(realpath "$1")
  local msg=$2 tool ok=true
  shift 2
  [[ $(id -u) -eq 0 ]] || ok=false
  for tool in "$@"; do command -v "$tool" >/dev/null || ok=false; done
  if [[ $ok != true ]]; then
    if [[ "${CI:-}" == true ]]; then echo "missing prerequisite (required because CI=true): $msg" >&2; exit 1; fi
    echo "skipped: $msg"; exit 77
  fi
  WORK=$(mktemp -d)
  PIDS=()
  trap finish EXIT
}

finish() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; lab_cleanup; rm -rf "$WORK"; }
fail() { echo "FAIL: $*" >&2; for f in "$WORK"/*.log; do echo "== $f"; cat "$f"; done >&2; exit 1; }
# wait_for FILE PATTERN SECONDS
wait_for() {
  for ((i = 0; i < $3 * 10; i++)); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
# field FILE NAME: the first string value of NAME in FILE's JSON lines.
field() { sed -n "s/.*\"$2\":\"\\([^\"]*\\)\".*/\\1/p" "$1" | head -1; }
