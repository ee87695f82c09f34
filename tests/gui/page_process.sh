#!/bin/bash
# The page's own web process dies while the window shows (kill -9 of the WebKitWebProcess below
# the window's program): the page loads again, and the window answers Escape and its buttons
# again (within 3 s on a quiet machine: bench/app_bounds.sh); the app's log says why, once per
# end. The fourth end within a minute ends the window's program, which the app starts again as
# after a crash: the window shows again. The real app under Xvfb with a private session bus, as
# in run.sh. ctest runs
#   tests/gui/xvfb.sh dbus-run-session -- bash tests/gui/page_process.sh APP SIM OUT_DIR
set -u
. "$(dirname "$0")/lib.sh"
gui_begin "$@"
# The page is read as assistive technologies read it.
unset NO_AT_BRIDGE

ended="the page's web process ended (it crashed or was killed): the page is loaded again"
too_often="the page's web process ended 4 times within a minute (it crashed or was killed)"
program() { ps -o pid=,comm= --ppid "$GUI_APP_PID" | awk '$2 == "velmora-window" {print $1}'; }
page_process() {
  local pid
  pid=$(program)
  [ -n "$pid" ] && ps -o pid=,comm= --ppid "$pid" | awk '$2 ~ /^WebKitWebProces/ {print $1}'
}
window() { xdotool search --onlyvisible --name '^Velmora$' 2> /dev/null | head -n 1; }
# The page's document (tests/gui/page.py) in the window program's window, once its screen shows.
page_document() {
  local pid
  pid=$(program)
  [ -n "$pid" ] && timeout 10 "$GUI_PYTHON" "$GUI_LIB_DIR/page.py" document "$pid" 2> /dev/null
}
# The page has loaded (again): a document other than the one the last kill ended shows its screen.
# A web process killed while WebKit still starts it would end the window's program at once, as a
# crash: each kill waits for this.
loaded() { page=$(page_document) && [ "$page" != "$killed_page" ]; }
# The sign-in the page's "Sign in" button asks for reached the simulated CLI.
signing_in() { grep -q '"command":"login --json"' "$HOME/.local/bin/velmora-sim.record.jsonl"; }
# Kills the page's web process once its page has loaded; false, the failure counted, when the page
# did not load or there is no web process.
kill_page() {
  local pid
  gui_within 60 loaded || { gui_fail "the page did not load"; return 1; }
  pid=$(page_process)
  [ -n "$pid" ] || { gui_fail "no web process to kill"; return 1; }
  kill -KILL "$pid"
  killed_at=$(gui_now_us)
  killed_pid=$pid
  killed_page=$page
}
since_kill() { gui_ms_since "$killed_at"; }
# Presses KEY in the shown window WID every 0.1 s, for 30 s after the kill (a limit a loaded
# machine meets), until CHECK succeeds. The app's own bound, 3 s, is bench/app_bounds.sh's, which
# reads the lines that tell how soon. The key is released as it was pressed (see webview.sh): a
# window hidden in between would leave it held.
answers() {
  local key=$1 wid=$2
  shift 2
  while [ "$(since_kill)" -lt 30000 ]; do
    "$@" && return 0
    xdotool key --window "$wid" "$key" keyup "$key" 2> /dev/null
    sleep 0.1
  done
  "$@"
}
# A new web process for the page.
reloaded() { local pid; pid=$(page_process) && [ -n "$pid" ] && [ "$pid" != "$killed_pid" ]; }
killed_pid=
killed_page=
page=

gui_start_offering_sign_in "$GUI_APP" "$GUI_SIM" || exit 1
# A sign-in that waits for the browser for a minute: the window stays on its screen meanwhile.
printf '%s\n' '{"signed_in": false, "login": {"delay": 60}}' > "$HOME/.local/bin/velmora-sim.json"
gui_click "Sign in…" || { gui_fail "\"Sign in…\" could not be clicked"; exit 1; }
gui_within 60 eval '[ -n "$(window)" ]' || { gui_fail "the window was not shown"; exit 1; }
gui_within 30 eval '[ -n "$(page_process)" ]' || { gui_fail "no web process for the page"; exit 1; }
first_program=$(program)

echo "--- killed while the sign-in offer shows: Escape"
wid=$(window)
kill_page || exit 1
if answers Escape "$wid" eval '[ -z "$(window)" ]'; then
  echo "Escape hid the window $(since_kill) ms after the kill"
else
  gui_fail "Escape did not hide the window within 30 s of the kill"
fi
gui_within 30 eval '[ "$(gui_log_count "$ended")" -eq 1 ]' ||
  gui_fail "the end was not logged once: $(gui_log_count "$ended")"

echo "--- killed again: the button"
gui_click "Sign in…" || gui_fail "\"Sign in…\" could not be clicked"
gui_within 60 eval '[ -n "$(window)" ]' || { gui_fail "the window was not shown again"; exit 1; }
gui_within 60 reloaded || { gui_fail "no new web process for the page"; exit 1; }
wid=$(window)
kill_page || exit 1
if answers Return "$wid" signing_in; then
  echo "Return pressed \"Sign in\" $(since_kill) ms after the kill"
else
  gui_fail "Return did not press \"Sign in\" within 30 s of the kill"
fi
gui_within 30 eval '[ "$(gui_log_count "$ended")" -eq 2 ]' || gui_fail "the second end was not logged once"

echo "--- the fourth end within a minute"
for kill in 3 4; do
  gui_within 60 reloaded || { gui_fail "no new web process for the page before kill $kill"; exit 1; }
  kill_page || exit 1
done
gui_within 60 eval '[ -n "$(program)" ] && [ "$(program)" != "$first_program" ] && [ -n "$(window)" ]' ||
  gui_fail "the window's program was not started again, or the window not shown again"
[ "$(gui_log_count "$ended")" -eq 3 ] || gui_fail "three ends were logged $(gui_log_count "$ended") times"
[ "$(gui_log_count "says: $too_often")" -eq 1 ] ||
  gui_fail "the fourth end was logged $(gui_log_count "says: $too_often") times"
gui_within 30 eval '[ "$(gui_log_count "writes: velmora-window: ending: $too_often")" -eq 1 ]' ||
  gui_fail "the window's program did not say why it ended"

gui_quit
[ "$GUI_FAILURES" -eq 0 ] && echo "gui page process: all checks passed"
exit $((GUI_FAILURES > 0))
