#!/bin/bash
# The window's own program in trouble is the app's to mend, never a choice of the user's: killed
# while the sign-in offer shows, it is started again with the same screen and the saved state
# stays as it was; a stopped one is replaced at the user's show (it takes nothing it is sent: it
# is stuck); the fourth end within a minute is logged once, the next show starts it again, and
# the fifth is logged with its true count; one that never says it is ready is ended after its
# limit. And the app's end clears the screen: with a stopped window program and a CLI watch that
# ignores SIGTERM and never reads, Quit and SIGTERM take the window and the tray item off the
# screen and end the app, nothing left behind (within 0.5 s and 3.5 s on a quiet machine:
# bench/app_bounds.sh). The real app
# under Xvfb with a private session bus, as in run.sh, run from a copy of its executable in a
# folder of the test's so that the window program beside it can be swapped. ctest runs
#   tests/gui/xvfb.sh dbus-run-session -- bash tests/gui/window_program.sh APP SIM OUT_DIR
set -u
. "$(dirname "$0")/lib.sh"
gui_begin "$@"
mkdir -p "$GUI_WORK/bundle"
bundle_app=$GUI_WORK/bundle/velmora-device
cp "$GUI_APP" "$bundle_app"
real_program=$(dirname "$GUI_APP")/velmora-window

