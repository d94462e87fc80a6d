#!/usr/bin/env bash
# The real window under Xvfb: velquin-desktop takes over a node service that
# already listens on the API port, shows the embedded interface (a screenshot
# is kept under ARTIFACTS), refuses a host command outside its capability,
# survives a drag of a file whose name is not UTF-8 and says why it cannot
# share it, and, when its window is closed, leaves no node child behind.
# Then: a second desktop on the same home leaves the first alone and says
# so in a dialog; a node child that is killed shows as stopped; SIGTERM and
# SIGKILL of the desktop take the node child with it; a foreign program on
# the API port is reported in a dialog.
#   window_xvfb_test.sh VELQUIN_DESKTOP VELQUIN_DESKTOP_TEST VELQUIN CLOSE_WINDOW DRAG_SOURCE ARTIFACTS
# VELQUIN_DESKTOP_TEST is the window with its test seam (a script run in the
# page); the program users get has none.
# Runs inside its own network namespace (scripts/netns-run). Exit 77: a tool
# is missing (a failure under CI=true).
set -uo pipefail
desktop=$1 desktop_test=$2 node=$3 close_window=$4 drag_source=$5 artifacts=$6

for tool in xvfb-run Xvfb xdotool import convert curl /usr/bin/python3 pgrep; do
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
export UBSAN_OPTIONS="print_stacktrace=1:suppressions=$(cd "$(dirname "$0")" && pwd)/ubsan.supp"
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
  for log in desktop2 desktop3 desktop-second desktop-killed desktop-foreign; do
    [[ -s "$work/$log.log" ]] || continue
    echo "--- $log output" >&2
    cat "$work/$log.log" >&2
  done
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
// A file whose name is not UTF-8 is dragged over the window and dropped
// (by the test, over and over until this page has seen one whole drag, from
// its enter to its drop).
out.drags = [];
await new Promise((resolve) => {
  window.velquin.onDragDrop((e) => {
    if (e.type === "enter") out.drags = [];
    out.drags.push(e);
    if (e.type === "drop" && out.drags[0].type === "enter") resolve();
  });
  setTimeout(resolve, 120000);
});
await new Promise((r) => setTimeout(r, 300));
out.dropNotice = (document.querySelector(".error-toast") || {}).textContent || null;
// Other origins stay out of the window: a pop-up and a navigation are refused.
out.popup = window.open("https://example.com/") === null;
location.href = "https://example.com/";
await new Promise((r) => setTimeout(r, 500));
out.url = location.href;
return out;
JS

# The second run's page: waits until the node service has been killed and the
# commands say so, then shows the Settings tab.
cat >"$work/stopped.js" <<'JS'
const out = { errors: [] };
for (let i = 0; i < 1200; i++) {
  try {
    await window.velquin.invoke("daemon_status", {});
  } catch (e) {
    out.errors.push(String(e));
    if (String(e).includes("has stopped")) break;
  }
  await new Promise((r) => setTimeout(r, 100));
}
out.after = await window.velquin.invoke("list_shares", {}).then(() => null, (e) => String(e));
for (const b of document.querySelectorAll("button")) if (b.textContent.includes("Settings")) b.click();
for (let i = 0; i < 300 && !document.body.innerText.includes("has stopped"); i++) await new Promise((r) => setTimeout(r, 100));
out.settings = document.body.innerText;
return out;
JS

