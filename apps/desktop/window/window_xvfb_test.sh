#!/usr/bin/env bash
# The real window under Xvfb: velquin-desktop takes over a node service that
# already listens on the API port, shows the embedded interface (a screenshot
# is kept under ARTIFACTS), refuses a host command outside its capability,
# and, when its window is closed, leaves no node child behind.
#   window_xvfb_test.sh VELQUIN_DESKTOP VELQUIN CLOSE_WINDOW ARTIFACTS
# Runs inside its own network namespace (scripts/netns-run). Exit 77: a tool
# is missing (a failure under CI=true).
set -uo pipefail
desktop=$1 node=$2 close_window=$3 artifacts=$4

for tool in xvfb-run Xvfb xdotool import convert curl /usr/bin/python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "missing prerequisite: $tool (apt-get install xvfb xdotool imagemagick curl)" >&2
    [[ "${CI:-}" == true ]] && exit 1
    exit 77
  fi
done

work=$(mktemp -d)
export HOME=$work/home
mkdir -p "$HOME" "$artifacts"
export ASAN_OPTIONS=detect_leaks=0
# The desktop finds the node program beside itself or on PATH.
export PATH="$(dirname "$node"):$PATH"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- desktop output" >&2
  cat "$work/desktop.log" >&2 2>/dev/null
  echo "--- second desktop output" >&2
  cat "$work/desktop2.log" >&2 2>/dev/null
  exit 1
}

