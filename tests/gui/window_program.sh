#!/bin/bash
# The window's own program in trouble is the app's to mend, never a choice of the user's: killed
# while the sign-in offer shows, it is started again with the same screen and the saved state
# stays as it was; the fourth crash within a minute is logged once and the next show starts it
# again; one that never says it is ready is ended after its limit; and a stopped one does not
# hold up Quit. The real app under Xvfb with a private session bus, as in run.sh, run from a copy
# of its executable in a folder of the test's so that the window program beside it can be
# swapped. ctest runs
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
gui_home "$work/fresh" "$sim" '{"signed_in": false}'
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
killed_at=$(date +%s%N)
if back_within "$killed" 2; then
  echo "back after $((($(date +%s%N) - killed_at) / 1000000)) ms"
else
  fail "the window was not back within 2 s"
fi
within 5 eval '[ ! -e "/proc/$killed" ]' || fail "the killed window program was not reaped"
if shoot "$out/program-after.png"; then
  differ=$(/usr/bin/compare -metric AE "$out/program-before.png" "$out/program-after.png" null: 2>&1)
  [ "${differ%%.*}" -lt 2000 ] 2> /dev/null ||
    fail "the window shows another screen after the restart ($differ pixels differ)"
else
  fail "the page did not draw after the restart"
fi
cmp -s "$state" "$work/state-before.json" ||
  fail "the crash changed the saved state: $(cat "$work/state-before.json") -> $(cat "$state")"

echo "--- the fourth crash within a minute"
given_up="the window program ended 4 times within a minute"
for round in 2 3; do
  killed=$(crash) || { fail "no window program runs (crash $round)"; exit 1; }
  back_within "$killed" 5 || fail "the window was not back after crash $round"
done
killed=$(crash) || { fail "no window program runs (crash 4)"; exit 1; }
within 5 eval '[ "$(log_count "$given_up")" -ge 1 ]' || fail "the fourth crash was not logged"
sleep 2
[ -z "$(program)" ] || fail "the window program was started a fourth time within the minute"
[ "$(log_count "$given_up")" -eq 1 ] || fail "the fourth crash was logged $(log_count "$given_up") times"
cmp -s "$state" "$work/state-before.json" || fail "the crashes changed the saved state"
gui_open_menu || fail "the menu could not be opened"
gui_click "Sign in…" || fail "\"Sign in…\" could not be clicked"
within 15 shown || fail "the next show did not start the window program again"

echo "--- a stopped window program does not hold up Quit"
stopped=$(program)
webkit=$(ps -o pid= --ppid "$stopped" 2> /dev/null)
kill -STOP "$stopped"
started=$(date +%s%N)
gui_click Quit || fail "Quit could not be clicked"
within 10 eval '! gui_running $app_pid' || fail "the app did not end after Quit"
took=$((($(date +%s%N) - started) / 1000000))
echo "Quit took $took ms"
[ "$took" -le 3500 ] || fail "Quit took $took ms with a stopped window program (bound: 3500)"
wait "$app_pid"
code=$?
app_pid=
[ "$code" -eq 0 ] || fail "after Quit the app ended with $code"
for pid in $stopped $webkit; do
  within 3 eval '! gui_running $pid' || fail "left running after Quit: $pid"
done

[ "$failures" -eq 0 ] && echo "gui window program: all checks passed"
exit $((failures > 0))
