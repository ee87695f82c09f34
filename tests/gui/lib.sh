# Shell helpers shared by the GUI test (tests/gui/run.sh) and scripts/demo: a throw-away home
# with the simulated CLI, the test's own StatusNotifierWatcher, and the tray menu read and
# clicked over D-Bus as a tray host does. Source it from bash.

GUI_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Debian's python3 has the GObject bindings; the one first on PATH may not.
GUI_PYTHON=/usr/bin/python3

gui_sni() { "$GUI_PYTHON" "$GUI_LIB_DIR/sni.py" "$@"; }

# gui_home DIR SIM SCENARIO: DIR becomes HOME (and every XDG folder lives inside it), with the
# simulator as ~/.local/bin/velmora, where the app's CLI search finds it, and SCENARIO (JSON
# text) next to it.
gui_home() {
  local dir=$1 sim=$2 scenario=$3
  mkdir -p "$dir/.local/bin" "$dir/run"
  chmod 700 "$dir/run"
  ln -sf "$sim" "$dir/.local/bin/velmora"
  printf '%s\n' "$scenario" > "$dir/.local/bin/velmora-sim.json"
  export HOME=$dir
  export XDG_CONFIG_HOME=$dir/.config XDG_DATA_HOME=$dir/.local/share
  export XDG_STATE_HOME=$dir/.local/state XDG_CACHE_HOME=$dir/.cache XDG_RUNTIME_DIR=$dir/run
  unset VELMORA_SIM_SCENARIO VELMORA_SIM_RECORD
}

# gui_home_offering_sign_in DIR SIM: as gui_home, signed out, with the sign-in offered before:
# the app starts without showing its window, and its menu offers "Sign in…", which shows it.
gui_home_offering_sign_in() {
  gui_home "$1" "$2" '{"signed_in": false}'
  local state=$XDG_DATA_HOME/ai.ostrevalde.velmora.device
  mkdir -p "$state"
  printf '%s\n' '{"version":1,"cliSeen":true,"askedSignIn":true,"loginItem":false,"askedFollow":true,"askedAx":true}' \
    > "$state/state.json"
}

gui_bus_has() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}

# gui_start_watcher FILE: the watcher appends "BUS PATH" to FILE for each item that registers.
# Sets GUI_WATCHER_PID.
gui_start_watcher() {
  local file=$1 i
  : > "$file"
  gui_sni watcher "$file" &
  GUI_WATCHER_PID=$!
  for i in $(seq 100); do
    gui_bus_has org.kde.StatusNotifierWatcher && return 0
    sleep 0.05
  done
  echo "the StatusNotifierWatcher did not start" >&2
  return 1
}

# gui_wait_item FILE SECONDS: waits for the first item; sets GUI_ITEM_BUS and GUI_ITEM_PATH.
gui_wait_item() {
  local file=$1 tries=$(($2 * 20)) i
  for i in $(seq "$tries"); do
    if [ -s "$file" ]; then
      read -r GUI_ITEM_BUS GUI_ITEM_PATH < "$file"
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# gui_item_of PID: the "BUS PATH" of the tray item that process PID registered, from the
# watcher's list GUI_WORK/items (several apps may share the session).
gui_item_of() {
  local pid=$1 bus path owner
  while read -r bus path; do
    owner=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID "$bus" 2>/dev/null |
      grep -o '[0-9]\+' | tail -n 1)
    if [ "$owner" = "$pid" ]; then
      echo "$bus $path"
      return 0
    fi
  done < "$GUI_WORK/items"
  return 1
}

# gui_wait_ready PID [PATTERN]: within 15 s the item of PID registers and a line of its menu
# matches the grep PATTERN (by default, the device shows as ready); sets ITEM_BUS and ITEM_PATH.
gui_wait_ready() {
  local pid=$1 pattern=${2:-^Device ready} i item
  for i in $(seq 150); do
    if item=$(gui_item_of "$pid"); then
      read -r ITEM_BUS ITEM_PATH <<< "$item"
      gui_sni menu "$ITEM_BUS" "$ITEM_PATH" 2>/dev/null | grep -q -- "$pattern" && return 0
    fi
    sleep 0.1
  done
  return 1
}

gui_menu() { gui_sni menu "$GUI_ITEM_BUS" "$GUI_ITEM_PATH"; }
gui_click() { gui_sni click "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" "$@"; }
gui_open_menu() { gui_sni open "$GUI_ITEM_BUS" "$GUI_ITEM_PATH"; }