cat >"$work/inner.sh" <<'INNER'
set -uo pipefail
# The desktop's node child (its other children are the web view's processes).
node_child() {
  local p
  for p in $(pgrep -P "$1"); do
    [[ "$(readlink "/proc/$p/exe" 2>/dev/null)" == "$(readlink -f "$node")" ]] && echo "$p"
  done
}
VELQUIN_DESKTOP_TEST_SCRIPT="$work/probe.js" "$desktop_test" >"$work/desktop.log" 2>&1 &
dpid=$!
echo "$dpid" >"$work/desktop.pid"
# Up to two minutes for the window and the page's first part.
for _ in $(seq 1200); do xdotool search --onlyvisible --name '^Velquin$' >/dev/null 2>&1 && break; kill -0 "$dpid" 2>/dev/null || break; sleep 0.1; done
if ! kill -0 "$dpid" 2>/dev/null; then wait "$dpid"; echo "exited early with $?" >"$work/desktop.rc"; exit 0; fi
wid=$(xdotool search --onlyvisible --name '^Velquin$' | head -1)
echo "$wid" >"$work/window.id"
xdotool getwindowgeometry "$wid" >"$work/geometry.txt" 2>&1
# The drag: from the drag source's window onto the desktop's, by the pointer,
# repeated until the page has seen a drop (it may not listen yet at first).
"$drag_source" "$work/caf"$'\xe9'".txt" >"$work/drag-source.log" 2>&1 &
spid=$!
for _ in $(seq 300); do xdotool search --onlyvisible --name '^velquin-drag-source$' >/dev/null 2>&1 && break; sleep 0.1; done
sid=$(xdotool search --onlyvisible --name '^velquin-drag-source$' | head -1)
for attempt in $(seq 20); do
  grep -q "test-script" "$work/desktop.log" && break
  kill -0 "$dpid" 2>/dev/null || break
  xdotool mousemove --window "$sid" 100 100 mousedown 1
  for step in 80 60 40 20; do xdotool mousemove --window "$sid" "$step" 100; sleep 0.1; done
  for x in 700 600 500 430; do xdotool mousemove --window "$wid" "$x" 320; sleep 0.2; done
  xdotool mouseup 1
  sleep 0.5
  import -window root "$artifacts/desktop-refused-drop.png"
  for _ in $(seq 30); do grep -q "test-script" "$work/desktop.log" && break; sleep 0.1; done
done
kill "$spid" 2>/dev/null
for _ in $(seq 1200); do grep -q "test-script" "$work/desktop.log" && break; kill -0 "$dpid" 2>/dev/null || break; sleep 0.1; done
if ! kill -0 "$dpid" 2>/dev/null; then wait "$dpid"; echo "exited early with $?" >"$work/desktop.rc"; exit 0; fi
sleep 1
import -window root "$artifacts/desktop-window.png"
# The node child, while the window is open.
node_child "$dpid" >"$work/children.txt"
"$close_window" "$wid"
for _ in $(seq 200); do kill -0 "$dpid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$dpid" 2>/dev/null; then echo "still running" >"$work/desktop.rc"; exit 0; fi
wait "$dpid"
echo $? >"$work/desktop.rc"

# Again: a second desktop on the same home, a killed node child, and SIGTERM.
VELQUIN_DESKTOP_TEST_SCRIPT="$work/stopped.js" "$desktop_test" >"$work/desktop2.log" 2>&1 &
dpid=$!
for _ in $(seq 1200); do xdotool search --onlyvisible --name '^Velquin$' >/dev/null 2>&1 && break; kill -0 "$dpid" 2>/dev/null || break; sleep 0.1; done
for _ in $(seq 600); do node_child "$dpid" >"$work/children2.txt"; [[ -s "$work/children2.txt" ]] && break; kill -0 "$dpid" 2>/dev/null || break; sleep 0.1; done
for _ in $(seq 600); do curl -s --max-time 1 http://127.0.0.1:4370/v1/status >/dev/null && break; kill -0 "$dpid" 2>/dev/null || break; sleep 0.1; done
# The second desktop says that Velquin is already open, in a dialog, and ends.
"$desktop" >"$work/desktop-second.log" 2>&1 &
second=$!
for _ in $(seq 1200); do xdotool search --onlyvisible --name '^Velquin is already open$' >/dev/null 2>&1 && break; kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
if dialog=$(xdotool search --onlyvisible --name '^Velquin is already open$' | head -1) && [[ -n "$dialog" ]]; then
  echo shown >"$work/second-dialog.txt"
  sleep 0.5
  import -window root "$artifacts/desktop-already-open.png"
  "$close_window" "$dialog"
