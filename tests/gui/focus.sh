#!/bin/bash
# A show the user asks for in the tray comes to the front with the keyboard focus, also under a
# window manager that prevents focus stealing (metacity) while another application has the
# focus and the user has just typed in it: the first "Sign in…", and a second one after the user
# closed the window with Escape (the window program then still runs, and its last input is that
# Escape, older than the typing). The real app under Xvfb with a private session bus, as in
# run.sh. ctest runs
#   xvfb-run -a dbus-run-session -- bash tests/gui/focus.sh APP SIM OUT_DIR
set -u
. "$(dirname "$0")/lib.sh"
gui_begin "$@"
wm_pid=
other_pid=
gui_left() { echo "$wm_pid $other_pid"; }

metacity --replace --sm-disable > /dev/null 2> "$work/wm.err" &
wm_pid=$!
within 10 eval 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' ||
  { fail "the window manager did not start"; exit 1; }

# Window ids as decimal numbers, as xdotool gives them.
active() { xprop -root _NET_ACTIVE_WINDOW | grep -o '0x[0-9a-f]*' | head -n 1 | xargs printf '%d\n'; }
topmost() {
  xprop -root _NET_CLIENT_LIST_STACKING | grep -o '0x[0-9a-f]*' | tail -n 1 | xargs printf '%d\n'
}
focused() { xdotool getwindowfocus; }
velmora() { xdotool search --onlyvisible --name '^Velmora$' 2> /dev/null | head -n 1; }
# The other application takes the focus and the user types in it.
type_in_other() {
  xdotool windowactivate --sync "$other" 2> /dev/null
  within 5 eval '[ "$(active)" = "$other" ]' || fail "the other application did not get the focus"
  xdotool type --delay 20 "hello"
  sleep 0.3
}
# "Sign in…" in the tray: the window shows on top, active, with the keyboard focus.
sign_in_comes_to_front() {
  local what=$1 wid
  gui_click "Sign in…" || { fail "$what: \"Sign in…\" could not be clicked"; return 1; }
  within 15 eval '[ -n "$(velmora)" ]' || { fail "$what: the window was not shown"; return 1; }
  wid=$(velmora)
  within 5 eval '[ "$(active)" = "$wid" ]' ||
    fail "$what: the window is not the active one ($(active), not $wid)"
  [ "$(topmost)" = "$wid" ] || fail "$what: the window is not on top ($(topmost), not $wid)"
  [ "$(focused)" = "$wid" ] || fail "$what: the keyboard focus is elsewhere ($(focused), not $wid)"
  /usr/bin/import -window root "$out/focus-$2.png" 2> /dev/null
}

gui_start_offering_sign_in "$app" "$sim" || exit 1
/usr/bin/python3 "$(dirname "$0")/other_window.py" Other 2> /dev/null &
other_pid=$!
other=$(gui_window_id Other 10) || { fail "the other application did not show"; exit 1; }

echo "--- the first show"
type_in_other
sign_in_comes_to_front "the first show" first

echo "--- closed with Escape, then shown again"
# The page may still be loading on a loaded machine: press again until the window hides.
for attempt in $(seq 20); do
  xdotool key Escape
  within 1 eval '[ -z "$(velmora)" ]' && break
done
[ -z "$(velmora)" ] || fail "Escape did not close the window"
type_in_other
sign_in_comes_to_front "the show after Escape" again

gui_quit
[ "$failures" -eq 0 ] && echo "gui focus: all checks passed"
exit $((failures > 0))
