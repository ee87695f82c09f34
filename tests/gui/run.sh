#!/bin/bash
# The real app on a real (virtual) desktop: velmora-device under Xvfb and a private session bus,
# with the simulated CLI in a throw-away home and a StatusNotifierWatcher of our own. ctest runs
#   tests/gui/xvfb.sh dbus-run-session -- bash tests/gui/run.sh APP SIM OUT_DIR
# The window's screenshot lands in OUT_DIR/window.png.
set -u
. "$(dirname "$0")/lib.sh"
gui_begin "$@"
gui_home "$GUI_WORK/home" "$GUI_SIM" "{\"signed_in\": false, \"record\": \"$GUI_WORK/record.jsonl\"}"

# No display: a clear message and status 1.
env -u DISPLAY -u WAYLAND_DISPLAY timeout 30 "$GUI_APP" \
  > "$GUI_WORK/nodisplay.out" 2> "$GUI_WORK/nodisplay.err"
code=$?
[ "$code" -eq 1 ] || gui_fail "without a display the app ended with $code, not 1"
grep -q '^Velmora could not start: ' "$GUI_WORK/nodisplay.err" ||
  gui_fail "without a display: no \"Velmora could not start: …\" ($(cat "$GUI_WORK/nodisplay.err"))"

# No tray host yet: the app starts, says why the icon is not shown, and keeps running.
"$GUI_APP" > "$GUI_WORK/app.out" 2> "$GUI_WORK/app.err" &
GUI_APP_PID=$!
gui_within 30 grep -q 'tray icon not shown' "$GUI_WORK/app.err" ||
  gui_fail "without a watcher the app did not say why the tray is not shown"
gui_running "$GUI_APP_PID" || { gui_fail "the app did not keep running without a watcher"; exit 1; }

# The watcher appears: the item registers by itself and its menu shows the device.
gui_start_watcher "$GUI_WORK/items" || { gui_fail "no watcher"; exit 1; }
gui_wait_item "$GUI_WORK/items" 30 || { gui_fail "the tray item never registered"; exit 1; }
gui_open_menu || gui_fail "the menu could not be opened"
gui_wait_menu '^Device ready' 30 || gui_fail "the menu does not show \"Device ready\""
# The log follows: the icon is shown now, said once.
gui_within 30 eval 'gui_log | grep -q "tray icon shown by the desktop.s StatusNotifierItem host"' ||
  gui_fail "once the watcher took the item, the log did not say that the icon is shown"
echo "--- the tray menu"
gui_menu

# Sound: the click reaches the simulator's watch as {"muted":true}, and the menu follows.
gui_menu | grep -q '^Sound \[x\]$' || gui_fail "Sound is not shown switched on"
# Drawing a checked item must not look like a click on it.
grep -q 'muted' "$GUI_WORK/record.jsonl" && gui_fail "the simulator got a sound change nobody clicked"
gui_click Sound || gui_fail "Sound could not be clicked"
gui_within 30 grep -q '"line":"{\\"muted\\":true}"' "$GUI_WORK/record.jsonl" ||
  gui_fail "the simulator did not receive {\"muted\":true}"
gui_wait_menu '^Sound \[ \]$' 30 || gui_fail "the menu does not show Sound switched off"

# The onboarding window (sign-in offer: the simulator is signed out): its size, a screenshot,
# a page that drew under its security policy.
if wid=$(gui_window_id Velmora 60); then
  geometry=$(xwininfo -id "$wid" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}')
  [ "$geometry" = 420x320 ] || gui_fail "the window is $geometry, not 420x320"
  # The page draws after the window maps, later on a loaded machine: shoot until it shows.
  colours=0
  drawn() {
    /usr/bin/import -window "$wid" "$GUI_OUT/window.png" 2>/dev/null || return 1
    colours=$(/usr/bin/identify -format '%k' "$GUI_OUT/window.png" 2>/dev/null || echo 0)
    [ "${colours:-0}" -gt 20 ]
  }
  gui_within 30 drawn
  [ -f "$GUI_OUT/window.png" ] || gui_fail "no screenshot of the window"
  [ "${colours:-0}" -gt 20 ] || gui_fail "the window looks empty ($colours colours)"
  # Escape asks the shell to close the window through the page's "shell:close": it hides.
  # On a loaded machine the page may still be loading: press again until it hides (each press
  # is one close request; a hidden window takes no more keys). Shown by the app itself on a new
  # screen, the window has the focus.
  hidden=
  for attempt in $(seq 20); do
    xdotool key --window "$wid" Escape
    if gui_within 1 sh -c "xwininfo -id $wid | grep -q IsUnMapped"; then hidden=1; break; fi
  done
  [ -n "$hidden" ] || gui_fail "Escape did not hide the window"
else
  gui_fail "the onboarding window was not shown"
fi
# The page's console reaches the log through the window's program.
if grep -E -i -r 'CONSOLE .*ERROR|Content Security Policy|Refused to' "$GUI_WORK/app.out" \
  "$GUI_WORK/app.err" "$XDG_STATE_HOME"; then
  gui_fail "the page reported errors"