# The app's window program, when one runs.
program() {
  ps -o pid=,stat=,comm= --ppid "$GUI_APP_PID" | awk '$3 == "velmora-window" && $2 !~ /^Z/ {print $1}'
}
shown() { xdotool search --onlyvisible --name '^Velmora$' > /dev/null 2>&1; }
# drawn_into FILE: a screenshot of the shown window into FILE shows the page drawn in it.
drawn_into() {
  local wid colours
  wid=$(gui_shown_window Velmora) || return 1
  /usr/bin/import -window "$wid" "$1" 2>/dev/null || return 1
  colours=$(/usr/bin/identify -format '%k' "$1" 2>/dev/null || echo 0)
  [ "${colours:-0}" -gt 20 ]
}
# A screenshot of the shown window into $1 once the page has drawn in it.
shoot() { gui_within 60 drawn_into "$1"; }
# Kills the window program that shows the window; prints its id, and notes the moment before the
# kill in GUI_WORK/killed_at, as seconds since boot (/proc/uptime).
crash() {
  local pid up
  pid=$(program)
  [ -n "$pid" ] || return 1
  read -r up _ < /proc/uptime
  echo "$up" > "$GUI_WORK/killed_at"
  kill -KILL "$pid"
  echo "$pid"
}
# started_after_kill PID: the milliseconds from the last crash's kill to the start of process
# PID, as the kernel noted that start (/proc/PID/stat, in clock ticks since boot): how soon the
# app started it, whatever a loaded machine did to the test's polling meanwhile.
started_after_kill() {
  local stat fields
  read -r stat 2> /dev/null < "/proc/$1/stat" || return 1
  read -r -a fields <<< "${stat##*) }"
  awk -v start="${fields[19]}" -v hz="$(getconf CLK_TCK)" -v killed="$(cat "$GUI_WORK/killed_at")" \
    'BEGIN { printf "%d\n", (start / hz - killed) * 1000 }'
}
# Waits up to $2 s for a window program other than $1 to show the window.
back_within() {
  local old=$1 limit=$2 pid
  gui_within "$limit" eval 'pid=$(program); [ -n "$pid" ] && [ "$pid" != "$old" ] && shown'
}
# The same, telling how long it took since $3 (gui_now_us).
replaced_within() {
  back_within "$1" "$2" || return 1
  echo "another window program shows the window after $(gui_ms_since "$3") ms"
}
# restarted_at_once OLD: after the crash of OLD, another window program shows the window (within
# 60 s, a limit a loaded machine meets), and the app started it within 5 s of the kill by the
# kernel's clock: at once, not held up by the app's 10-s wait for a program's ready.
restarted_at_once() {
  local new after
  replaced_within "$1" 60 "$2" || { gui_fail "the window was not back within 60 s"; return 1; }
  new=$(program)
  after=$(started_after_kill "$new") || { gui_fail "the new window program is gone"; return 1; }
  echo "the app started it $after ms after the kill"
  [ "$after" -lt 5000 ] || gui_fail "the new window program started $after ms after the kill"
}
# The app's CLI watch, when one runs.
watch_pid() { ps -o pid=,args= --ppid "$GUI_APP_PID" | awk '/ hardware watch --json$/ {print $1}'; }
# A home where the app offers the sign-in in its window at start (signed out, never asked) and
# whose CLI watch ignores SIGTERM and never reads: its end takes the app's whole grace.
stubborn_home() {
  gui_home "$1" "$GUI_SIM" \
    '{"signed_in": false, "commands": {"hardware watch --json": {"read_stdin": false, "ignore_term": true}}}'
}
# ms_since START FILE WHAT: the milliseconds from START (gui_now_us) to the time of the line
# "WHAT TIME" of FILE (tests/gui/gone.py's), 0 when it came first; nothing without that line.
ms_since() {
  local at
  at=$(sed -n "s/^$3 //p" "$2" 2> /dev/null)
  [ -n "$at" ] || return 0
  at=$(((at - $1) / 1000))
  echo $((at < 0 ? 0 : at))
}
# The app ended by the command given ($2...; $1 names the way for the messages) while its window
# program is stopped and its watch holds on: the window and the tray item leave the screen, the
# app ends with 0, and nothing of the window program's group or of the watch is left. The test
# asks for each within a limit that a loaded machine meets and says how soon; the app's own
# bounds (0.5 s to clear the screen, 3.5 s to end) are bench/app_bounds.sh's, which reads the
# line it prints. Times count from the command's return: a click has reached the app by then. The
# X server and the bus tell when the window and the tray item go (tests/gui/gone.py).
ends_at_once() {
  local way=$1 stopped webkit watch wid gone start window tray ended= pid code
  shift
  stopped=$(program)
  watch=$(watch_pid)
  wid=$(gui_shown_window Velmora)
  [ -n "$stopped" ] && [ -n "$watch" ] && [ -n "$wid" ] ||
    { gui_fail "$way: no window program, no watch or no window"; return; }
  webkit=$(ps -o pid= --ppid "$stopped" 2> /dev/null)
  "$GUI_PYTHON" "$GUI_LIB_DIR/gone.py" "$wid" "$GUI_ITEM_BUS" > "$GUI_WORK/gone-$way.out" \
    2> "$GUI_WORK/gone-$way.err" &
  gone=$!
  GUI_KILL+=("$gone")
  gui_within 30 grep -qx ready "$GUI_WORK/gone-$way.out" ||
    { gui_fail "$way: the window and the tray item could not be watched"; return; }
  kill -STOP "$stopped"
  "$@" || gui_fail "$way: the app could not be asked to end"
  start=$(gui_now_us)
  ended=$(gui_ms_to_end "$GUI_APP_PID" "$start" 30) || kill -KILL "$GUI_APP_PID"
  gui_within 30 gui_ended "$gone"
  window=$(ms_since "$start" "$GUI_WORK/gone-$way.out" window)
  tray=$(ms_since "$start" "$GUI_WORK/gone-$way.out" tray)
  echo "$way: the window off the screen after ${window:-?} ms, the tray item after ${tray:-?} ms," \
    "the app ended after ${ended:-?} ms"
  [ -n "$window" ] || gui_fail "$way: the window did not leave the screen"
  [ -n "$tray" ] || gui_fail "$way: the tray item did not leave"
  [ -n "$ended" ] || gui_fail "$way: the app did not end within 30 s"
  wait "$GUI_APP_PID"
  code=$?
  GUI_APP_PID=
  [ "$code" -eq 0 ] || gui_fail "$way: the app ended with $code"
  for pid in $stopped $webkit $watch; do
    gui_within 10 gui_ended "$pid" || gui_fail "$way: left running: $pid"
  done
}

