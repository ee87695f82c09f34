#!/bin/bash
# The web view costs nothing until the window is shown and is given back once it has stayed
# hidden a while: the real app under Xvfb with a private session bus, as in run.sh. ctest runs
#   xvfb-run -a dbus-run-session -- bash tests/gui/webview.sh APP SIM OUT_DIR
# It takes about 80 s: the view is kept for 60 s after the window hides.
set -u
app=$1 sim=$2 out=$3
. "$(dirname "$0")/lib.sh"

work=$(mktemp -d)
failures=0
app_pid=
GUI_WATCHER_PID=
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
finish() {
  [ -n "$app_pid" ] && gui_running "$app_pid" && kill -KILL "$app_pid" 2>/dev/null
  [ -n "$GUI_WATCHER_PID" ] && kill "$GUI_WATCHER_PID" 2>/dev/null
  if [ "$failures" -eq 0 ]; then
    rm -rf "$work"
  else
    echo "--- app stderr"; cat "$work/app.err" 2>/dev/null
    echo "--- app stdout"; cat "$work/app.out" 2>/dev/null
    echo "kept $work" >&2
  fi
}
trap finish EXIT
# Waits up to $2 seconds for a command to succeed.
within() {
  local seconds=$1 i
  shift
  for i in $(seq $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
# The app's children that are WebKit's processes, ended (zombies) or not: "PID NAME STATE".
webkit_children() {
  local pid
  for pid in $(ps -o pid= --ppid "$app_pid" 2>/dev/null); do
    sed -n 's/^\([0-9]*\) (\(WebKit[^)]*\)) \([A-Za-z]\).*/\1 \2 \3/p' "/proc/$pid/stat" 2>/dev/null
  done
}
no_webkit_children() { [ -z "$(webkit_children)" ]; }
webkit_running() { webkit_children | grep -q ' [^Z]$'; }
webkit_mapped() { grep -q libwebkit2gtk "/proc/$app_pid/maps"; }
# The window's screenshot into $1 once the page has drawn in it (more than a blank window).
page_drawn() {
  local wid=$1 shot=$2 colours=0 attempt
  for attempt in $(seq 15); do
    sleep 1
    /usr/bin/import -window "$wid" "$shot" 2>/dev/null || continue
    colours=$(/usr/bin/identify -format '%k' "$shot" 2>/dev/null || echo 0)
    [ "${colours:-0}" -gt 20 ] && return 0
  done
  echo "the window looks empty ($colours colours)" >&2
  return 1
}
# Escape reaches the page, whose close request the app answers by hiding the window. The page
# may still be loading on a loaded machine: press again until it hides.
escape_hides() {
  local wid=$1 attempt
  for attempt in $(seq 20); do
    xdotool key --window "$wid" Escape
    within 1 sh -c "xwininfo -id $wid | grep -q IsUnMapped" && return 0
  done
  return 1
}
# Shows the window from the menu and checks that the page draws in it and answers (its Escape).
show_and_close() {
  local shot=$1 wid
  gui_click "Sign in…" || { fail "\"Sign in…\" could not be clicked"; return 1; }
  wid=$(gui_window_id Velmora 15) || { fail "the window was not shown"; return 1; }
  page_drawn "$wid" "$shot" || fail "the page did not draw ($shot)"
  webkit_running || fail "no WebKit process runs while the window is shown"
  escape_hides "$wid" || fail "Escape did not hide the window"
}

mkdir -p "$out"
# Signed out, but the sign-in was offered before: the app starts without showing the window,
# and the menu offers "Sign in…".
gui_home "$work/home" "$sim" '{"signed_in": false}'
state_dir=$XDG_DATA_HOME/ai.ostrevalde.velmora.device
mkdir -p "$state_dir"
printf '%s\n' '{"version":1,"cliSeen":true,"askedSignIn":true,"loginItem":false,"askedFollow":true,"askedAx":true}' \
  > "$state_dir/state.json"

gui_start_watcher "$work/items" || { fail "no watcher"; exit 1; }
"$app" > "$work/app.out" 2> "$work/app.err" &
app_pid=$!
gui_wait_item "$work/items" 15 || { fail "the tray item never registered"; exit 1; }
gui_open_menu || fail "the menu could not be opened"
gui_wait_menu '^Sign in…$' 15 || fail "the menu does not offer \"Sign in…\""

# Before any show: no WebKit child, and WebKit not even loaded.
no_webkit_children || fail "WebKit runs before the window was shown: $(webkit_children)"
webkit_mapped && fail "WebKit is loaded before the window was shown"
xdotool search --onlyvisible --name '^Velmora$' > /dev/null && fail "the window shows at start"

show_and_close "$out/webview-first.png"
webkit_mapped || fail "WebKit is not loaded after the window was shown"

# Hidden for a minute, the view goes, with WebKit's processes, reaped.
hidden_at=$SECONDS
if within 90 no_webkit_children; then
  gone=$((SECONDS - hidden_at))
  echo "WebKit's processes were gone $gone s after the window hid"
  [ "$gone" -ge 55 ] || fail "the view was released after $gone s, not after a minute"
else
  fail "WebKit's processes stayed $((SECONDS - hidden_at)) s after the window hid: $(webkit_children)"
fi
gui_running "$app_pid" || { fail "the app did not keep running"; exit 1; }

# Shown again, it draws again in a new view.
show_and_close "$out/webview-again.png"

if grep -E -i -r 'CONSOLE .*ERROR|Content Security Policy|Refused to|menu or window' \
  "$work/app.out" "$work/app.err" "$XDG_STATE_HOME"; then
  fail "the app reported errors"
fi

gui_click Quit || fail "Quit could not be clicked"
within 15 eval '! gui_running $app_pid' || fail "the app did not end after Quit"
wait "$app_pid"
code=$?
app_pid=
[ "$code" -eq 0 ] || fail "after Quit the app ended with $code"

[ "$failures" -eq 0 ] && echo "gui webview: all checks passed"
exit $((failures > 0))
