#!/bin/bash
# The app as a Linux desktop program, on a virtual desktop (Xvfb, a private session bus, the
# test's own StatusNotifierWatcher) with the simulated CLI: a runtime folder it cannot use, a
# second start, menu ids that survive a redraw and a click that races one, and every way the
# session ends it (SIGTERM, SIGINT, SIGHUP, the session bus going away) leaving no process of its
# own behind, and a daemon the CLI left running.
# ctest runs
#   xvfb-run -a dbus-run-session -- bash tests/gui/desktop.sh APP SIM OUT_DIR (unused)
set -u
. "$(dirname "$0")/lib.sh"
gui_begin "$@"
bus_pid=
# Every app started, and the private bus of the last check.
gui_left() { echo "$bus_pid"; }
not_running() { ! gui_running "$1"; }
# helpers_started FILE: the record shows both helpers of the stubborn watch.
helpers_started() { [ "$(cat "$1" 2>/dev/null | grep -c '"event":"sleeper"')" -ge 2 ]; }

menu() { gui_sni menu "$ITEM_BUS" "$ITEM_PATH"; }
ids() { gui_sni ids "$ITEM_BUS" "$ITEM_PATH"; }
id_of() { ids | awk -v label="$1" '{id = $1; $1 = ""; sub(/^ /, ""); if ($0 == label) print id}'; }
# Every process id the simulator recorded: its runs and the helpers they started.
recorded_pids() {
  grep -o '"\(pid\|sleeper\|holder\)":[0-9]*' "$1" 2>/dev/null | grep -o '[0-9]*$' | sort -u
}
# The helpers recorded in FILE that lead a session of their own: daemons, which left the app's
# process groups.
daemons() {
  local pid
  for pid in $(grep -o '"\(sleeper\|holder\)":[0-9]*' "$1" 2>/dev/null | grep -o '[0-9]*$'); do
    [ "$(session_of "$pid")" = "$pid" ] && echo "$pid"
  done
}
# The session of a process, from /proc/PID/stat: after the name, the state, parent and group.
session_of() {
  sed -n 's/^[0-9]* (.*) [A-Za-z] [0-9-]* [0-9-]* \([0-9-]*\) .*/\1/p' "/proc/$1/stat" 2>/dev/null
}
# check_left WHAT RECORD KEPT BELOW...: after the app's end, every process of the app's (BELOW,
# its descendants before the end, and the simulator's runs and helpers in RECORD) is gone but
# those in KEPT, the daemons, which still run.
check_left() {
  local what=$1 record=$2 kept left
  # One line: a space on either side of each.
  kept=" $(echo $3) "
  shift 3
  [ "$kept" = "  " ] && fail "$what: no daemon among the watch's helpers"
  for left in "$@" $(recorded_pids "$record"); do
    case $kept in *" $left "*) continue ;; esac
    within 3 not_running "$left" ||
      fail "$what left running: $left $(tr '\0' ' ' < "/proc/$left/cmdline" 2>/dev/null)"
  done
  sleep 1
  for left in $kept; do
    GUI_KILL+=("$left")
    gui_running "$left" || fail "$what ended a daemon, which had left the app's process groups: $left"
  done
}
# new_home NAME SCENARIO: a fresh home (exported as HOME and the XDG folders) with the simulator.
new_home() {
  gui_home "$work/$1" "$sim" "$2"
}
# A watch that leaves, in its own process group, a helper that ignores SIGTERM, and another that
# has left the group for a session of its own: the first ends with the app; the second is a
# daemon, not the app's, and is left running.
stubborn() {
  echo "{\"record\": \"$work/$1.jsonl\", \"commands\": {\"hardware watch --json\": {\"before\": [
    {\"sleeper\": {\"seconds\": 300, \"ignore_term\": true}},
    {\"sleeper\": {\"seconds\": 300, \"ignore_term\": true, \"new_session\": true}}]}}}"
}

gui_start_watcher "$work/items" || { fail "no watcher"; exit 1; }

# A runtime folder that cannot be used (a file): the app falls back to its cache folder for the
# icon and runs.
echo "--- an unusable runtime folder"
new_home first "{\"record\": \"$work/first.jsonl\"}"
: > "$work/not-a-folder"
export XDG_RUNTIME_DIR=$work/not-a-folder
"$app" > "$work/first.out" 2> "$work/first.err" &
first=$!
GUI_KILL+=("$first")
if gui_wait_ready "$first"; then
  ls "$HOME/.cache/ai.ostrevalde.velmora.device/icons/hicolor/scalable/apps/"*-symbolic.svg \
    > /dev/null 2>&1 ||
    fail "no tray icon in the cache folder"
else
  fail "with an unusable runtime folder the app did not show its menu: $(cat "$work/first.err")"
fi
grep -q 'setup failed' "$work/first.err" && fail "setup failed: $(cat "$work/first.err")"

# A second start with the same environment: it says so and leaves at once with 0.
echo "--- a second start"
timeout 10 "$app" > "$work/second.out" 2> "$work/second.err"
code=$?
[ "$code" -eq 0 ] || fail "the second start ended with $code, not 0"
grep -q 'already running' "$work/second.err" || fail "the second start did not say why it left"
[ "$(wc -l < "$work/items")" -eq 1 ] || fail "the second start registered a tray item"
gui_running "$first" || fail "the second start ended the first"
menu > /dev/null || fail "the first no longer answers"

# Menu ids: an item keeps its id when the menu is redrawn, and a click that races a redraw is
# carried out, not refused.
echo "--- menu ids"
before=$(ids)
sound=$(id_of "Sound [x]")
if [ -z "$sound" ]; then
  fail "no Sound entry: $before"
else
  gui_sni event "$ITEM_BUS" "$ITEM_PATH" "$sound" || fail "the Sound click was refused"
  within 10 eval 'menu | grep -q "^Sound \[ \]$"' || fail "the menu does not show Sound off"
  after=$(ids)
  [ "$(id_of "Sound [ ]")" = "$sound" ] || fail "Sound changed its id: $before / $after"
  for label in "Device ready (disabled)" "Quit" "About" "Export logs"; do
    was=$(echo "$before" | awk -v l="$label" '{id = $1; $1 = ""; sub(/^ /, ""); if ($0 == l) print id}')
    now=$(id_of "$label")
    [ -n "$was" ] && [ "$was" = "$now" ] || fail "\"$label\" changed its id ($was, $now)"
  done
  # Two clicks at once: the second meets the redraw the first causes.
  lines=$(grep -c '"line":"{\\"muted' "$work/first.jsonl")
  gui_sni event "$ITEM_BUS" "$ITEM_PATH" "$sound" "$sound" || fail "a racing click was refused"
  within 10 eval '[ "$(grep -c "\"line\":\"{\\\\\"muted" "$work/first.jsonl")" -eq $((lines + 2)) ]' ||
    fail "both clicks did not reach the CLI"
fi
kill -TERM "$first"
within 10 not_running "$first" || fail "the first did not end on SIGTERM"

# Every way the session ends the app: the same end as Quit, nothing left behind.
for signal in TERM INT HUP; do
  echo "--- SIG$signal"
  new_home "sig$signal" "$(stubborn "sig$signal")"
  export XDG_RUNTIME_DIR=$HOME/run
  "$app" > "$work/sig$signal.out" 2> "$work/sig$signal.err" &
  pid=$!
  GUI_KILL+=("$pid")
  if ! gui_wait_ready "$pid"; then
    fail "SIG$signal: the app did not start: $(cat "$work/sig$signal.err")"
    continue
  fi
  within 10 helpers_started "$work/sig$signal.jsonl" ||
    fail "SIG$signal: the watch did not start its helpers"
  below=$(gui_descendants "$pid")
  kept=$(daemons "$work/sig$signal.jsonl")
  kill -"$signal" "$pid"
  within 8 not_running "$pid" || fail "SIG$signal: the app is still running"
  wait "$pid"
  code=$?
  [ "$code" -eq 0 ] || fail "SIG$signal: the app ended with $code"
  check_left "SIG$signal" "$work/sig$signal.jsonl" "$kept" $below
done

# The session bus going away (the session ends): a bus of its own for this app.
echo "--- the session bus goes away"
new_home bus "$(stubborn bus)"
export XDG_RUNTIME_DIR=$HOME/run
dbus-daemon --session --fork --print-address=3 --print-pid=4 3> "$work/bus.address" 4> "$work/bus.pid"
bus_pid=$(cat "$work/bus.pid")
DBUS_SESSION_BUS_ADDRESS=$(cat "$work/bus.address") "$app" > "$work/bus.out" 2> "$work/bus.err" &
pid=$!
GUI_KILL+=("$pid")
within 15 helpers_started "$work/bus.jsonl" ||
  fail "the bus case: the watch did not start its helpers"
below=$(gui_descendants "$pid")
kept=$(daemons "$work/bus.jsonl")
kill "$bus_pid"
bus_pid=
within 8 not_running "$pid" || fail "the app outlived its session bus"
wait "$pid"
code=$?
[ "$code" -eq 0 ] || fail "after its bus went away the app ended with $code"
check_left "the bus case" "$work/bus.jsonl" "$kept" $below

[ "$failures" -eq 0 ] && echo "desktop: all checks passed"
exit $((failures > 0))
