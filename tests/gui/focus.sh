#!/bin/bash
# A show the user asks for in the tray comes to the front with the keyboard focus, also under a
# window manager that prevents focus stealing (metacity) while another application has the
# focus and the user has just typed in it: the first "Sign in…", and a second one after the user
# closed the window with Escape (the window program then still runs, and its last input is that
# Escape, older than the typing). A show the user did not ask for takes nothing: the window's
# program killed while the user types in the other application is started again and shows the
# window, and the focus stays where the user is; the next "Sign in…" brings it to the front. The
# real app under Xvfb with a private session bus, as in run.sh. ctest runs
#   tests/gui/xvfb.sh dbus-run-session -- bash tests/gui/focus.sh APP SIM OUT_DIR
set -u
. "$(dirname "$0")/lib.sh"
gui_begin "$@"
other_pid=
gui_left() { echo "$other_pid"; }

gui_start_wm || exit 1

# Window ids as decimal numbers, as xdotool gives them.
active() { xprop -root _NET_ACTIVE_WINDOW | grep -o '0x[0-9a-f]*' | head -n 1 | xargs printf '%d\n'; }
topmost() {
  xprop -root _NET_CLIENT_LIST_STACKING | grep -o '0x[0-9a-f]*' | tail -n 1 | xargs printf '%d\n'
}
focused() { xdotool getwindowfocus; }
velmora() { xdotool search --onlyvisible --name '^Velmora$' 2> /dev/null | head -n 1; }
# All the user typed in the other application so far.
other_text=
# The user time of the other application's window, where GTK keeps it (a window of its own that
# _NET_WM_USER_TIME_WINDOW names, under a window manager that reads that).
user_time() {
  local holder
  holder=$(xprop -id "$other" _NET_WM_USER_TIME_WINDOW | grep -o '0x[0-9a-f]*' | head -n 1)
  xprop -id "${holder:-$other}" _NET_WM_USER_TIME | sed -n 's/.* = //p'
}
# The other application's entry holds all the user typed, and its window's user time is the
# time of the last key (the other application prints its entry's text with that time).
typed() {
  local line
  line=$(tail -n 1 "$GUI_WORK/other.out" 2> /dev/null)
  [ "${line#* }" = "$other_text" ] && [ "$(user_time)" = "${line%% *}" ]
}
# type_in_other TEXT: the user types TEXT in the other application, which has the focus; the
# keys have landed when this returns.
type_in_other() {
  xdotool type --delay 20 "$1"
  other_text+=$1
  gui_within 15 typed ||
    gui_fail "the keys did not reach the other application: $(tail -n 1 "$GUI_WORK/other.out")"
}
# The other application takes the focus and the user types in it.
focus_and_type_in_other() {
  xdotool windowactivate --sync "$other" 2> /dev/null
  gui_within 15 eval '[ "$(active)" = "$other" ]' ||
    gui_fail "the other application did not get the focus"
  type_in_other hello
}
# "Sign in…" in the tray: the window shows on top, active, with the keyboard focus.
sign_in_comes_to_front() {
  local what=$1 wid
  gui_click "Sign in…" || { gui_fail "$what: \"Sign in…\" could not be clicked"; return 1; }
  gui_within 60 eval '[ -n "$(velmora)" ]' || { gui_fail "$what: the window was not shown"; return 1; }
  wid=$(velmora)
  gui_within 15 eval '[ "$(active)" = "$wid" ]' ||
    gui_fail "$what: the window is not the active one ($(active), not $wid)"
  [ "$(topmost)" = "$wid" ] || gui_fail "$what: the window is not on top ($(topmost), not $wid)"
  [ "$(focused)" = "$wid" ] || gui_fail "$what: the keyboard focus is elsewhere ($(focused), not $wid)"
  /usr/bin/import -window root "$GUI_OUT/focus-$2.png" 2> /dev/null
}

gui_start_offering_sign_in "$GUI_APP" "$GUI_SIM" || exit 1
"$GUI_PYTHON" "$GUI_LIB_DIR/other_window.py" Other > "$GUI_WORK/other.out" 2> /dev/null &
other_pid=$!
other=$(gui_window_id Other 30) || { gui_fail "the other application did not show"; exit 1; }

echo "--- the first show"
focus_and_type_in_other
sign_in_comes_to_front "the first show" first

echo "--- closed with Escape, then shown again"
# The page may still be loading on a loaded machine: press again until the window hides.
for attempt in $(seq 20); do
  xdotool key Escape
  gui_within 1 eval '[ -z "$(velmora)" ]' && break
done
[ -z "$(velmora)" ] || gui_fail "Escape did not close the window"
focus_and_type_in_other
sign_in_comes_to_front "the show after Escape" again

echo "--- the window's program killed while the user types elsewhere"
program() { ps -o pid=,comm= --ppid "$GUI_APP_PID" | awk '$2 == "velmora-window" {print $1}'; }
place() { xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} END {print x "," y}'; }
place_before=$(place "$(velmora)")
focus_and_type_in_other
killed=$(program)
if [ -n "$killed" ]; then
  kill -KILL "$killed"
  # Its window, once shown by the new program (the X server may give it the old one's id).
  restarted_window() {
    local pid
    pid=$(program)
    [ -n "$pid" ] && [ "$pid" != "$killed" ] &&
      xdotool search --onlyvisible --pid "$pid" --name '^Velmora$' 2> /dev/null | head -n 1
  }
  if gui_within 60 eval '[ -n "$(restarted_window)" ]'; then
    restarted=$(restarted_window)
    # Shown, the window manager has placed it and made its choice of focus; a second in which
    # nothing may take the focus from the user.
    sleep 1
    [ "$(active)" = "$other" ] || gui_fail "the restarted window took the focus: $(active) is active, not $other"
    [ "$(focused)" = "$other" ] ||
      gui_fail "the restarted window took the keyboard: $(focused) has it, not $other"
    echo "the window shows again at $(place "$restarted") (it was at $place_before)"
    /usr/bin/import -window root "$GUI_OUT/focus-restarted.png" 2> /dev/null
    # The user goes on typing where they were, then asks for the window.
    type_in_other " world"
    [ "$(focused)" = "$other" ] ||
      gui_fail "typing after the restart did not stay in the other application"
    sign_in_comes_to_front "the show after the restart" restarted-shown
  else
    gui_fail "the window's program was not started again, or the window was not shown again"
  fi
else
  gui_fail "no window program ran"
fi

gui_quit
[ "$GUI_FAILURES" -eq 0 ] && echo "gui focus: all checks passed"
exit $((GUI_FAILURES > 0))
