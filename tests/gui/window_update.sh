#!/bin/bash
# The window's program (velmora-window, beside the app) replaced under a running app, as an update
# does before the relaunch: a program of another build is ended as soon as it says so (the
# window is not taken for closed: the user closed nothing), later shows fail with a clear line in the log without starting it
# again, and once the file changes again the window shows. The app runs from a copy of its
# executable in a folder of the test's, on a virtual desktop as in run.sh. ctest runs
#   tests/gui/xvfb.sh dbus-run-session -- bash tests/gui/window_update.sh APP SIM OUT_DIR (unused)
set -u
. "$(dirname "$0")/lib.sh"
gui_begin "$@"
logged() { grep -q -r -F -- "$1" "$XDG_STATE_HOME"; }
starts() { wc -l < "$GUI_WORK/starts" 2>/dev/null || echo 0; }

# The app's copy, beside a window program of another build: it tells its version first, as the
# real one does, records its start and waits for the end of its input.
mkdir -p "$GUI_WORK/bundle"
cp "$GUI_APP" "$GUI_WORK/bundle/velmora-device"
cat > "$GUI_WORK/bundle/velmora-window" <<EOF
#!/bin/sh
echo \$\$ >> "$GUI_WORK/starts"
echo '{"type":"ready","version":999}'
exec cat > /dev/null
EOF
chmod +x "$GUI_WORK/bundle/velmora-window"

gui_start_offering_sign_in "$GUI_WORK/bundle/velmora-device" "$GUI_SIM" || exit 1

# The first show starts it; it is ended, reaped, and the refusal is in the log.
gui_click "Sign in…" || gui_fail "\"Sign in…\" could not be clicked"
gui_within 30 eval '[ "$(starts)" -eq 1 ]' || gui_fail "the window program was not started"
refused="is of another build (protocol 999, not "
gui_within 30 logged "$refused" || gui_fail "no line in the log says why the window cannot show"
pid=$(head -n 1 "$GUI_WORK/starts" 2>/dev/null)
gui_within 30 eval '[ ! -e "/proc/$pid" ]' || gui_fail "the refused window program was not ended and reaped"

# The next show fails at once, without starting it again.
gui_click "Sign in…" || gui_fail "\"Sign in…\" could not be clicked"
gui_within 30 logged "menu or window: cannot show window main: the window program" ||
  gui_fail "the second show did not fail with a line in the log"
[ "$(starts)" -eq 1 ] || gui_fail "the refused window program was started again"

# Another file in its place (a reinstall): the window shows again.
rm "$GUI_WORK/bundle/velmora-window"
cp "$(dirname "$GUI_APP")/velmora-window" "$GUI_WORK/bundle/velmora-window"
gui_click "Sign in…" || gui_fail "\"Sign in…\" could not be clicked"
gui_window_id Velmora 60 > /dev/null || gui_fail "the window did not show with the program replaced"

gui_running "$GUI_APP_PID" || gui_fail "the app did not keep running"
gui_quit

[ "$GUI_FAILURES" -eq 0 ] && echo "gui window update: all checks passed"
exit $((GUI_FAILURES > 0))
