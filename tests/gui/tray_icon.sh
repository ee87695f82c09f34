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
#   xvfb-run -a dbus-run-session -- bash tests/gui/tray_icon.sh APP SIM OUT_DIR
set -u
. "$(dirname "$0")/lib.sh"
gui_begin "$@"
icon() { "$GUI_PYTHON" "$GUI_LIB_DIR/tray_icon.py" "$@"; }
# The stand-in portal in the background, its own pid in portal (not a subshell's).
start_portal() {
  "$GUI_PYTHON" "$GUI_LIB_DIR/tray_icon.py" portal "$1" 2> "$work/portal-$1.err" &
  portal=$!
  GUI_KILL+=("$portal")
}

# A desktop that prefers dark, in the portal and in GTK's settings; GTK draws the dark theme.
gui_home_offering_sign_in "$work/home" "$sim"
mkdir -p "$XDG_CONFIG_HOME/gtk-3.0"
printf '[Settings]\ngtk-application-prefer-dark-theme=true\n' > "$XDG_CONFIG_HOME/gtk-3.0/settings.ini"
export GTK_THEME=Adwaita:dark
start_portal 1
within 5 gui_bus_has org.freedesktop.portal.Desktop || fail "the stand-in portal did not start"

gui_start_offering_sign_in "$app" "$sim" || exit 1
echo "--- the icon on a dark desktop"
icon wait "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" light 10 || fail "on a dark desktop the icon is not light"

echo "--- the portal's scheme changes"
icon wait "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" dark 3 2 ||
  fail "switched to light, the icon did not become dark within 3 s"
icon wait "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" light 3 1 ||
  fail "switched back to dark, the icon did not become light within 3 s"
icon wait "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" dark 3 2 || fail "light again: the icon is not dark"
# No preference: GTK's dark theme counts.
icon wait "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" light 3 0 ||
  fail "with the portal's no preference, GTK's dark theme did not make the icon light"
icon wait "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" dark 3 2 || fail "light once more: the icon is not dark"
# The portal goes away: GTK's dark theme counts again.
kill "$portal"
wait "$portal" 2> /dev/null
icon wait "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" light 3 ||
  fail "without the portal, GTK's dark theme did not make the icon light"

# The window and the About panel show the app's icon, not the tray's black mark.
echo "--- the window's and the About panel's icon"
gui_click 'Sign in…' || fail "Sign in… could not be clicked"
if wid=$(gui_window_id Velmora 15); then
  within 5 icon window "$wid" > "$work/window-icon.out" ||
    fail "the window's icon is not the app's: $(cat "$work/window-icon.out")"
  cat "$work/window-icon.out"
else
  fail "the window did not show"
fi
gui_click About || fail "About could not be clicked"
if aid=$(gui_window_id 'About Velmora Device' 15); then
  icon window "$aid" || fail "the About panel's icon is not the app's"
  /usr/bin/import -window "$aid" "$out/about.png" 2> /dev/null || fail "no screenshot of About"
else
  fail "the About panel did not show"
fi
gui_quit

# Nothing says anything: the template's black; then a portal that starts later says dark.
echo "--- a desktop that says nothing, then a portal that starts"
gui_home "$work/home2" "$sim" '{}'
unset GTK_THEME
"$app" > "$work/app2.out" 2> "$work/app2.err" &
app_pid=$!
if gui_wait_ready "$app_pid"; then
  icon wait "$ITEM_BUS" "$ITEM_PATH" dark 10 || fail "with nothing said the icon is not dark"
  start_portal 1
  icon wait "$ITEM_BUS" "$ITEM_PATH" light 3 ||
    fail "a portal that started later did not make the icon light within 3 s"
  GUI_ITEM_BUS=$ITEM_BUS GUI_ITEM_PATH=$ITEM_PATH gui_quit
else
  fail "the second app did not show its menu"
fi

[ "$failures" -eq 0 ] && echo "gui tray icon: all checks passed"
exit $((failures > 0))