echo "--- a window program that never says it is ready"
cat > "$GUI_WORK/bundle/velmora-window" << EOF
#!/bin/sh
echo \$\$ > "$GUI_WORK/silent"
exec sleep 300
EOF
chmod +x "$GUI_WORK/bundle/velmora-window"
gui_start_offering_sign_in "$bundle_app" "$GUI_SIM" || exit 1
not_ready="the window program did not say it was ready within 10 s"
gui_click "Sign in…" || gui_fail "\"Sign in…\" could not be clicked"
gui_within 30 test -s "$GUI_WORK/silent" || gui_fail "the window program was not started"
silent=$(cat "$GUI_WORK/silent" 2> /dev/null)
gui_within 30 eval '[ "$(gui_log_count "$not_ready")" -eq 1 ]' || gui_fail "no line says it never got ready"
gui_within 10 eval '[ ! -e "/proc/$silent" ]' ||
  gui_fail "the silent window program was not ended and reaped"
cp "$real_program" "$GUI_WORK/bundle/velmora-window.new"
mv "$GUI_WORK/bundle/velmora-window.new" "$GUI_WORK/bundle/velmora-window"
gui_click "Sign in…" || gui_fail "\"Sign in…\" could not be clicked"
gui_within 60 shown || gui_fail "the next show did not show the window"
gui_quit


# Signed out, never asked: the app offers the sign-in in its window at start.
stubborn_home "$GUI_WORK/fresh"
state=$XDG_DATA_HOME/ai.ostrevalde.velmora.device/state.json
: > "$GUI_WORK/items"
"$bundle_app" > "$GUI_WORK/app.out" 2> "$GUI_WORK/app.err" &
GUI_APP_PID=$!
gui_wait_item "$GUI_WORK/items" 30 || { gui_fail "the tray item never registered"; exit 1; }
gui_within 60 shown || { gui_fail "the sign-in offer was not shown at start"; exit 1; }
shoot "$GUI_OUT/program-before.png" || gui_fail "the page did not draw"
gui_within 30 test -f "$state" || gui_fail "no saved state"
cp "$state" "$GUI_WORK/state-before.json"

echo "--- killed while the sign-in offer shows"
killed=$(crash) || { gui_fail "no window program runs"; exit 1; }
restarted_at_once "$killed" "$(gui_now_us)"
gui_within 15 eval '[ ! -e "/proc/$killed" ]' || gui_fail "the killed window program was not reaped"
# Its output closes a moment before its end shows: the end is its own, not the app's doing.
[ "$(gui_log_count "the window program ended: signal 9 (Killed)")" -eq 1 ] &&
  [ "$(gui_log_count "closed its output")" -eq 0 ] || gui_fail "the crash was not logged as the program's own end"
if shoot "$GUI_OUT/program-after.png"; then
  differ=$(/usr/bin/compare -metric AE "$GUI_OUT/program-before.png" "$GUI_OUT/program-after.png" null: 2>&1)
  [ "${differ%%.*}" -lt 2000 ] 2> /dev/null ||
    gui_fail "the window shows another screen after the restart ($differ pixels differ)"
else
  gui_fail "the page did not draw after the restart"
fi
cmp -s "$state" "$GUI_WORK/state-before.json" ||
  gui_fail "the crash changed the saved state: $(cat "$GUI_WORK/state-before.json") -> $(cat "$state")"

echo "--- a stopped window program is replaced at the user's show"
stopped=$(program)
kill -STOP "$stopped"
gui_click "Sign in…" || gui_fail "\"Sign in…\" could not be clicked"
replaced_within "$stopped" 60 "$(gui_now_us)" ||
  gui_fail "the stopped window program was not replaced within 60 s of the show"