# gui_wait_menu PATTERN SECONDS: waits until a line of the menu matches the grep pattern.
gui_wait_menu() {
  local pattern=$1 tries=$(($2 * 10)) i
  for i in $(seq "$tries"); do
    gui_menu 2>/dev/null | grep -q -- "$pattern" && return 0
    sleep 0.1
  done
  return 1
}

# gui_window_id TITLE SECONDS: the id of a shown window with exactly that title.
gui_window_id() {
  local title=$1 tries=$(($2 * 10)) i id
  for i in $(seq "$tries"); do
    id=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n 1)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# A process counts as running unless it is gone or a zombie (nothing here reaps orphans).
gui_running() {
  local state
  state=$(sed -n 's/^[0-9]* (.*) \([A-Za-z]\).*/\1/p' "/proc/$1/stat" 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ]
}

# gui_descendants PID: every process below PID.
gui_descendants() {
  local pid=$1 child
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do
    echo "$child"
    gui_descendants "$child"
  done
}

# The GUI tests' own harness (not used by scripts/demo): fail counts a failure and goes on,
# within waits for a command to succeed, and gui_finish, the tests' EXIT trap, kills what the
# test left running (the pids in GUI_KILL and the watcher) and removes the work folder, or,
# when a check failed, prints the files named as its arguments and keeps the folder.
failures=0
GUI_KILL=()
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# within SECONDS COMMAND...: tries the command every 0.1 s; false when it never succeeded.
within() {
  local seconds=$1 i
  shift
  for i in $(seq $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
# gui_start APP PATTERN WHAT: the watcher, then APP in the background (its pid in app_pid, its
# output in GUI_WORK/app.out and app.err) until a line of its menu matches the grep PATTERN (WHAT
# says what that line shows); false, the failure counted, when a step fails.
gui_start() {
  gui_start_watcher "$GUI_WORK/items" || { fail "no watcher"; return 1; }
  "$1" > "$GUI_WORK/app.out" 2> "$GUI_WORK/app.err" &
  app_pid=$!
  gui_wait_item "$GUI_WORK/items" 15 || { fail "the tray item never registered"; return 1; }
  gui_open_menu || fail "the menu could not be opened"
  gui_wait_menu "$2" 15 || { fail "the menu does not show $3"; return 1; }
}
# gui_start_offering_sign_in APP SIM: gui_start with a signed-out home that offers the sign-in
# (GUI_WORK/home, the simulated CLI SIM), until the menu offers "Sign in…".
gui_start_offering_sign_in() {
  gui_home_offering_sign_in "$GUI_WORK/home" "$2"
  gui_start "$1" '^Sign in…$' '"Sign in…"'
}
# gui_quit: clicks Quit; the app (app_pid) must end by itself with status 0. Empties app_pid.
gui_quit() {
  local pid=$app_pid code
  gui_click Quit || fail "Quit could not be clicked"
  within 15 eval "! gui_running $pid" || fail "the app did not end after Quit"
  wait "$pid"
  code=$?
  app_pid=
  [ "$code" -eq 0 ] || fail "after Quit the app ended with $code"
}
# gui_begin APP SIM OUT: the opening every GUI test shares, called with the test's arguments
# right after sourcing this file. Sets app, sim and out (the screenshots' folder, made), work (a
# new work folder, also GUI_WORK) and an empty app_pid, and makes gui_end the EXIT trap.
gui_begin() {
  app=$1 sim=$2 out=$3
  work=$(mktemp -d)
  GUI_WORK=$work
  app_pid=
  mkdir -p "$out"
  trap gui_end EXIT
}
# gui_end: kills app_pid, the pids in GUI_KILL and those that the test's own gui_left prints (for
# pids known only at the end), then gui_finish, which on a failure shows the work folder's *.err
# and *.out files and the app's log.
gui_end() {
  GUI_KILL+=("${app_pid:-}")
  if declare -F gui_left > /dev/null; then GUI_KILL+=($(gui_left)); fi
  gui_finish "$GUI_WORK"/*.err "$GUI_WORK"/*.out "${XDG_STATE_HOME:-$GUI_WORK}"/*/logs/*.log
}
gui_finish() {
  local pid file
  for pid in "${GUI_KILL[@]}"; do
    [ -n "$pid" ] && gui_running "$pid" && kill -KILL "$pid" 2>/dev/null
  done
  [ -n "${GUI_WATCHER_PID:-}" ] && kill "$GUI_WATCHER_PID" 2>/dev/null
  if [ "$failures" -eq 0 ]; then
    rm -rf "$GUI_WORK"
    return
  fi
  for file; do
    echo "--- $file"
    cat "$file" 2>/dev/null
  done
  echo "kept $GUI_WORK" >&2
}
