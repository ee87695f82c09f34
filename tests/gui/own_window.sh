#!/bin/bash
# The app's own window belongs to the app, on an X11 desktop with an EWMH window manager
# (metacity under Xvfb, a private session bus, the test's own StatusNotifierWatcher), with the
# simulated CLI:
# - while the window program's window is in front, the watch reads
#   {"front":"ai.ostrevalde.velmora.device"}, and when another application comes to the front
#   again, that one's id;
# - the window's WM_CLASS (instance and class) is the StartupWMClass of the desktop entry that the
#   install lays out, and it carries that id as its GTK application id; it still skips the taskbar
#   and the pager;
# - the window program owns no name on the session bus (the one instance is the app's);
# - the app's About panel is the app's too: while it is in front the watch reads the app's id, and
#   it has the same WM_CLASS, GTK application id and taskbar policy as the window.
# ctest runs
#   tests/gui/xvfb.sh dbus-run-session -- bash tests/gui/own_window.sh APP SIM OUT_DIR
set -u
. "$(dirname "$0")/lib.sh"
gui_begin "$@"
other_pid=
gui_left() { echo "$other_pid"; }
id=ai.ostrevalde.velmora.device

gui_start_wm || exit 1

# The desktop entry as the install lays it out.
build=$(cd "$(dirname "$GUI_APP")/.." && pwd)
cmake --install "$build" --prefix "$GUI_WORK/prefix" > "$GUI_WORK/install.out" 2>&1 ||
  { gui_fail "the install failed"; exit 1; }
entry_class=$(sed -n 's/^StartupWMClass=//p' "$GUI_WORK/prefix/share/applications/$id.desktop")
[ "$entry_class" = "$id" ] || gui_fail "the desktop entry's StartupWMClass is \"$entry_class\""

# Signed out, the sign-in offered before: the menu offers "Sign in…", which shows the window.
gui_home_offering_sign_in "$GUI_WORK/home" "$GUI_SIM" \
  "{\"signed_in\": false, \"record\": \"$GUI_WORK/watch.jsonl\"}"
gui_start "$GUI_APP" '^Sign in…$' '"Sign in…"' || exit 1

# reads ID WHAT: the watch's last front line becomes {"front":"ID"} (gui_reads_front).
reads() { gui_reads_front "$GUI_WORK/watch.jsonl" "$@"; }

"$GUI_PYTHON" "$GUI_LIB_DIR/app_window.py" Other --app-id org.example.Other 2> "$GUI_WORK/other.err" &
other_pid=$!
other=$(gui_window_id Other 30) || { gui_fail "the other application did not show"; exit 1; }
xdotool windowactivate --sync "$other" 2> /dev/null
reads org.example.Other "another application in front"

echo "--- the app's window in front"
gui_click "Sign in…" || gui_fail "\"Sign in…\" could not be clicked"
velmora=$(gui_window_id Velmora 60) || { gui_fail "the window was not shown"; exit 1; }
reads "$id" "the app's window in front"
# identity WINDOW WHAT: WINDOW's WM_CLASS is the desktop entry's class, as instance and class, it
# carries the app's GTK application id and it skips the taskbar and the pager.
identity() {
  xprop -id "$1" WM_CLASS _GTK_APPLICATION_ID _NET_WM_STATE _NET_WM_PID > "$GUI_WORK/xprop.out"
  cat "$GUI_WORK/xprop.out"
  grep -qF "WM_CLASS(STRING) = \"$entry_class\", \"$entry_class\"" "$GUI_WORK/xprop.out" ||
    gui_fail "$2's WM_CLASS does not name the desktop entry's class"
  grep -qF "_GTK_APPLICATION_ID(UTF8_STRING) = \"$id\"" "$GUI_WORK/xprop.out" ||
    gui_fail "$2 carries no GTK application id of the app"
  for state in _NET_WM_STATE_SKIP_TASKBAR _NET_WM_STATE_SKIP_PAGER; do
    grep -q "_NET_WM_STATE(ATOM) = .*$state" "$GUI_WORK/xprop.out" || gui_fail "$2 lacks $state"
  done
}
identity "$velmora" "the window"

echo "--- no bus name of the window program's own"
program=$(sed -n 's/^_NET_WM_PID(CARDINAL) = //p' "$GUI_WORK/xprop.out")
[ -n "$program" ] || gui_fail "the window tells no process id (_NET_WM_PID): its bus names cannot be checked"
if [ -n "$program" ]; then
  for name in $(gui_names_of "$program"); do gui_fail "the window program owns the name $name"; done
fi

echo "--- another application in front again"
xdotool windowactivate --sync "$other" 2> /dev/null
reads org.example.Other "the other application in front again"

echo "--- the About panel in front"
gui_click About || gui_fail "About could not be clicked"
if about=$(gui_window_id 'About Velmora Device' 30); then
  reads "$id" "the About panel in front"
  identity "$about" "the About panel"
else
  gui_fail "the About panel did not show"
fi
xdotool windowactivate --sync "$other" 2> /dev/null
reads org.example.Other "the other application in front after the About panel"

gui_quit
[ "$GUI_FAILURES" -eq 0 ] && echo "gui own window: all checks passed"
exit $((GUI_FAILURES > 0))
