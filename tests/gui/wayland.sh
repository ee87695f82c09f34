#!/bin/bash
# The app in a Wayland session: a real compositor (weston's headless backend, no X server: DISPLAY
# is unset), a private session bus with the test's own StatusNotifierWatcher and the simulated CLI
# in a signed-out home that offers the sign-in.
# - Before a tray host starts the log says why the icon is not shown (no StatusNotifierWatcher,
#   and no XEmbed tray on Wayland), and no status icon is made (it would have nowhere to draw:
#   GTK criticals); once the test's watcher starts the item registers and the log says it is
#   shown by the host.
# - The window (menu "Sign in…", shown by the window's own program) and the About panel (drawn by
#   the app) each have the app's id as their xdg-shell app_id, which a Wayland desktop matches to
#   the installed desktop entry (ai.ostrevalde.velmora.device.desktop).
# - The window's program owns no name on the session bus (the one instance is the app's).
# - Quit ends the app with status 0, with no GTK critical and no tray library warning from then on.
# How the app_id is read: weston writes every request its clients make to its log (its "proto"
# log scope, --logger-scopes=proto), one line each, such as
#   client 0x55d0c0a0 rq xdg_toplevel@14.set_title("Velmora")
#   client 0x55d0c0a0 rq xdg_toplevel@14.set_app_id("ai.ostrevalde.velmora.device")
# A window is its client and toplevel object: its title and its last app_id are read off the lines
# of the same pair. It is what the compositor itself was told, needs no client of its own, and
# does not depend on the order in which GTK sends the two.
# ctest runs (no X server: not under tests/gui/xvfb.sh)
#   dbus-run-session -- bash tests/gui/wayland.sh APP SIM OUT_DIR
set -u
. "$(dirname "$0")/lib.sh"
gui_begin "$@"
id=ai.ostrevalde.velmora.device
unset DISPLAY

gui_home_offering_sign_in "$GUI_WORK/home" "$GUI_SIM"
# The compositor's socket in the session's runtime folder (XDG_RUNTIME_DIR, the home's).
weston --backend=headless-backend.so --socket=wayland-velmora --idle-time=0 \
  --log="$GUI_WORK/weston.log" --logger-scopes=log,proto > /dev/null 2> "$GUI_WORK/weston.err" &
GUI_KILL+=("$!")
gui_within 30 test -S "$XDG_RUNTIME_DIR/wayland-velmora" ||
  { gui_fail "the compositor did not start"; exit 1; }
export WAYLAND_DISPLAY=wayland-velmora GDK_BACKEND=wayland

# app_id TITLE: the last app_id that the toplevel titled TITLE was given; false when there is none.
app_id() {
  awk -v title="$1" '
    match($0, /client [^ ]+ rq xdg_toplevel@[0-9]+\./) {
      key = substr($0, RSTART, RLENGTH)
      if (match($0, /set_title\(".*"\)$/)) titles[key] = substr($0, RSTART + 11, RLENGTH - 13)
      if (match($0, /set_app_id\(".*"\)$/)) ids[key] = substr($0, RSTART + 12, RLENGTH - 14)
    }
    END { for (key in titles) if (titles[key] == title && key in ids) { print ids[key]; found = 1 }
          exit !found }' "$GUI_WORK/weston.log"
}
# has_app_id TITLE WHAT: within 30 s a toplevel titled TITLE shows, and its app_id is the app's.
has_app_id() {
  if ! gui_within 30 app_id "$1" > /dev/null; then
    gui_fail "$2 did not show (no toplevel titled \"$1\")"
    return
  fi
  local given
  given=$(app_id "$1" | sort -u)
  echo "$2: app_id \"$given\""
  [ "$given" = "$id" ] || gui_fail "$2's app_id is \"$given\", not \"$id\""
}

echo "--- the app on Wayland, before a tray host"
"$GUI_APP" > "$GUI_WORK/app.out" 2> "$GUI_WORK/app.err" &
GUI_APP_PID=$!
gui_within 30 grep -q 'tray icon not shown yet: .*a Wayland session has no XEmbed tray' "$GUI_WORK/app.err" ||
  gui_fail "without a watcher the log does not say why the icon is not shown"
echo "--- a tray host starts"
gui_start_watcher "$GUI_WORK/items" || { gui_fail "no watcher"; exit 1; }
gui_wait_item "$GUI_WORK/items" 30 || { gui_fail "the tray item never registered"; exit 1; }
gui_open_menu || gui_fail "the menu could not be opened"
gui_wait_menu '^Sign in…$' 30 || { gui_fail "the menu does not show \"Sign in…\""; exit 1; }
gui_within 30 eval 'gui_log | grep -q "tray icon shown by the desktop.s StatusNotifierItem host"' ||
  gui_fail "the log does not say that the icon is shown by the tray host"
gui_log | grep 'tray icon'
[ "$(gui_log_count 'tray icon')" -eq 2 ] ||
  gui_fail "the log did not say where the icon is shown once for each change"

echo "--- the window"
gui_click 'Sign in…' || gui_fail "Sign in… could not be clicked"
has_app_id Velmora "the window"
program=$(ps -o pid=,comm= --ppid "$GUI_APP_PID" | awk '$2 == "velmora-window" {print $1}')
[ -n "$program" ] || gui_fail "no window program runs"
if [ -n "$program" ]; then
  for name in $(gui_names_of "$program"); do gui_fail "the window program owns the name $name"; done
fi

echo "--- the About panel"
gui_click About || gui_fail "About could not be clicked"
has_app_id 'About Velmora Device' "the About panel"

echo "--- Quit"
# The headless compositor has no seat (no keyboard, no pointer), which GTK reports with criticals
# of its own as windows show: the end is read from the lines written after the click on Quit.
before=$(wc -l < "$GUI_WORK/app.err")
gui_quit
tail -n "+$((before + 1))" "$GUI_WORK/app.err" | grep -E 'CRITICAL|WARNING|: (critical|warning): |Unable to send' &&
  gui_fail "at the end GTK or the tray library complained"
grep -E 'gtk_widget_get_scale_factor|Unable to send signal' "$GUI_WORK/app.err" &&
  gui_fail "the tray library drew a status icon or spoke on a closed connection"

[ "$GUI_FAILURES" -eq 0 ] && echo "gui wayland: all checks passed"
exit $((GUI_FAILURES > 0))
