#!/bin/bash
# The X server going away, the usual end of an X11 session, ends the app as its Quit does: the
# window's program goes with its whole group (WebKit's processes), the CLI's watch goes although
# it reads nothing and ignores SIGTERM (its input closed, its group killed after the grace), a
# line in the log says why, and the app exits with a status other than 0 (within Quit's 3.5 s on
# a quiet machine: bench/app_bounds.sh).
# The test starts the app on an X server of its own (Xvfb), with a private session bus and its
# own StatusNotifierWatcher, shows the window and kills that server. ctest runs
#   tests/gui/xvfb.sh dbus-run-session -- bash tests/gui/display_gone.sh APP SIM OUT_DIR
set -u
. "$(dirname "$0")/lib.sh"
gui_begin "$@"
xvfb_pid=
gui_left() { echo "$xvfb_pid"; }

Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3> "$GUI_WORK/display" 2> "$GUI_WORK/xvfb.err" &
xvfb_pid=$!
gui_within 30 test -s "$GUI_WORK/display" || { gui_fail "the test's X server did not start"; exit 1; }
export DISPLAY=:$(head -n 1 "$GUI_WORK/display")

# Signed out and never asked: the window offers the sign-in at start. The watch never reads and
# survives SIGTERM.
gui_home "$GUI_WORK/home" "$GUI_SIM" \
  '{"signed_in": false, "commands": {"hardware watch --json": {"read_stdin": false, "ignore_term": true}}}'
gui_start_watcher "$GUI_WORK/items" || { gui_fail "no watcher"; exit 1; }
"$GUI_APP" > "$GUI_WORK/app.out" 2> "$GUI_WORK/app.err" &
GUI_APP_PID=$!
gui_wait_item "$GUI_WORK/items" 30 || { gui_fail "the tray item never registered"; exit 1; }
gui_window_id Velmora 60 > /dev/null || { gui_fail "the window was not shown"; exit 1; }
child() { ps -o pid=,args= --ppid "$GUI_APP_PID" | awk -v what="$1" '$0 ~ what {print $1}'; }
gui_within 30 eval '[ -n "$(child " hardware watch --json$")" ]' || gui_fail "no watch runs"
watch=$(child " hardware watch --json$")
program=$(child "velmora-window")
# The window program and the page's web processes, in its group.
group_of() { ps -eo pid=,pgid= | awk -v group="$1" '$2 == group {print $1}'; }
gui_within 30 eval '[ "$(group_of "$program" | wc -l)" -gt 1 ]' ||
  gui_fail "the window program's group holds no web process"
group=$(group_of "$program" | tr '\n' ' ')
echo "the watch: $watch; the window program's group: $group"

echo "--- the X server goes away"
kill -KILL "$xvfb_pid"
start=$(gui_now_us)
# The app's own bound, 3.5 s, is bench/app_bounds.sh's, which reads the line this prints; the
# test asks for an end within a limit that a loaded machine meets.
ended=$(gui_ms_to_end "$GUI_APP_PID" "$start" 30) ||
  { gui_fail "the app still runs 30 s after its display went away"; kill -KILL "$GUI_APP_PID"; }
wait "$GUI_APP_PID"
code=$?
GUI_APP_PID=
echo "the app ended after ${ended:-?} ms with status $code"
[ "$code" -ne 0 ] || gui_fail "the app ended with status 0"
[ "$(gui_log_count "display: the connection to the display was lost: the app ends")" -ge 1 ] ||
  gui_fail "no line in the log says why"
for pid in $watch $group; do
  gui_within 10 gui_ended "$pid" || gui_fail "left running: $pid ($(ps -o args= -p "$pid"))"
done

[ "$GUI_FAILURES" -eq 0 ] && echo "gui display gone: all checks passed"
exit $((GUI_FAILURES > 0))