fi
for _ in $(seq 300); do kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
wait "$second"
echo $? >"$work/second.rc"
curl -s --max-time 5 http://127.0.0.1:4370/v1/status >/dev/null && echo answers >"$work/first-after-second.txt"
# The node child is killed: the desktop reaps it and the page says it stopped.
child=$(head -1 "$work/children2.txt")
[[ -n "$child" ]] && kill -KILL "$child"
for _ in $(seq 1200); do grep -q "test-script" "$work/desktop2.log" && break; kill -0 "$dpid" 2>/dev/null || break; sleep 0.1; done
sleep 0.5
import -window root "$artifacts/desktop-node-stopped.png"
if [[ -n "$child" && -e /proc/$child ]]; then echo "left as $(awk '{print $3}' /proc/$child/stat)" >"$work/child2-after-kill.txt"; fi
# The web view's process crashes: the window loads the interface again.
for p in $(pgrep -P "$dpid"); do
  [[ "$(readlink "/proc/$p/exe" 2>/dev/null)" == */WebKitWebProcess ]] && echo "$p" >"$work/web-process.txt"
done
if [[ -s "$work/web-process.txt" ]]; then
  kill -KILL "$(head -1 "$work/web-process.txt")"
  for _ in $(seq 600); do grep -q "reloading the interface" "$work/desktop2.log" && break; sleep 0.1; done
  # Drawn again: the screen is no longer the blank of a dead view.
  for _ in $(seq 60); do
    sleep 1
    import -window root "$artifacts/desktop-web-process-restarted.png"
    d=$(convert "$artifacts/desktop-web-process-restarted.png" -format '%[fx:standard_deviation]' info:)
    /usr/bin/python3 -c "import sys; sys.exit(0 if float('$d') > 0.02 else 1)" && { echo drawn >"$work/redrawn.txt"; break; }
  done
fi
kill -TERM "$dpid"
for _ in $(seq 200); do kill -0 "$dpid" 2>/dev/null || break; sleep 0.1; done
wait "$dpid"
echo $? >"$work/desktop2.rc"

# A desktop killed outright (no exit path of its own runs) takes its node child along.
"$desktop" >"$work/desktop-killed.log" 2>&1 &
dpid=$!
for _ in $(seq 600); do node_child "$dpid" >"$work/children3.txt"; [[ -s "$work/children3.txt" ]] && break; kill -0 "$dpid" 2>/dev/null || break; sleep 0.1; done
for _ in $(seq 600); do curl -s --max-time 1 http://127.0.0.1:4370/v1/status >/dev/null && break; kill -0 "$dpid" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$dpid"
wait "$dpid" 2>/dev/null
child=$(head -1 "$work/children3.txt")
for _ in $(seq 300); do [[ -z "$child" ]] && break; [[ "$(readlink /proc/$child/exe 2>/dev/null)" == "$(readlink -f "$node")" && "$(awk '{print $3}' /proc/$child/stat 2>/dev/null)" != Z ]] || break; sleep 0.1; done
if [[ -n "$child" && "$(readlink /proc/$child/exe 2>/dev/null)" == "$(readlink -f "$node")" && "$(awk '{print $3}' /proc/$child/stat 2>/dev/null)" != Z ]]; then
  echo "$child" >"$work/orphan.txt"
fi

# A foreign program on the API port: the reason shows in a dialog as well.
/usr/bin/python3 -m http.server --bind 127.0.0.1 4370 >"$work/foreign.log" 2>&1 &
foreign=$!
for _ in $(seq 300); do curl -s --max-time 1 -o /dev/null http://127.0.0.1:4370/ && break; sleep 0.1; done
"$desktop" >"$work/desktop-foreign.log" 2>&1 &
dpid=$!
for _ in $(seq 1200); do xdotool search --onlyvisible --name '^Velquin could not start$' >/dev/null 2>&1 && break; kill -0 "$dpid" 2>/dev/null || break; sleep 0.1; done
if dialog=$(xdotool search --onlyvisible --name '^Velquin could not start$' | head -1) && [[ -n "$dialog" ]]; then
  echo shown >"$work/foreign-dialog.txt"
  sleep 0.5
  import -window root "$artifacts/desktop-port-taken.png"
  "$close_window" "$dialog"
