#!/bin/bash
# The app as a Linux desktop program, on a virtual desktop (Xvfb, a private session bus, the
# test's own StatusNotifierWatcher) with the simulated CLI: a runtime folder it cannot use, a
# second start, another user's link and lock in the runtime folder, menu ids that survive a redraw and a click that races one, and every way the
# session ends it (SIGTERM, SIGINT, SIGHUP, the session bus going away) leaving no process of its
# own behind, and a daemon the CLI left running.
# ctest runs
#   tests/gui/xvfb.sh dbus-run-session -- bash tests/gui/desktop.sh APP SIM OUT_DIR (unused)
set -u
. "$(dirname "$0")/lib.sh"
gui_begin "$@"
bus_pid=
# Every app started, and the private bus of the last check.
gui_left() { echo "$bus_pid"; }
# helpers_started FILE: the record shows both helpers of the stubborn watch.
helpers_started() { [ "$(cat "$1" 2>/dev/null | grep -c '"event":"sleeper"')" -ge 2 ]; }

ids() { gui_sni ids "$GUI_ITEM_BUS" "$GUI_ITEM_PATH"; }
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
  [ "$kept" = "  " ] && gui_fail "$what: no daemon among the watch's helpers"
  for left in "$@" $(recorded_pids "$record"); do
    case $kept in *" $left "*) continue ;; esac
    gui_within 10 gui_ended "$left" ||
      gui_fail "$what left running: $left $(tr '\0' ' ' < "/proc/$left/cmdline" 2>/dev/null)"
  done
  # The app has ended, so every signal of its end has been sent: a second in which none may
  # reach a daemon.
  sleep 1
  for left in $kept; do
    GUI_KILL+=("$left")
    gui_running "$left" || gui_fail "$what ended a daemon, which had left the app's process groups: $left"
  done
}
# new_home NAME SCENARIO: a fresh home (exported as HOME and the XDG folders) with the simulator.
new_home() {
  gui_home "$GUI_WORK/$1" "$GUI_SIM" "$2"
}
# A watch that leaves, in its own process group, a helper that ignores SIGTERM, and another that
# has left the group for a session of its own: the first ends with the app; the second is a
# daemon, not the app's, and is left running.
stubborn() {
  echo "{\"record\": \"$GUI_WORK/$1.jsonl\", \"commands\": {\"hardware watch --json\": {\"before\": [
    {\"sleeper\": {\"seconds\": 300, \"ignore_term\": true}},
    {\"sleeper\": {\"seconds\": 300, \"ignore_term\": true, \"new_session\": true}}]}}}"
}

gui_start_watcher "$GUI_WORK/items" || { gui_fail "no watcher"; exit 1; }

# A runtime folder that cannot be used (a file): the app falls back to its cache folder for the
# icon and runs.
echo "--- an unusable runtime folder"
new_home first "{\"record\": \"$GUI_WORK/first.jsonl\"}"
: > "$GUI_WORK/not-a-folder"
export XDG_RUNTIME_DIR=$GUI_WORK/not-a-folder
"$GUI_APP" > "$GUI_WORK/first.out" 2> "$GUI_WORK/first.err" &
first=$!
GUI_KILL+=("$first")
if gui_wait_ready "$first"; then
  ls "$HOME/.cache/ai.ostrevalde.velmora.device/icons/hicolor/scalable/apps/"*-symbolic.svg \
    > /dev/null 2>&1 ||
    gui_fail "no tray icon in the cache folder"
else
  gui_fail "with an unusable runtime folder the app did not show its menu: $(cat "$GUI_WORK/first.err")"
fi
grep -q 'setup failed' "$GUI_WORK/first.err" && gui_fail "setup failed: $(cat "$GUI_WORK/first.err")"

# A second start with the same environment: it says so and leaves at once with 0.
echo "--- a second start"
timeout 30 "$GUI_APP" > "$GUI_WORK/second.out" 2> "$GUI_WORK/second.err"
code=$?
[ "$code" -eq 0 ] || gui_fail "the second start ended with $code, not 0"
grep -q 'already running' "$GUI_WORK/second.err" || gui_fail "the second start did not say why it left"
[ "$(wc -l < "$GUI_WORK/items")" -eq 1 ] || gui_fail "the second start registered a tray item"
gui_running "$first" || gui_fail "the second start ended the first"
gui_menu > /dev/null || gui_fail "the first no longer answers"

# Menu ids: an item keeps its id when the menu is redrawn, and a click that races a redraw is
# carried out, not refused.
echo "--- menu ids"
before=$(ids)
sound=$(id_of "Sound [x]")
if [ -z "$sound" ]; then
  gui_fail "no Sound entry: $before"
else
  gui_sni event "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" "$sound" || gui_fail "the Sound click was refused"
  gui_wait_menu '^Sound \[ \]$' 30 || gui_fail "the menu does not show Sound off"
  after=$(ids)
  [ "$(id_of "Sound [ ]")" = "$sound" ] || gui_fail "Sound changed its id: $before / $after"
  for label in "Device ready (disabled)" "Quit" "About" "Export logs"; do
    was=$(echo "$before" | awk -v l="$label" '{id = $1; $1 = ""; sub(/^ /, ""); if ($0 == l) print id}')
    now=$(id_of "$label")
    [ -n "$was" ] && [ "$was" = "$now" ] || gui_fail "\"$label\" changed its id ($was, $now)"
  done
  # Two clicks at once: the second meets the redraw the first causes.
  lines=$(grep -c '"line":"{\\"muted' "$GUI_WORK/first.jsonl")
  gui_sni event "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" "$sound" "$sound" || gui_fail "a racing click was refused"
  gui_within 30 eval '[ "$(grep -c "\"line\":\"{\\\\\"muted" "$GUI_WORK/first.jsonl")" -eq $((lines + 2)) ]' ||
    gui_fail "both clicks did not reach the CLI"
fi
kill -TERM "$first"
gui_within 30 gui_ended "$first" || gui_fail "the first did not end on SIGTERM"

# Every way the session ends the app: the same end as Quit, nothing left behind.
for signal in TERM INT HUP; do
  echo "--- SIG$signal"
  new_home "sig$signal" "$(stubborn "sig$signal")"
  export XDG_RUNTIME_DIR=$HOME/run
  "$GUI_APP" > "$GUI_WORK/sig$signal.out" 2> "$GUI_WORK/sig$signal.err" &
  pid=$!
  GUI_KILL+=("$pid")
  if ! gui_wait_ready "$pid"; then
    gui_fail "SIG$signal: the app did not start: $(cat "$GUI_WORK/sig$signal.err")"
    continue
  fi
  gui_within 30 helpers_started "$GUI_WORK/sig$signal.jsonl" ||
    gui_fail "SIG$signal: the watch did not start its helpers"
  below=$(gui_descendants "$pid")
  kept=$(daemons "$GUI_WORK/sig$signal.jsonl")
  kill -"$signal" "$pid"
  gui_within 30 gui_ended "$pid" || gui_fail "SIG$signal: the app is still running"
  wait "$pid"
  code=$?
  [ "$code" -eq 0 ] || gui_fail "SIG$signal: the app ended with $code"
  check_left "SIG$signal" "$GUI_WORK/sig$signal.jsonl" "$kept" $below
done

# The session bus going away (the session ends): a bus of its own for this app.
echo "--- the session bus goes away"
new_home bus "$(stubborn bus)"
export XDG_RUNTIME_DIR=$HOME/run
dbus-daemon --session --fork --print-address=3 --print-pid=4 3> "$GUI_WORK/bus.address" 4> "$GUI_WORK/bus.pid"
bus_pid=$(cat "$GUI_WORK/bus.pid")
DBUS_SESSION_BUS_ADDRESS=$(cat "$GUI_WORK/bus.address") "$GUI_APP" > "$GUI_WORK/bus.out" 2> "$GUI_WORK/bus.err" &
pid=$!
GUI_KILL+=("$pid")
gui_within 30 helpers_started "$GUI_WORK/bus.jsonl" ||
  gui_fail "the bus case: the watch did not start its helpers"
below=$(gui_descendants "$pid")
kept=$(daemons "$GUI_WORK/bus.jsonl")
kill "$bus_pid"
bus_pid=
gui_within 30 gui_ended "$pid" || gui_fail "the app outlived its session bus"
wait "$pid"
code=$?
[ "$code" -eq 0 ] || gui_fail "after its bus went away the app ended with $code"
check_left "the bus case" "$GUI_WORK/bus.jsonl" "$kept" $below

# Another user's link in place of the app's runtime folder, leading to a folder where they hold
# the lock: the app starts all the same from its cache folder, says why once, hands the tray host
# that folder, and writes nothing where the link leads. As root the link is another user's.
echo "--- another user's link and lock in the runtime folder"
new_home planted "{\"record\": \"$GUI_WORK/planted.jsonl\"}"
export XDG_RUNTIME_DIR=$HOME/run
theirs=$GUI_WORK/theirs
mkdir -m 700 "$theirs"
: > "$theirs/instance.lock"
ln -s "$theirs" "$XDG_RUNTIME_DIR/ai.ostrevalde.velmora.device"
if [ "$(id -u)" -eq 0 ]; then
  chown -h 65534 "$XDG_RUNTIME_DIR/ai.ostrevalde.velmora.device"
else
  echo "not root: the planted link is the user's own, not another user's"
fi
# The lock is held by the sleep itself, which ends with it.
(exec 9>> "$theirs/instance.lock" && flock 9 && exec sleep 300) &
holder=$!
GUI_KILL+=("$holder")
held() { ! flock -n "$theirs/instance.lock" true; }
gui_within 10 held || gui_fail "planted link: the other's lock was not taken"
"$GUI_APP" > "$GUI_WORK/planted.out" 2> "$GUI_WORK/planted.err" &
pid=$!
GUI_KILL+=("$pid")
GUI_APP_PID=$pid
cache=$HOME/.cache/ai.ostrevalde.velmora.device
if gui_wait_ready "$pid"; then
  ls "$cache/icons/hicolor/scalable/apps/"*-symbolic.svg > /dev/null 2>&1 ||
    gui_fail "planted link: no tray icon in the cache folder"
  [ -f "$cache/instance.lock" ] || gui_fail "planted link: no lock in the cache folder"
  said=$(grep -c 'runtime folder not used' "$GUI_WORK/planted.err")
  [ "$said" -eq 1 ] || gui_fail "planted link: $said lines on why the runtime folder was not used"
  path=$(gdbus call --session --dest "$GUI_ITEM_BUS" --object-path "$GUI_ITEM_PATH" \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem IconThemePath)
  [ "$path" = "(<'$cache/icons'>,)" ] || gui_fail "planted link: the icon theme path is $path"
  gui_quit
else
  gui_fail "planted link: the app did not show its menu: $(cat "$GUI_WORK/planted.err")"
fi
left=$(find "$theirs" -mindepth 1 ! -path "$theirs/instance.lock")
[ -z "$left" ] || gui_fail "planted link: the app wrote where the link leads: $left"
[ -s "$theirs/instance.lock" ] && gui_fail "planted link: the app wrote into the other's lock"
kill "$holder"

[ "$GUI_FAILURES" -eq 0 ] && echo "desktop: all checks passed"
exit $((GUI_FAILURES > 0))
