#!/bin/bash
# The tray icon in an XEmbed system tray (trayer, as on i3, awesome or polybar setups) with no
# StatusNotifierWatcher on the session bus: the real app under Xvfb with a private session bus, a
# stand-in Settings portal (tray_icon.py) and GTK's settings.
# - The tray library falls back to a GTK status icon: the log says once that the icon is shown in
#   an XEmbed tray (not that it is not shown), and no GDK critical comes at start.
# - On a dark tray (0x202020) while the desktop prefers dark, and on a light one (0xf0f0f0) after
#   the portal's scheme changed to light, the icon reads: the tray's screenshot (import -window,
#   OUT_DIR/xembed-*.png) gives its mark a contrast of at least 3:1 with the tray's background
#   (tray_icon.py contrast) at 16, 24, 32 and 48 px, drawn at the tray's size. A trayer is started
#   for each size; the icon moves into each as it starts.
# - A click on the icon with either button opens the menu.
# - A StatusNotifierWatcher appears: the item registers with the symbolic icon, the icon leaves
#   the XEmbed tray, the log says it is shown by the host; Quit ends the app with status 0.
# - In a tray that gives its own colours (_NET_SYSTEM_TRAY_COLORS, set on trayer's windows before
#   a second app starts) the icon is the symbolic one, which GTK draws in the tray's foreground
#   colour; Quit chosen with the keyboard in the menu that a click opens ends the app with status 0.
# - Neither app says anything of GTK criticals or warnings or of the tray library's.
# ctest runs
#   tests/gui/xvfb.sh dbus-run-session -- bash tests/gui/xembed_tray.sh APP SIM OUT_DIR
set -u
. "$(dirname "$0")/lib.sh"
gui_begin "$@"
trayer_pid=
gui_left() { echo "$trayer_pid"; }
icon() { "$GUI_PYTHON" "$GUI_LIB_DIR/tray_icon.py" "$@"; }

# start_tray SIZE TINT: a trayer SIZE px high whose background is TINT, in place of the last one;
# false when its window did not show.
start_tray() {
  if [ -n "$trayer_pid" ]; then
    kill "$trayer_pid" 2> /dev/null
    wait "$trayer_pid" 2> /dev/null
  fi
  trayer --edge top --align left --widthtype request --height "$1" --SetDockType false \
    --SetPartialStrut false --transparent true --alpha 0 --tint "$2" \
    > /dev/null 2> "$GUI_WORK/trayer-$1.err" &
  trayer_pid=$!
  tray_window=$(gui_within 30 eval 'xdotool search --onlyvisible --pid "$trayer_pid" --name "^panel$" 2> /dev/null | head -n 1 | grep .')
}
# reads SIZE TINT WHAT: within 30 s the icon shows in the tray and its contrast is at least 3:1.
reads() {
  local shot="$GUI_OUT/xembed-$3-$1.png"
  if ! start_tray "$1" "$2"; then
    gui_fail "$3, $1 px: the tray did not show"
    return
  fi
  measured() {
    /usr/bin/import -window "$tray_window" "$shot" 2> /dev/null &&
      icon contrast "$shot" 3 > "$GUI_WORK/contrast.out"
  }
  if gui_within 30 measured; then
    echo "$3, $1 px: $(cat "$GUI_WORK/contrast.out")"
  else
    gui_fail "$3, $1 px: $(cat "$GUI_WORK/contrast.out" 2> /dev/null)"
  fi
}
tray_lines() { gui_log_count 'tray icon'; }

# A desktop that prefers dark, in the portal and in GTK's settings; GTK draws the dark theme.
gui_home_offering_sign_in "$GUI_WORK/home" "$GUI_SIM"
mkdir -p "$XDG_CONFIG_HOME/gtk-3.0"
printf '[Settings]\ngtk-application-prefer-dark-theme=true\n' > "$XDG_CONFIG_HOME/gtk-3.0/settings.ini"
export GTK_THEME=Adwaita:dark
"$GUI_PYTHON" "$GUI_LIB_DIR/tray_icon.py" portal 1 2> "$GUI_WORK/portal.err" &
GUI_KILL+=("$!")
gui_within 30 gui_bus_has org.freedesktop.portal.Desktop || gui_fail "the stand-in portal did not start"

echo "--- the app beside an XEmbed tray, with no StatusNotifierWatcher"
start_tray 32 0x202020 || gui_fail "the first tray did not show"
"$GUI_APP" > "$GUI_WORK/app.out" 2> "$GUI_WORK/app.err" &
GUI_APP_PID=$!
gui_within 30 eval 'gui_log | grep -q "tray icon shown in an XEmbed system tray"' ||
  gui_fail "the log does not say that the icon is shown in the XEmbed tray"
gui_log | grep 'tray icon'
[ "$(tray_lines)" -eq 1 ] || gui_fail "the log says other things of the tray icon than where it is"
grep -q -E 'CRITICAL|: critical: ' "$GUI_WORK/app.err" &&
  gui_fail "a critical at start: $(grep -E 'CRITICAL|: critical: ' "$GUI_WORK/app.err")"

