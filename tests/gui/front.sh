#!/bin/bash
# What the user is looking at, on an X11 desktop with an EWMH window manager (metacity under
# Xvfb, a private session bus, the test's own StatusNotifierWatcher), with the simulated CLI:
# - the front application reaches the watch as a front line within 1 s of each activation: the
#   maker's desktop app (a plain window whose lower-case instance names its desktop entry), a
#   GTK application with the id org.example.Alpha, and a plain window matched through a desktop
#   entry in a subfolder with StartupWMClass=BetaClass, in turn;
# - a window whose process has a FIFO as its sandbox file (/.flatpak-info of its root, made in a
#   user namespace with unshare -Ur; skipped with a note where the machine has none) holds
#   nothing up: it reads as "", the next activation reaches the watch within 1 s, Quit ends the
#   app within 3.5 s and a new start shows its tray as usual;
# - with the desktop app's window open, a second app whose watch keeps failing logs
#   "keep-alive: the desktop app runs; not starting" and never runs "start --if-down". The
#   keep-alive decides only in seconds 10 to 19 of a minute: up to about 70 s, the first part
#   meanwhile.
# ctest runs
#   xvfb-run -a dbus-run-session -- bash tests/gui/front.sh APP SIM OUT_DIR (unused)
set -u
app=$1 sim=$2
. "$(dirname "$0")/lib.sh"

work=$(mktemp -d)
GUI_WORK=$work
wm_pid=
front_app=
keep_app=
windows=()
logs() { cat "$work"/*/.local/state/ai.ostrevalde.velmora.device/logs/* 2>/dev/null; }
again_app=
trap 'GUI_KILL=("$front_app" "$keep_app" "$again_app" "$wm_pid" "${windows[@]}"); logs > "$work/logs.txt"
  gui_finish "$work"/*.err "$work/logs.txt"' EXIT

metacity --replace --sm-disable > /dev/null 2> "$work/wm.err" &
wm_pid=$!
within 10 eval 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' ||
  { fail "the window manager did not start"; exit 1; }
gui_start_watcher "$work/items" || { fail "no watcher"; exit 1; }

# The desktop entries both apps read, in a data folder of XDG_DATA_DIRS.
apps=$work/share/applications
mkdir -p "$apps/example"
printf '[Desktop Entry]\nType=Application\nName=Beta\nExec=true\nStartupWMClass=BetaClass\n' \
  > "$apps/example/beta.desktop"
printf '[Desktop Entry]\nType=Application\nName=Velmora\nExec=true\n' \
  > "$apps/ai.ostrevalde.velmora.desktop"
export XDG_DATA_DIRS=$work/share:/usr/share

# window TITLE ARGS...: a window of tests/gui/app_window.py; its id in the variable named TITLE.
window() {
  local title=$1 id
  shift
  "$GUI_PYTHON" "$GUI_LIB_DIR/app_window.py" "$title" "$@" 2> "$work/$title.err" &
  windows+=($!)
  id=$(gui_window_id "$title" 10) || { fail "the window $title did not show"; exit 1; }
  printf -v "$title" '%s' "$id"
}
window Desktop --wm-class ai.ostrevalde.velmora Velmora

# start_app NAME SCENARIO: the app in a home of its own; its pid in the variable named NAME_app.
start_app() {
  gui_home "$work/$1" "$sim" "$2"
  "$app" > "$work/$1.out" 2> "$work/$1.err" &
  printf -v "$1_app" '%s' "$!"
}
start_app keep "{\"record\": \"$work/keep.jsonl\",
  \"commands\": {\"hardware watch --json\": {\"actions\": [{\"exit\": 2}]}}}"
start_app front "{\"record\": \"$work/front.jsonl\"}"

echo "--- the front application, at each activation"
# The last front line the watch read.
last_front() {
  grep -F '"event":"stdin"' "$work/front.jsonl" 2> /dev/null | grep -F '{\"front\":' | tail -n 1 |
    grep -o '{\\"front\\":[^}]*}'
}
within 15 eval '[ -n "$(last_front)" ]' || fail "the watch read no front line"
window Alpha --app-id org.example.Alpha
window Beta --wm-class beta BetaClass
# activate WINDOW ID: the watch reads {"front":"ID"} within 1 s; says how soon.
activate() {
  local want="{\\\"front\\\":\\\"$2\\\"}" start now i
  start=$(date +%s%N)
  xdotool windowactivate --sync "$1" 2> /dev/null
  for i in $(seq 100); do
    if [ "$(last_front)" = "$want" ]; then
      now=$(date +%s%N)
      echo "$2: in front, read by the watch after $(((now - start) / 1000000)) ms"
      return 0
    fi
    sleep 0.01
  done
  fail "$2 is in front, but the watch's last front line is $(last_front)"
}
activate "$Desktop" ai.ostrevalde.velmora
activate "$Alpha" org.example.Alpha
activate "$Beta" example-beta
activate "$Alpha" org.example.Alpha
logs | grep -qF 'workspace: the front application and the running ones come from the X11' ||
  fail "the log does not say where the front application comes from"

echo "--- a window whose sandbox file is a FIFO"
hostile=
if unshare -Ur true 2> /dev/null; then
  mkdir -p "$work/root"
  mkfifo "$work/root/.flatpak-info"
  unshare -Ur "$GUI_PYTHON" "$(dirname "$0")/../front/fifo_root_window.py" "$work/root" \
    > "$work/hostile.id" 2> "$work/hostile.err" &
  windows+=($!)
  within 10 test -s "$work/hostile.id" || fail "the window with a FIFO root did not show"
  hostile=$(head -n 1 "$work/hostile.id")
  activate "$hostile" ""
  activate "$Beta" example-beta
else
  echo "SKIP: no user namespace here (unshare -Ur), so no window with a FIFO root"
fi

echo "--- the keep-alive while the desktop app runs"
within 80 eval 'logs | grep -q "keep-alive: the desktop app runs; not starting"' ||
  fail "the keep-alive did not see the desktop app run"
grep -qF '"command":"start --if-down"' "$work/keep.jsonl" && fail "the service was started"

echo "--- Quit ends the app with its workspace"
# quit NAME: Quit in the menu of the app NAME_app ends it with 0 within 3.5 s.
quit() {
  local pid=${1}_app start ended
  gui_wait_ready "${!pid}" '^Quit$' || fail "$1: no Quit in its menu"
  gui_sni click "$ITEM_BUS" "$ITEM_PATH" Quit || fail "$1: Quit could not be clicked"
  start=$(date +%s%N)
  within 15 eval "! gui_running ${!pid}" || fail "$1: the app did not end after Quit"
  ended=$((($(date +%s%N) - start) / 1000000))
  echo "$1: ended $ended ms after Quit"
  [ "$ended" -le 3500 ] || fail "$1: the app ended $ended ms after Quit (bound: 3500)"
  wait "${!pid}" || fail "$1: after Quit the app ended with $?"
}
quit front
quit keep
if [ -n "$hostile" ]; then
  # A new start while that window exists: its tray as usual, its front line the window's.
  start=$(date +%s%N)
  start_app again "{\"record\": \"$work/again.jsonl\"}"
  gui_wait_ready "$again_app" '^Quit$' || fail "again: no tray with a Quit within 15 s"
  echo "again: the tray's menu read $((($(date +%s%N) - start) / 1000000)) ms after the start"
  quit again
fi

[ "$failures" -eq 0 ] && echo "gui front: all checks passed"
exit $((failures > 0))