status() { curl -s --max-time 2 http://127.0.0.1:4370/v1/status; }

# A node service already on the API port, on the same home.
"$node" --home "$HOME/.velquin" --daemon >"$work/old-node.log" 2>&1 &
old=$!
pids+=("$old")
# Up to a minute: a sanitizer build starts slowly on a busy machine.
for _ in $(seq 600); do status >/dev/null && break; kill -0 "$old" 2>/dev/null || break; sleep 0.1; done
status >/dev/null || fail "the first node service never answered: $(cat "$work/old-node.log")"

cat >"$work/probe.js" <<'JS'
const out = {};
try {
  await window.velquin.invoke("window_set_title", { title: "x" });
  out.refused = null;
} catch (e) {
  out.refused = String(e);
}
out.menu = await window.velquin.invoke("menu_new", {}).then(() => null, (e) => String(e));
out.version = await window.velquin.invoke("app_version", {});
out.title = await window.velquin.invoke("window_title", {});
out.size = await window.velquin.invoke("window_inner_size", {});
out.status = await window.velquin.invoke("daemon_status", {});
out.badArg = await window.velquin.invoke("delete_download", { taskId: 3.5 }).then(() => null, (e) => String(e));
const inline = document.createElement("script");
inline.textContent = "window.__inlineRan = true;";
document.head.appendChild(inline);
out.inlineRan = window.__inlineRan === true;
for (let i = 0; i < 100 && !document.body.innerText.includes("Share"); i++) await new Promise((r) => setTimeout(r, 100));
out.text = document.body.innerText.slice(0, 200);
out.stylesheets = document.styleSheets.length;
// Other origins stay out of the window: a pop-up and a navigation are refused.
out.popup = window.open("https://example.com/") === null;
location.href = "https://example.com/";
await new Promise((r) => setTimeout(r, 500));
out.url = location.href;
return out;
JS

cat >"$work/inner.sh" <<'INNER'
set -uo pipefail
VELQUIN_DESKTOP_TEST_SCRIPT="$work/probe.js" "$desktop" >"$work/desktop.log" 2>&1 &
dpid=$!
echo "$dpid" >"$work/desktop.pid"
for _ in $(seq 600); do grep -q "test-script" "$work/desktop.log" && break; kill -0 "$dpid" 2>/dev/null || break; sleep 0.1; done
if ! kill -0 "$dpid" 2>/dev/null; then wait "$dpid"; echo "exited early with $?" >"$work/desktop.rc"; exit 0; fi
wid=$(xdotool search --onlyvisible --name '^Velquin$' | head -1)
echo "$wid" >"$work/window.id"
xdotool getwindowgeometry "$wid" >"$work/geometry.txt" 2>&1
sleep 1
import -window root "$artifacts/desktop-window.png"
# The node child, while the window is open.
pgrep -P "$dpid" >"$work/children.txt"
"$close_window" "$wid"
for _ in $(seq 200); do kill -0 "$dpid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$dpid" 2>/dev/null; then echo "still running" >"$work/desktop.rc"; exit 0; fi
wait "$dpid"
echo $? >"$work/desktop.rc"

# Again, ended by SIGTERM this time: the same exit path.
"$desktop" >"$work/desktop2.log" 2>&1 &
dpid=$!
for _ in $(seq 300); do xdotool search --onlyvisible --name '^Velquin$' >/dev/null 2>&1 && break; kill -0 "$dpid" 2>/dev/null || break; sleep 0.1; done
for _ in $(seq 300); do pgrep -P "$dpid" >"$work/children2.txt" && break; kill -0 "$dpid" 2>/dev/null || break; sleep 0.1; done
for _ in $(seq 300); do curl -s --max-time 1 http://127.0.0.1:4370/v1/status >/dev/null && break; kill -0 "$dpid" 2>/dev/null || break; sleep 0.1; done
kill -TERM "$dpid"
for _ in $(seq 200); do kill -0 "$dpid" 2>/dev/null || break; sleep 0.1; done
wait "$dpid"
echo $? >"$work/desktop2.rc"
INNER
export work desktop close_window artifacts
# -noreset: by default the X server resets when its last client leaves, and a
# desktop started while it resets (the second run, right after the first
# window closed) finds no display.
xvfb-run -a -s "-screen 0 1280x800x24 -noreset" bash "$work/inner.sh" || fail "xvfb-run failed"
grep -q "exited early" "$work/desktop.rc" 2>/dev/null && fail "velquin-desktop $(cat "$work/desktop.rc") before the page ran"
cat "$work/desktop.log" >"$artifacts/desktop-window.log"

line=$(grep -m1 "test-script" "$work/desktop.log") || fail "the page never ran the probe"
json=${line#*test-script: }
echo "probe: $json"
check() { /usr/bin/python3 -c 'import json,sys; d=json.loads(sys.argv[1]); sys.exit(0 if eval(sys.argv[2]) else 1)' "$json" "$1" || fail "$2"; }
check 'd["refused"] == "host command `window_set_title` is not allowed for window `main`"' "a host command outside the capability was not refused"
check '"not supported on this platform" in d["menu"]' "an allowed menu command did not say it is unsupported"
check 'd["version"] == "1.1.0" and d["title"] == "Velquin"' "wrong identity"
check 'd["size"] == {"width": 860, "height": 640}' "the window is not 860x640"
check 'd["status"]["version"] == "1.1.0" and d["status"]["api_addr"] == "127.0.0.1:4370"' "daemon_status did not reach the node"
check '"taskId" in d["badArg"]' "a fractional taskId was accepted"
check 'd["inlineRan"] is False' "an inline script ran"
check 'd["stylesheets"] >= 1 and "Share" in d["text"]' "the interface was not drawn"
check 'd["url"] == "velquin://app/index.html"' "the page is not the app's own"

grep -q "Geometry: 860x640" "$work/geometry.txt" || fail "window geometry: $(cat "$work/geometry.txt")"
[[ -s "$artifacts/desktop-window.png" ]] || fail "no screenshot"
deviation=$(convert "$artifacts/desktop-window.png" -format '%[fx:standard_deviation]' info:)
/usr/bin/python3 -c "import sys; sys.exit(0 if float('$deviation') > 0.02 else 1)" || fail "the screenshot is blank"

# The first node service was taken over.
kill -0 "$old" 2>/dev/null && [[ "$(cat /proc/$old/stat 2>/dev/null | awk '{print $3}')" != Z ]] && fail "the first node service still runs"
child=$(head -1 "$work/children.txt")
[[ -n "$child" ]] || fail "the desktop had no node child"
[[ "$(readlink /proc/$child/exe 2>/dev/null || echo gone)" != "$(readlink -f "$node")" ]] || fail "the node child $child outlived the window"
[[ "$(cat "$work/desktop.rc")" == 0 ]] || fail "velquin-desktop ended with $(cat "$work/desktop.rc")"
status >/dev/null && fail "a node service still answers after the window closed"
check 'd["popup"] is True' "a pop-up to another origin was opened"
child2=$(head -1 "$work/children2.txt")
[[ -n "$child2" ]] || fail "the second run had no node child"
[[ "$(cat "$work/desktop2.rc")" == 0 ]] || fail "SIGTERM ended velquin-desktop with $(cat "$work/desktop2.rc")"
[[ "$(readlink /proc/$child2/exe 2>/dev/null || echo gone)" != "$(readlink -f "$node")" ]] || fail "the node child outlived SIGTERM"
if pgrep -f -- "--home $HOME/.velquin" >/dev/null; then fail "a velquin process remains: $(pgrep -af -- "--home $HOME/.velquin")"; fi
echo "PASS"
