#!/bin/bash
# What the user is looking at, on an X11 desktop with an EWMH window manager (metacity under
# Xvfb, a private session bus, the test's own StatusNotifierWatcher), with the simulated CLI:
# - the front application reaches the watch as a front line at each activation: the
#   maker's desktop app (a plain window whose lower-case instance names its desktop entry), a
#   GTK application with the id org.example.Alpha, and a plain window matched through a desktop
#   entry in a subfolder with StartupWMClass=BetaClass, in turn;
# - a window whose process has a FIFO as its sandbox file (/.flatpak-info of its root, made in a
#   user namespace with unshare -Ur; skipped with a note where the machine has none) holds
#   nothing up: it reads as "", the next activation reaches the watch, Quit ends the app and a
#   new start shows its tray as usual;
# - with the desktop app's window open, a second app whose watch keeps failing logs
#   "keep-alive: the desktop app runs; not starting" and never runs "start --if-down". The
#   keep-alive decides only in seconds 10 to 19 of a minute: up to about 70 s, the first part
#   meanwhile.
# Each wait is for the event, with a limit that a loaded machine meets; the test says how soon.
# The app's own bounds (1 s for a front line, 3.5 s to end at Quit) are bench/app_bounds.sh's,
# which reads those lines.
# ctest runs
#   tests/gui/xvfb.sh dbus-run-session -- bash tests/gui/front.sh APP SIM OUT_DIR (unused)
set -u
. "$(dirname "$0")/lib.sh"
gui_begin "$@"
front_app=
keep_app=
again_app=
windows=()
gui_left() { echo "$front_app $keep_app $again_app ${windows[*]}"; }
logs() { cat "$GUI_WORK"/*/.local/state/ai.ostrevalde.velmora.device/logs/* 2>/dev/null; }

gui_start_wm || exit 1
gui_start_watcher "$GUI_WORK/items" || { gui_fail "no watcher"; exit 1; }

# The desktop entries both apps read, in a data folder of XDG_DATA_DIRS.
apps=$GUI_WORK/share/applications
mkdir -p "$apps/example"
printf '[Desktop Entry]\nType=Application\nName=Beta\nExec=true\nStartupWMClass=BetaClass\n' \
  > "$apps/example/beta.desktop"
printf '[Desktop Entry]\nType=Application\nName=Velmora\nExec=true\n' \
  > "$apps/ai.ostrevalde.velmora.desktop"
export XDG_DATA_DIRS=$GUI_WORK/share:/usr/share

# window TITLE ARGS...: a window of tests/gui/app_window.py; its id in the variable named TITLE.
window() {
  local title=$1 id
  shift
  "$GUI_PYTHON" "$GUI_LIB_DIR/app_window.py" "$title" "$@" 2> "$GUI_WORK/$title.err" &
  windows+=($!)
  id=$(gui_window_id "$title" 30) || { gui_fail "the window $title did not show"; exit 1; }
  printf -v "$title" '%s' "$id"
}
window Desktop --wm-class ai.ostrevalde.velmora Velmora

# start_app NAME SCENARIO: the app in a home of its own; its pid in the variable named NAME_app.
start_app() {
  gui_home "$GUI_WORK/$1" "$GUI_SIM" "$2"
  "$GUI_APP" > "$GUI_WORK/$1.out" 2> "$GUI_WORK/$1.err" &
  printf -v "$1_app" '%s' "$!"
}
start_app keep "{\"record\": \"$GUI_WORK/keep.jsonl\",
  \"commands\": {\"hardware watch --json\": {\"actions\": [{\"exit\": 2}]}}}"
start_app front "{\"record\": \"$GUI_WORK/front.jsonl\"}"

echo "--- the front application, at each activation"
gui_within 15 eval '[ -n "$(gui_last_front "$GUI_WORK/front.jsonl")" ]' ||
  gui_fail "the watch read no front line"
window Alpha --app-id org.example.Alpha
window Beta --wm-class beta BetaClass
# activate WINDOW ID: the watch reads {"front":"ID"} after the activation; says how soon.
activate() {
  local start
  start=$(gui_now_us)
  xdotool windowactivate --sync "$1" 2> /dev/null
  gui_reads_front "$GUI_WORK/front.jsonl" "$2" activated "$start"
}
activate "$Desktop" ai.ostrevalde.velmora
activate "$Alpha" org.example.Alpha
activate "$Beta" example-beta
activate "$Alpha" org.example.Alpha
logs | grep -qF 'workspace: the front application and the running ones come from the X11' ||
  gui_fail "the log does not say where the front application comes from"

echo "--- a window whose sandbox file is a FIFO"
hostile=
if unshare -Ur true 2> /dev/null; then
  mkdir -p "$GUI_WORK/root"
  mkfifo "$GUI_WORK/root/.flatpak-info"
  unshare -Ur "$GUI_PYTHON" "$(dirname "$0")/../front/fifo_root_window.py" "$GUI_WORK/root" \
    > "$GUI_WORK/hostile.id" 2> "$GUI_WORK/hostile.err" &
  windows+=($!)
  gui_within 30 test -s "$GUI_WORK/hostile.id" || gui_fail "the window with a FIFO root did not show"
  hostile=$(head -n 1 "$GUI_WORK/hostile.id")
  activate "$hostile" ""
  activate "$Beta" example-beta
else
  echo "SKIP: no user namespace here (unshare -Ur), so no window with a FIFO root"
fi

echo "--- the keep-alive while the desktop app runs"
gui_within 100 eval 'logs | grep -q "keep-alive: the desktop app runs; not starting"' ||
  gui_fail "the keep-alive did not see the desktop app run"
grep -qF '"command":"start --if-down"' "$GUI_WORK/keep.jsonl" && gui_fail "the service was started"

echo "--- Quit ends the app with its workspace"
# quit NAME: Quit in the menu of the app NAME_app ends it with 0; says how soon.
quit() {
  local pid=${1}_app start ended
  gui_wait_ready "${!pid}" '^Quit$' || gui_fail "$1: no Quit in its menu"
  gui_click Quit || gui_fail "$1: Quit could not be clicked"
  start=$(gui_now_us)
  if ended=$(gui_ms_to_end "${!pid}" "$start" 30); then
    echo "$1: ended $ended ms after Quit"
  else
    gui_fail "$1: the app did not end within 30 s of Quit"
    kill -KILL "${!pid}"
  fi
  wait "${!pid}" || gui_fail "$1: after Quit the app ended with $?"
}
quit front
quit keep
if [ -n "$hostile" ]; then
  # A new start while that window exists: its tray as usual, its front line the window's.
  start=$(gui_now_us)
  start_app again "{\"record\": \"$GUI_WORK/again.jsonl\"}"
  gui_wait_ready "$again_app" '^Quit$' || gui_fail "again: no tray with a Quit within 30 s"
  echo "again: the tray's menu read $(gui_ms_since "$start") ms after the start"
  quit again
fi

[ "$GUI_FAILURES" -eq 0 ] && echo "gui front: all checks passed"
exit $((GUI_FAILURES > 0))