echo "--- a dark tray on a dark desktop"
for size in 16 24 32 48; do reads "$size" 0x202020 dark; done

echo "--- the portal's scheme changes to light: a light tray"
gdbus call --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop \
  --method org.velmora.test.Portal.Set 2 > /dev/null || gui_fail "the portal's scheme could not be set"
for size in 16 24 32 48; do reads "$size" 0xf0f0f0 light; done

# menu_window: the app's menu as GTK shows it by the icon, a window of the app taller than the tray.
menu_window() {
  local window height
  for window in $(xdotool search --onlyvisible --pid "$GUI_APP_PID" 2> /dev/null); do
    height=$(xwininfo -id "$window" 2> /dev/null | awk '/Height:/ {print $2}')
    [ "${height:-0}" -gt 100 ] && { echo "$window"; return 0; }
  done
  return 1
}
# click BUTTON: a click of BUTTON on the app's icon in the tray opens its menu.
click() {
  local status_icon
  status_icon=$(xdotool search --onlyvisible --pid "$GUI_APP_PID" --name '^Velmora$' 2> /dev/null |
    head -n 1)
  [ -n "$status_icon" ] || { gui_fail "no status icon window of the app"; return 1; }
  xdotool mousemove --window "$status_icon" 10 10 click "$1"
  gui_within 30 menu_window > /dev/null || { gui_fail "button $1 did not open the menu"; return 1; }
  echo "button $1 opened the menu"
}
# complaints FILE: what GTK and the tray library said in FILE, the app's standard error.
complaints() { grep -E 'CRITICAL|WARNING|: (critical|warning): |Unable to send' "$1"; }

echo "--- both clicks open the menu"
for button in 1 3; do
  click "$button" || continue
  xdotool key Escape
  gui_within 30 eval '! menu_window > /dev/null' || gui_fail "Escape did not close the menu"
done

echo "--- a StatusNotifierItem host appears: the symbolic icon, given to it"
"$GUI_PYTHON" "$GUI_LIB_DIR/sni.py" watcher "$GUI_WORK/items" 2> "$GUI_WORK/watcher.err" &
watcher=$!
GUI_KILL+=("$watcher")
gui_within 30 gui_bus_has org.kde.StatusNotifierWatcher || gui_fail "the watcher did not start"
if gui_wait_item "$GUI_WORK/items" 30; then
  # The portal says light: the dark shade.
  icon wait "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" dark 30 || gui_fail "the host does not get the symbolic icon"
  gui_within 30 eval 'gui_log | grep -q "tray icon shown by the desktop.s StatusNotifierItem host"' ||
    gui_fail "the log does not say that the icon is shown by the host"
  gone() {
    /usr/bin/import -window "$tray_window" "$GUI_OUT/xembed-left.png" 2> /dev/null &&
      ! icon contrast "$GUI_OUT/xembed-left.png" 3 > "$GUI_WORK/contrast.out"
  }
  gui_within 30 gone || gui_fail "the icon stays in the XEmbed tray: $(cat "$GUI_WORK/contrast.out")"
  gui_quit
else
  gui_fail "the item did not register with the watcher"
fi
complaints "$GUI_WORK/app.err" && gui_fail "GTK or the tray library complained"
kill "$watcher"
gui_within 30 eval '! gui_bus_has org.kde.StatusNotifierWatcher' || gui_fail "the watcher did not go"

echo "--- a tray that gives its colours (an orange foreground); Quit in the icon's menu"
if start_tray 32 0x202020; then
  for window in $(xdotool search --pid "$trayer_pid" 2> /dev/null); do
    xprop -id "$window" -f _NET_SYSTEM_TRAY_COLORS 32c -set _NET_SYSTEM_TRAY_COLORS \
      65535,32768,0,65535,0,0,65535,65535,0,0,65535,0
  done
  "$GUI_APP" > "$GUI_WORK/app2.out" 2> "$GUI_WORK/app2.err" &
  GUI_APP_PID=$!
  in_colour() {
    /usr/bin/import -window "$tray_window" "$GUI_OUT/xembed-colours.png" 2> /dev/null &&
      icon contrast "$GUI_OUT/xembed-colours.png" 3 > "$GUI_WORK/contrast.out" &&
      grep -q 'mostly #ff8000' "$GUI_WORK/contrast.out"
  }
  gui_within 30 in_colour ||
    gui_fail "the icon is not drawn in the tray's colour: $(cat "$GUI_WORK/contrast.out" 2> /dev/null)"
  cat "$GUI_WORK/contrast.out"
  # Up from no selection is the last item, Quit.
  click 1 && xdotool key Up Return
  gui_within 30 gui_ended "$GUI_APP_PID" || gui_fail "the second app did not end after Quit"
  wait "$GUI_APP_PID"
  code=$?
  GUI_APP_PID=
  [ "$code" -eq 0 ] || gui_fail "after Quit the second app ended with $code"
  complaints "$GUI_WORK/app2.err" && gui_fail "GTK or the tray library complained"
else
  gui_fail "the tray with colours did not show"
fi

[ "$GUI_FAILURES" -eq 0 ] && echo "gui xembed tray: all checks passed"
exit $((GUI_FAILURES > 0))