fi

# Quit: status 0, and nothing of the app is left: WebKit's processes, the CLI children.
children=$(gui_descendants "$GUI_APP_PID")
sims=$(grep -o '"event":"start","pid":[0-9]*' "$GUI_WORK/record.jsonl" | grep -o '[0-9]*$')
gui_quit
for pid in $children $sims; do
  gui_within 10 gui_ended "$pid" ||
    gui_fail "left running: $pid $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null)"
done
# The tray item went before the bus connection: the tray library had nothing to say on it.
grep 'Unable to send signal' "$GUI_WORK/app.err" && gui_fail "at Quit the tray library spoke on a closed connection"
[ "$(gui_log_count 'tray icon')" -eq 2 ] ||
  gui_fail "the log did not say where the icon is shown once for each change: $(gui_log | grep 'tray icon')"

# Menu texts as written: the menu protocol reads a single "_" as an access-key mark and "__" as
# one underscore, so a text with underscores shows as it is only when sent escaped, and escaped
# once, also on a line changed in place. A second run, signed in, whose watch shows one problem
# text on the status line, then another on the same line after two lines from the app (its report
# of the front application and a Sound click); the logs go to a folder with "_" in its name, and
# the line saying so takes the place of "Exporting logs…".
first_text='fw_update needs__you _x'
second_text='__later_ a_b __ _'
export_dir="$GUI_WORK/texts/my_logs/a__b _c"
problem() {
  printf '{"attached": true, "fw": "1.8.0", "muted": false, "notify": "full", "problem": "%s"}' "$1"
}
gui_home "$GUI_WORK/texts" "$GUI_SIM" "{\"signed_in\": true, \"record\": \"$GUI_WORK/texts.jsonl\",
  \"export_dir\": \"$export_dir\", \"commands\": {\"hardware watch --json\": {\"before\": [
    {\"status\": $(problem "$first_text")}, {\"read_line\": true}, {\"read_line\": true},
    {\"status\": $(problem "$second_text")}]}}}"
mkdir -p "$export_dir" "$XDG_DATA_HOME/ai.ostrevalde.velmora.device" \
  "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
printf '%s\n' '{"version":1,"cliSeen":true,"askedSignIn":true,"loginItem":false,"askedFollow":true,"askedAx":true}' \
  > "$XDG_DATA_HOME/ai.ostrevalde.velmora.device/state.json"
# The saved folder is revealed: by a handler that does nothing, not a browser.
printf '[Desktop Entry]\nType=Application\nName=Folders\nExec=true %%f\nMimeType=inode/directory;\n' \
  > "$XDG_DATA_HOME/applications/folders.desktop"
printf '[Default Applications]\ninode/directory=folders.desktop\n' > "$XDG_CONFIG_HOME/mimeapps.list"
# written TEXT: a line of the menu (a label) shows TEXT as the tray host draws it, and was sent
# with every "_" doubled: escaped once, and with no access key.
written() {
  gui_menu 2>/dev/null | grep -qxF -- "$1 (disabled)" &&
    gui_sni menu "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" --raw 2>/dev/null |
    grep -qxF -- "${1//_/__} (disabled)"
}
sent() { printf '\n'; gui_sni menu "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" --raw 2>&1; }
saved_written() {
  local zip
  zip=$(cd "$export_dir" 2>/dev/null && ls velmora-logs-*.zip 2>/dev/null | head -n 1)
  [ -n "$zip" ] && written "Saved to ~/my_logs/a__b _c/$zip"
}
: > "$GUI_WORK/items"
"$GUI_APP" >> "$GUI_WORK/app.out" 2>> "$GUI_WORK/app.err" &
GUI_APP_PID=$!
if gui_wait_item "$GUI_WORK/items" 30; then
  gui_open_menu || gui_fail "texts: the menu could not be opened"
  gui_within 30 written "$first_text" ||
    gui_fail "texts: the menu does not show \"$first_text\"; it was sent as: $(sent)"
  # Should the app's own line not have come, the next click stands in for it.
  for _ in 1 2 3; do
    gui_click Sound || gui_fail "texts: Sound could not be clicked"
    gui_within 3 written "$second_text" && break
  done
  gui_within 30 written "$second_text" ||
    gui_fail "texts: the menu does not show \"$second_text\" in place; it was sent as: $(sent)"
  gui_click "Export logs" || gui_fail "texts: \"Export logs\" could not be clicked"
  gui_within 30 saved_written ||
    gui_fail "texts: the menu does not show where the logs were saved; it was sent as: $(sent)"
  echo "--- the tray menu with texts of the CLI"
  gui_menu
  gui_quit
else
  gui_fail "texts: the tray item never registered"
fi

[ "$GUI_FAILURES" -eq 0 ] && echo "gui: all checks passed"
exit $((GUI_FAILURES > 0))