fi
for _ in $(seq 300); do kill -0 "$dpid" 2>/dev/null || break; sleep 0.1; done
wait "$dpid"
echo $? >"$work/foreign.rc"
kill "$foreign"
INNER
export work desktop desktop_test node close_window drag_source artifacts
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
# The drag of "caf\xe9.txt": the window lived, the page heard of the drag
# and the drop, with no path it could misread, and said why.
check 'any(e["type"] == "enter" for e in d["drags"])' "the page saw no drag enter"
check 'all(e.get("paths") == [] for e in d["drags"] if e["type"] in ("enter", "drop"))' "a path that is not UTF-8 reached the page"
check 'any("is not valid UTF-8" in r and "caf" in r for e in d["drags"] if e["type"] == "drop" for r in e.get("refused", []))' "the drop did not say why the file was refused"
check '"is not valid UTF-8" in (d["dropNotice"] or "")' "the page did not show why the dropped file was refused"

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

# A second desktop on the same home.
[[ -s "$work/second-dialog.txt" ]] || fail "the second desktop showed no 'already open' dialog"
[[ "$(cat "$work/second.rc")" == 1 ]] || fail "the second desktop ended with $(cat "$work/second.rc")"
grep -q "Velquin is already open" "$work/desktop-second.log" || fail "the second desktop did not say that Velquin is already open"
[[ -s "$work/first-after-second.txt" ]] || fail "the first desktop's node stopped answering after the second desktop"
# The killed node child: reaped, and shown as stopped.
[[ -s "$work/child2-after-kill.txt" ]] && fail "the killed node child was not reaped: $(cat "$work/child2-after-kill.txt")"
line=$(grep -m1 "test-script" "$work/desktop2.log") || fail "the second run's page never finished"
json=${line#*test-script: }
echo "stopped: ${json:0:400}"
check 'any("has stopped (signal 9)" in e for e in d["errors"])' "daemon_status did not say that the node stopped"
check '"has stopped (signal 9)" in (d["after"] or "")' "a command after the node's end did not say that it stopped"
check '"has stopped (signal 9)" in d["settings"] and "Connected" not in d["settings"]' "Settings does not show that the node stopped"
# The crashed web process.
[[ -s "$work/web-process.txt" ]] || fail "the window had no web process to crash"
grep -q "reloading the interface" "$work/desktop2.log" || fail "a crashed web process was not followed by a reload"
[[ -s "$work/redrawn.txt" ]] || fail "the interface was not drawn again after its web process crashed"
# SIGKILL of the desktop.
[[ -s "$work/children3.txt" ]] || fail "the killed desktop had no node child"
[[ -s "$work/orphan.txt" ]] && fail "the node child $(cat "$work/orphan.txt") outlived its killed desktop"
# The foreign program on the API port.
[[ -s "$work/foreign-dialog.txt" ]] || fail "a fatal start-up failure showed no dialog: $(cat "$work/desktop-foreign.log")"
[[ "$(cat "$work/foreign.rc")" == 1 ]] || fail "the desktop ended with $(cat "$work/foreign.rc") beside a foreign listener"
grep -q "is held by" "$work/desktop-foreign.log" || fail "the foreign listener was not named"
# The test seam is not in the program users get.
grep -q VELQUIN_DESKTOP_TEST_SCRIPT "$desktop" && fail "velquin-desktop carries the test-script seam"
if pgrep -f -- "--home $HOME/.velquin" >/dev/null; then fail "a velquin process remains: $(pgrep -af -- "--home $HOME/.velquin")"; fi
echo "PASS"
