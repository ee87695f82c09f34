#!/bin/bash
# The tray icon as a host gets it, on desktops that say dark and light: the real app under Xvfb
# with a private session bus, a stand-in Settings portal (tray_icon.py) and GTK's settings. The
# item's icon is a symbolic SVG in its own icon theme path, found as Xfce's and GNOME's trays
# look it up, drawn at every panel size at that size; its mark is light while the desktop
# prefers dark and dark while it prefers light, and follows a change of the portal's scheme
# within 3 s (with a NewIcon signal), the portal's "no preference" and its going away (GTK's dark
# theme then counts), and a portal that starts after the app. With nothing saying anything the
# mark is dark, as the template's black was. The window and the About panel carry the app's icon
# (OUT_DIR/about.png). ctest runs
#   tests/gui/xvfb.sh dbus-run-session -- bash tests/gui/tray_icon.sh APP SIM OUT_DIR
set -u
. "$(dirname "$0")/lib.sh"
gui_begin "$@"
icon() { "$GUI_PYTHON" "$GUI_LIB_DIR/tray_icon.py" "$@"; }
# The stand-in portal in the background, its own pid in portal (not a subshell's), until it owns
# its name on the bus.
start_portal() {
  "$GUI_PYTHON" "$GUI_LIB_DIR/tray_icon.py" portal "$1" 2> "$GUI_WORK/portal-$1.err" &
  portal=$!
  GUI_KILL+=("$portal")
  gui_within 30 gui_bus_has org.freedesktop.portal.Desktop ||
    gui_fail "the stand-in portal did not start"
}

# A desktop that prefers dark, in the portal and in GTK's settings; GTK draws the dark theme.
gui_home_offering_sign_in "$GUI_WORK/home" "$GUI_SIM"
mkdir -p "$XDG_CONFIG_HOME/gtk-3.0"
printf '[Settings]\ngtk-application-prefer-dark-theme=true\n' > "$XDG_CONFIG_HOME/gtk-3.0/settings.ini"
export GTK_THEME=Adwaita:dark
start_portal 1

gui_start_offering_sign_in "$GUI_APP" "$GUI_SIM" || exit 1
echo "--- the icon on a dark desktop"
icon wait "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" light 30 ||
  gui_fail "on a dark desktop the icon is not light"

echo "--- the portal's scheme changes"
icon wait "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" dark 3 2 ||
  gui_fail "switched to light, the icon did not become dark within 3 s"
icon wait "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" light 3 1 ||
  gui_fail "switched back to dark, the icon did not become light within 3 s"
icon wait "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" dark 3 2 || gui_fail "light again: the icon is not dark"
# No preference: GTK's dark theme counts.
icon wait "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" light 3 0 ||
  gui_fail "with the portal's no preference, GTK's dark theme did not make the icon light"
icon wait "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" dark 3 2 || gui_fail "light once more: the icon is not dark"
# The portal goes away: GTK's dark theme counts again.
kill "$portal"
wait "$portal" 2> /dev/null
icon wait "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" light 3 ||
  gui_fail "without the portal, GTK's dark theme did not make the icon light"

# The window and the About panel show the app's icon, not the tray's black mark.
echo "--- the window's and the About panel's icon"
gui_click 'Sign in…' || gui_fail "Sign in… could not be clicked"
if wid=$(gui_window_id Velmora 60); then
  gui_within 30 icon window "$wid" > "$GUI_WORK/window-icon.out" ||
    gui_fail "the window's icon is not the app's: $(cat "$GUI_WORK/window-icon.out")"
  cat "$GUI_WORK/window-icon.out"
else
  gui_fail "the window did not show"
fi
gui_click About || gui_fail "About could not be clicked"
if aid=$(gui_window_id 'About Velmora Device' 60); then
  icon window "$aid" || gui_fail "the About panel's icon is not the app's"
  /usr/bin/import -window "$aid" "$GUI_OUT/about.png" 2> /dev/null ||
    gui_fail "no screenshot of About"
else
  gui_fail "the About panel did not show"
fi
gui_quit

# Nothing says anything: the template's black; then a portal that starts later says dark.
echo "--- a desktop that says nothing, then a portal that starts"
gui_home "$GUI_WORK/home2" "$GUI_SIM" '{}'
unset GTK_THEME
"$GUI_APP" > "$GUI_WORK/app2.out" 2> "$GUI_WORK/app2.err" &
GUI_APP_PID=$!
if gui_wait_ready "$GUI_APP_PID"; then
  icon wait "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" dark 30 ||
    gui_fail "with nothing said the icon is not dark"
  start_portal 1
  icon wait "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" light 3 ||
    gui_fail "a portal that started later did not make the icon light within 3 s"
  gui_quit
else
  gui_fail "the second app did not show its menu"
fi

[ "$GUI_FAILURES" -eq 0 ] && echo "gui tray icon: all checks passed"
exit $((GUI_FAILURES > 0))
