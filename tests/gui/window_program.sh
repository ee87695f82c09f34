#!/bin/bash
# The window's own program in trouble is the app's to mend, never a choice of the user's: killed
# while the sign-in offer shows, it is started again with the same screen and the saved state
# stays as it was; a stopped one is replaced at the user's show (it takes nothing it is sent: it
# is stuck); the fourth end within a minute is logged once, the next show starts it again, and
# the fifth is logged with its true count; one that never says it is ready is ended after its
# limit. And the app's end clears the screen at once: with a stopped window program and a CLI
# watch that ignores SIGTERM and never reads, Quit and SIGTERM take the window and the tray item
# off the screen within 0.5 s and end the app within 3.5 s, nothing left behind. The real app
# under Xvfb with a private session bus, as in run.sh, run from a copy of its executable in a
# folder of the test's so that the window program beside it can be swapped. ctest runs
#   xvfb-run -a dbus-run-session -- bash tests/gui/window_program.sh APP SIM OUT_DIR
set -u
. "$(dirname "$0")/lib.sh"
gui_begin "$@"
mkdir -p "$work/bundle"
bundle_app=$work/bundle/velmora-device
cp "$app" "$bundle_app"
real_program=$(dirname "$app")/velmora-window

log_count() { cat "$XDG_STATE_HOME"/*/logs/*.log 2>/dev/null | grep -c -F -- "$1"; }
# The app's window program, when one runs.
program() { ps -o pid=,comm= --ppid "$app_pid" | awk '$2 == "velmora-window" {print $1}'; }
shown() { xdotool search --onlyvisible --name '^Velmora$' > /dev/null 2>&1; }
# A screenshot of the shown window into $1 once the page has drawn in it.
shoot() {
  local attempt wid colours=0
  for attempt in $(seq 30); do
    sleep 0.5
    wid=$(gui_window_id Velmora 5) || continue
    /usr/bin/import -window "$wid" "$1" 2>/dev/null || continue
    colours=$(/usr/bin/identify -format '%k' "$1" 2>/dev/null || echo 0)
    [ "${colours:-0}" -gt 20 ] && return 0
  done
  return 1
}
# Kills the window program that shows the window; prints its id.
crash() {
  local pid
  pid=$(program)
  [ -n "$pid" ] || return 1
  kill -KILL "$pid"
  echo "$pid"
}
# Waits up to $2 s for a window program other than $1 to show the window.
back_within() {
  local old=$1 limit=$2 pid
  within "$limit" eval 'pid=$(program); [ -n "$pid" ] && [ "$pid" != "$old" ] && shown'
}
# The same, telling how long it took since $3 (date +%s%N).
replaced_within() {
  back_within "$1" "$2" || return 1
  echo "another window program shows the window after $((($(date +%s%N) - $3) / 1000000)) ms"
}
# The app's CLI watch, when one runs.
watch_pid() { ps -o pid=,args= --ppid "$app_pid" | awk '/ hardware watch --json$/ {print $1}'; }
# A home where the app offers the sign-in in its window at start (signed out, never asked) and
# whose CLI watch ignores SIGTERM and never reads: its end takes the app's whole grace.
stubborn_home() {
  gui_home "$1" "$sim" \
    '{"signed_in": false, "commands": {"hardware watch --json": {"read_stdin": false, "ignore_term": true}}}'
}
# The app ended by the command given ($2...; $1 names the way for the messages) while its window
# program is stopped and its watch holds on: the window and the tray item leave the screen within
# 0.5 s, the app ends with 0 within 3.5 s, and nothing of the window program's group or of the
# watch is left. Times count from the command's return: a click has reached the app by then.
ends_at_once() {
  local way=$1 stopped webkit watch start now window= tray= ended= pid code
  shift
  stopped=$(program)
  watch=$(watch_pid)
  [ -n "$stopped" ] && [ -n "$watch" ] || { fail "$way: no window program or no watch runs"; return; }
  webkit=$(ps -o pid= --ppid "$stopped" 2> /dev/null)
  kill -STOP "$stopped"
  "$@" || fail "$way: the app could not be asked to end"
  start=$(date +%s%N)
  while gui_running "$app_pid"; do
    now=$((($(date +%s%N) - start) / 1000000))
    [ -z "$window" ] && ! shown && window=$now
    [ -z "$tray" ] && ! gui_bus_has "$GUI_ITEM_BUS" && tray=$now
    [ "$now" -lt 10000 ] || break
    sleep 0.01
  done
  gui_running "$app_pid" || ended=$((($(date +%s%N) - start) / 1000000))
  echo "$way: the window off the screen after ${window:-?} ms, the tray item after ${tray:-?} ms," \
    "the app ended after ${ended:-?} ms"
  [ "${window:-99999}" -le 500 ] || fail "$way: the window left the screen after ${window:-over 10000} ms (bound: 500)"
  [ "${tray:-99999}" -le 500 ] || fail "$way: the tray item left after ${tray:-over 10000} ms (bound: 500)"
  [ "${ended:-99999}" -le 3500 ] || fail "$way: the app ended after ${ended:-over 10000} ms (bound: 3500)"
  wait "$app_pid"
  code=$?
  app_pid=
  [ "$code" -eq 0 ] || fail "$way: the app ended with $code"
  for pid in $stopped $webkit $watch; do
    within 3 eval '! gui_running $pid' || fail "$way: left running: $pid"
  done
}

echo "--- a window program that never says it is ready"
cat > "$work/bundle/velmora-window" << EOF
#!/bin/sh
echo \$\$ > "$work/silent"
exec sleep 300
EOF
chmod +x "$work/bundle/velmora-window"
gui_start_offering_sign_in "$bundle_app" "$sim" || exit 1
not_ready="the window program did not say it was ready within 10 s"
gui_click "Sign in…" || fail "\"Sign in…\" could not be clicked"
within 5 test -s "$work/silent" || fail "the window program was not started"
silent=$(cat "$work/silent" 2> /dev/null)
within 13 eval '[ "$(log_count "$not_ready")" -eq 1 ]' || fail "no line says it never got ready"
within 3 eval '[ ! -e "/proc/$silent" ]' || fail "the silent window program was not ended and reaped"
cp "$real_program" "$work/bundle/velmora-window.new"
mv "$work/bundle/velmora-window.new" "$work/bundle/velmora-window"
gui_click "Sign in…" || fail "\"Sign in…\" could not be clicked"
within 15 shown || fail "the next show did not show the window"
gui_quit


# Signed out, never asked: the app offers the sign-in in its window at start.
stubborn_home "$work/fresh"
state=$XDG_DATA_HOME/ai.ostrevalde.velmora.device/state.json
: > "$work/items"
"$bundle_app" > "$work/app.out" 2> "$work/app.err" &
app_pid=$!
gui_wait_item "$work/items" 15 || { fail "the tray item never registered"; exit 1; }
within 15 shown || { fail "the sign-in offer was not shown at start"; exit 1; }
shoot "$out/program-before.png" || fail "the page did not draw"
within 5 test -f "$state" || fail "no saved state"
cp "$state" "$work/state-before.json"

echo "--- killed while the sign-in offer shows"
killed=$(crash) || { fail "no window program runs"; exit 1; }
replaced_within "$killed" 2 "$(date +%s%N)" || fail "the window was not back within 2 s"
within 5 eval '[ ! -e "/proc/$killed" ]' || fail "the killed window program was not reaped"
# Its output closes a moment before its end shows: the end is its own, not the app's doing.
[ "$(log_count "the window program ended: signal 9 (Killed)")" -eq 1 ] &&
  [ "$(log_count "closed its output")" -eq 0 ] || fail "the crash was not logged as the program's own end"
if shoot "$out/program-after.png"; then
  differ=$(/usr/bin/compare -metric AE "$out/program-before.png" "$out/program-after.png" null: 2>&1)
  [ "${differ%%.*}" -lt 2000 ] 2> /dev/null ||
    fail "the window shows another screen after the restart ($differ pixels differ)"
else
  fail "the page did not draw after the restart"
fi
cmp -s "$state" "$work/state-before.json" ||
  fail "the crash changed the saved state: $(cat "$work/state-before.json") -> $(cat "$state")"

echo "--- a stopped window program is replaced at the user's show"
stopped=$(program)
kill -STOP "$stopped"
gui_click "Sign in…" || fail "\"Sign in…\" could not be clicked"
replaced_within "$stopped" 15 "$(date +%s%N)" ||
  fail "the stopped window program was not replaced within 15 s of the show"
within 3 eval '[ ! -e "/proc/$stopped" ]' || fail "the stopped window program was not ended and reaped"
stuck="the window program is stuck"
within 3 eval '[ "$(log_count "$stuck")" -eq 1 ]' ||
  fail "the stuck window program's end was logged $(log_count "$stuck") times"
shoot "$out/program-replaced.png" || fail "the page did not draw in the window program's place"

echo "--- the fourth end within a minute, and the fifth"
# A crash and a stuck program so far; one more is mended, the next is not.
killed=$(crash) || { fail "no window program runs (crash 2)"; exit 1; }
back_within "$killed" 5 || fail "the window was not back after crash 2"
killed=$(crash) || { fail "no window program runs (crash 3)"; exit 1; }
given_up="the window program ended 4 times within a minute"
within 5 eval '[ "$(log_count "$given_up")" -ge 1 ]' || fail "the fourth end was not logged"
sleep 2
[ -z "$(program)" ] || fail "the window program was started a fourth time within the minute"
[ "$(log_count "$given_up")" -eq 1 ] || fail "the fourth end was logged $(log_count "$given_up") times"
cmp -s "$state" "$work/state-before.json" || fail "the crashes changed the saved state"
gui_open_menu || fail "the menu could not be opened"
gui_click "Sign in…" || fail "\"Sign in…\" could not be clicked"
within 15 shown || fail "the next show did not start the window program again"
killed=$(crash) || { fail "no window program runs (crash 4)"; exit 1; }
within 5 eval '[ "$(log_count "the window program ended 5 times within a minute")" -eq 1 ]' ||
  fail "the fifth end was not logged with its count"
gui_click "Sign in…" || fail "\"Sign in…\" could not be clicked"
within 15 shown || fail "the next show did not start the window program again"

echo "--- Quit with a stopped window program and a watch that holds on"
ends_at_once Quit gui_click Quit

echo "--- SIGTERM with a stopped window program and a watch that holds on"
stubborn_home "$work/term"
: > "$work/items"
"$bundle_app" > "$work/term.out" 2> "$work/term.err" &
app_pid=$!
gui_wait_item "$work/items" 15 || { fail "the tray item never registered"; exit 1; }
within 15 shown || { fail "the sign-in offer was not shown at start"; exit 1; }
within 10 eval '[ -n "$(watch_pid)" ]' || fail "the watch did not start"
ends_at_once SIGTERM kill -TERM "$app_pid"

[ "$failures" -eq 0 ] && echo "gui window program: all checks passed"
exit $((failures > 0))