gui_within 15 eval '[ ! -e "/proc/$stopped" ]' ||
  gui_fail "the stopped window program was not ended and reaped"
stuck="the window program is stuck"
gui_within 15 eval '[ "$(gui_log_count "$stuck")" -eq 1 ]' ||
  gui_fail "the stuck window program's end was logged $(gui_log_count "$stuck") times"
stuck_seen=$(gui_now_us)
shoot "$GUI_OUT/program-replaced.png" || gui_fail "the page did not draw in the window program's place"

echo "--- the fourth end within a minute, and the fifth"
# The app mends three ends a minute; the fourth within it is logged and the program is left
# ended until the next show, and the fifth is logged with its count. On a loaded machine the
# shows so far may have spread the crash's and the stuck program's ends over most of a minute, so
# the count starts afresh: deliberate, the rest of 62 s after the stuck end was logged, in which
# both leave the app's minute. Then each kill follows as soon as the app has started the next
# program, so that the ends come close together whatever a show takes.
left=$((62000 - $(gui_ms_since "$stuck_seen")))
[ "$left" -le 0 ] || sleep "$(awk -v ms="$left" 'BEGIN { print ms / 1000 }')"
for end in 1 2 3; do
  killed=$(crash) || { gui_fail "no window program runs (end $end)"; exit 1; }
  gui_within 60 eval 'pid=$(program); [ -n "$pid" ] && [ "$pid" != "$killed" ]' ||
    gui_fail "end $end within the minute was not mended"
done
killed=$(crash) || { gui_fail "no window program runs (the fourth end)"; exit 1; }
given_up="the window program ended 4 times within a minute"
gui_within 15 eval '[ "$(gui_log_count "$given_up")" -ge 1 ]' || gui_fail "the fourth end was not logged"
# Two seconds in which the window program must not be started again.
sleep 2
[ -z "$(program)" ] || gui_fail "the window program was started a fourth time within the minute"
[ "$(gui_log_count "$given_up")" -eq 1 ] || gui_fail "the fourth end was logged $(gui_log_count "$given_up") times"
cmp -s "$state" "$GUI_WORK/state-before.json" || gui_fail "the crashes changed the saved state"
gui_open_menu || gui_fail "the menu could not be opened"
gui_click "Sign in…" || gui_fail "\"Sign in…\" could not be clicked"
# Started again, it ends at once: the fifth end within the minute.
gui_within 60 eval '[ -n "$(program)" ]' || gui_fail "the next show did not start the window program again"
killed=$(crash) || { gui_fail "no window program runs (the fifth end)"; exit 1; }
gui_within 15 eval '[ "$(gui_log_count "the window program ended 5 times within a minute")" -eq 1 ]' ||
  gui_fail "the fifth end was not logged with its count"
gui_click "Sign in…" || gui_fail "\"Sign in…\" could not be clicked"
gui_within 60 shown || gui_fail "the next show did not start the window program again"

echo "--- Quit with a stopped window program and a watch that holds on"
ends_at_once Quit gui_click Quit

echo "--- SIGTERM with a stopped window program and a watch that holds on"
stubborn_home "$GUI_WORK/term"
: > "$GUI_WORK/items"
"$bundle_app" > "$GUI_WORK/term.out" 2> "$GUI_WORK/term.err" &
GUI_APP_PID=$!
gui_wait_item "$GUI_WORK/items" 30 || { gui_fail "the tray item never registered"; exit 1; }
gui_within 60 shown || { gui_fail "the sign-in offer was not shown at start"; exit 1; }
gui_within 30 eval '[ -n "$(watch_pid)" ]' || gui_fail "the watch did not start"
ends_at_once SIGTERM kill -TERM "$GUI_APP_PID"

[ "$GUI_FAILURES" -eq 0 ] && echo "gui window program: all checks passed"
exit $((GUI_FAILURES > 0))
