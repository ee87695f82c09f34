# Shell helpers shared by the GUI tests (tests/gui/*.sh) and scripts/demo: a throw-away home
# with the simulated CLI, the test's own StatusNotifierWatcher, and the tray menu read and
# clicked over D-Bus as a tray host does. Source it from bash. Every name it sets starts with
# GUI_ (variables) or gui_ (functions), so a test's own names never meet its.
#
# Its waits poll for what the app does, and give up only after a limit that a loaded machine
# meets: a limit says how long a test is willing to wait. The tests say how soon the app did what
# they waited for; its own time bounds are held to on a quiet machine by bench/app_bounds.sh.

GUI_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Debian's python3 has the GObject bindings; the one first on PATH may not.
GUI_PYTHON=/usr/bin/python3

gui_sni() { "$GUI_PYTHON" "$GUI_LIB_DIR/sni.py" "$@"; }

# gui_now_us: the wall clock in microseconds, the one clock of the tests and scripts that source
# this file, for deadlines and measured spans (tests/gui/gone.py writes its times on it too).
# The helpers here read it as ${EPOCHREALTIME//[!0-9]/} where a subshell each time would count.
gui_now_us() { echo "${EPOCHREALTIME//[!0-9]/}"; }
# gui_ms_since START: the whole milliseconds from START (gui_now_us) to now.
gui_ms_since() { echo $(((${EPOCHREALTIME//[!0-9]/} - $1) / 1000)); }

# gui_within SECONDS COMMAND...: tries the command every 0.1 s until it succeeds, for SECONDS
# (whole seconds) by the clock however long each try takes; false when it never succeeded.
gui_within() {
  local until=$(($(gui_now_us) + $1 * 1000000))
  shift
  while :; do
    "$@" && return 0
    [ "$(gui_now_us)" -lt "$until" ] || return 1
    sleep 0.1
  done
}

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

# gui_log: the app's log (every day's file) in the home that XDG_STATE_HOME names.
gui_log() { cat "$XDG_STATE_HOME"/*/logs/*.log 2> /dev/null; }
# gui_log_count TEXT: the number of lines of the app's log (gui_log) that hold TEXT.
gui_log_count() { gui_log | grep -c -F -- "$1"; }

# gui_home_offering_sign_in DIR SIM [SCENARIO]: as gui_home, signed out (SCENARIO, by default
# {"signed_in": false}), with the sign-in offered before: the app starts without showing its
# window, and its menu offers "Sign in…", which shows it.
gui_home_offering_sign_in() {
  local signed_out='{"signed_in": false}'
  gui_home "$1" "$2" "${3:-$signed_out}"
  local state=$XDG_DATA_HOME/ai.ostrevalde.velmora.device
  mkdir -p "$state"
  printf '%s\n' '{"version":1,"cliSeen":true,"askedSignIn":true,"loginItem":false,"askedFollow":true,"askedAx":true}' \
    > "$state/state.json"
}

# gui_bus_owner NAME: the process id of the connection that owns the bus name NAME (a unique
# name ":1.N" or a well-known one) on the session bus; false when none does.
gui_bus_owner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID "$1" 2>/dev/null |
    grep -o '[0-9]\+' | tail -n 1 | grep .
}

gui_bus_has() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}

# A FIFO at PATH of one page, which this shell holds open at both ends on descriptor 3 and never
# reads: a standard error nobody reads, filled by a few hundred lines.
gui_unread_fifo() {  # PATH
  mkfifo "$1" || return 1
  exec 3<> "$1"
  "$GUI_PYTHON" -c 'import fcntl, os, sys
fcntl.fcntl(os.open(sys.argv[1], os.O_RDWR), fcntl.F_SETPIPE_SZ, 4096)' "$1"
}

# gui_start_watcher FILE: the watcher appends "BUS PATH" to FILE for each item that registers.
# Sets GUI_WATCHER_PID.
gui_start_watcher() {
  : > "$1"
  gui_sni watcher "$1" &
  GUI_WATCHER_PID=$!
  gui_within 30 gui_bus_has org.kde.StatusNotifierWatcher && return 0
  echo "the StatusNotifierWatcher did not start" >&2
  return 1
}

# gui_wait_item FILE SECONDS: waits for the first item; sets GUI_ITEM_BUS and GUI_ITEM_PATH.
gui_wait_item() {
  gui_within "$2" test -s "$1" || return 1
  read -r GUI_ITEM_BUS GUI_ITEM_PATH < "$1"
}

# gui_item_of PID: the "BUS PATH" of the tray item that process PID registered, from the
# watcher's list GUI_WORK/items (several apps may share the session).
gui_item_of() {
  local pid=$1 bus path owner
  while read -r bus path; do
    owner=$(gui_bus_owner "$bus")
    if [ "$owner" = "$pid" ]; then
      echo "$bus $path"
      return 0
    fi
  done < "$GUI_WORK/items"
  return 1
}

# gui_names_of PID: the well-known names on the session bus that process PID owns, one a line
# (a unique name, which every connection has, is no claim).
gui_names_of() {
  local name owner
  for name in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.ListNames | grep -o "'[^':][^']*'" | tr -d "'"); do
    owner=$(gui_bus_owner "$name")
    [ "$owner" = "$1" ] && echo "$name"
  done
  return 0
}

# gui_window_bundle: the folder GUI_WORK/bundle with a copy of the app, beside which the test
# puts a stand-in window program of its own (GUI_WORK/bundle/velmora-window). Sets
# GUI_REAL_WINDOW, the real window program, and GUI_READY, the line it says first, which a
# stand-in says too so that the app takes it; false when the real one says something else.
gui_window_bundle() {
  GUI_REAL_WINDOW=$(dirname "$GUI_APP")/velmora-window
  GUI_READY=$("$GUI_REAL_WINDOW" < /dev/null 2> /dev/null | head -n 1)
  case $GUI_READY in
    '{"type":"ready"'*) ;;
    *) gui_fail "the window program said \"$GUI_READY\" first"; return 1 ;;
  esac
  mkdir -p "$GUI_WORK/bundle"
  cp "$GUI_APP" "$GUI_WORK/bundle/velmora-device"
}

gui_menu() { gui_sni menu "$GUI_ITEM_BUS" "$GUI_ITEM_PATH"; }
gui_click() { gui_sni click "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" "$@"; }
gui_open_menu() { gui_sni open "$GUI_ITEM_BUS" "$GUI_ITEM_PATH"; }
# gui_menu_shows PATTERN: a line of the menu matches the grep pattern.
gui_menu_shows() { gui_menu 2>/dev/null | grep -q -- "$1"; }

# gui_wait_menu PATTERN SECONDS: waits until a line of the menu matches the grep pattern.
gui_wait_menu() { gui_within "$2" gui_menu_shows "$1"; }

# gui_is_ready PID PATTERN: the item of PID has registered and a line of its menu matches the
# grep PATTERN. Sets GUI_ITEM_BUS and GUI_ITEM_PATH to that item once it is found.
gui_is_ready() {
  local item
  item=$(gui_item_of "$1") || return 1
  read -r GUI_ITEM_BUS GUI_ITEM_PATH <<< "$item"
  gui_menu_shows "$2"
}
# gui_wait_ready PID [PATTERN]: within 30 s the item of PID registers and a line of its menu
# matches the grep PATTERN (by default, the device shows as ready). Sets GUI_ITEM_BUS and
# GUI_ITEM_PATH, which gui_menu, gui_click and gui_quit then use.
gui_wait_ready() { gui_within 30 gui_is_ready "$1" "${2:-^Device ready}"; }

# gui_shown_window TITLE: prints the id of a shown window with exactly that title; false when
# none shows.
gui_shown_window() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1 | grep .; }
# gui_window_id TITLE SECONDS: waits for a shown window with exactly that title; prints its id.
gui_window_id() { gui_within "$2" gui_shown_window "$1"; }

# A process counts as running unless it is gone or a zombie (nothing here reaps orphans). Read
# without a process of its own: tests poll it every few milliseconds.
gui_running() {
  local stat
  [ -n "$1" ] && read -r stat 2> /dev/null < "/proc/$1/stat" || return 1
  stat=${stat##*) }
  case ${stat%% *} in Z | X | '') return 1 ;; esac
}

# gui_ms_to_end PID START [SECONDS]: the time until process PID ends, measured: it looks every
# 10 ms and prints the milliseconds from START (gui_now_us) to when it saw PID ended; false,
# printing nothing, when PID still runs SECONDS (default 30) after START. A test asserts only
# that it ends within a limit a loaded machine meets; bench/app_bounds.sh holds the app's bounds.
gui_ms_to_end() {
  local until=$(($2 + ${3:-30} * 1000000))
  while gui_running "$1"; do
    [ "${EPOCHREALTIME//[!0-9]/}" -lt "$until" ] || return 1
    sleep 0.01
  done
  gui_ms_since "$2"
}

# gui_cpu_ticks PID: the CPU time that process PID has used so far, in clock ticks (user and
# system, /proc/PID/stat); false when it is gone.
gui_cpu_ticks() {
  local stat fields
  read -r stat 2> /dev/null < "/proc/$1/stat" || return 1
  read -r -a fields <<< "${stat##*) }"
  echo $((fields[11] + fields[12]))
}
# gui_at_rest PID: process PID (not its children) used at most one clock tick of CPU in the half
# second this takes: its own work has settled. CPU time, unlike the wall clock, does not grow
# when other work holds the machine, so `gui_within 30 gui_at_rest PID` waits for the same rest
# on a loaded machine as on a quiet one.
gui_at_rest() {
  local before after
  before=$(gui_cpu_ticks "$1") || return 1
  sleep 0.5
  after=$(gui_cpu_ticks "$1") || return 1
  [ $((after - before)) -le 1 ]
}

# gui_descendants PID: every process below PID.
gui_descendants() {
  local pid=$1 child
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do
    echo "$child"
    gui_descendants "$child"
  done
}

# The GUI tests' own harness (not used by scripts/demo): gui_fail counts a failure and goes on,
# and gui_end, the tests' EXIT trap, kills what the test left running and removes the work
# folder, or, when a check failed, shows what the test and the apps wrote and keeps the folder.
GUI_FAILURES=0
GUI_KILL=()
gui_fail() {
  echo "FAIL: $*" >&2
  GUI_FAILURES=$((GUI_FAILURES + 1))
}
# gui_start_wm: an EWMH window manager (metacity) on the test's display, until it says it
# manages the screen; gui_end kills it. False, the failure counted, when it did not start.
gui_start_wm() {
  metacity --replace --sm-disable > /dev/null 2> "$GUI_WORK/wm.err" &
  GUI_KILL+=("$!")
  gui_within 30 eval 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' && return 0
  gui_fail "the window manager did not start"
  return 1
}
# gui_start APP PATTERN WHAT: the watcher, then APP in the background (its pid in GUI_APP_PID,
# its output in GUI_WORK/app.out and app.err) until a line of its menu matches the grep PATTERN
# (WHAT says what that line shows); false, the failure counted, when a step fails.
gui_start() {
  gui_start_watcher "$GUI_WORK/items" || { gui_fail "no watcher"; return 1; }
  "$1" > "$GUI_WORK/app.out" 2> "$GUI_WORK/app.err" &
  GUI_APP_PID=$!
  gui_wait_item "$GUI_WORK/items" 30 || { gui_fail "the tray item never registered"; return 1; }
  gui_open_menu || gui_fail "the menu could not be opened"
  gui_wait_menu "$2" 30 || { gui_fail "the menu does not show $3"; return 1; }
}
# gui_start_offering_sign_in APP SIM: gui_start with a signed-out home that offers the sign-in
# (GUI_WORK/home, the simulated CLI SIM), until the menu offers "Sign in…".
gui_start_offering_sign_in() {
  gui_home_offering_sign_in "$GUI_WORK/home" "$2"
  gui_start "$1" '^Sign in…$' '"Sign in…"'
}
gui_ended() { ! gui_running "$1"; }
# gui_quit: clicks Quit in the menu of GUI_ITEM_BUS and GUI_ITEM_PATH; the app (GUI_APP_PID)
# must end by itself with status 0. Empties GUI_APP_PID.
gui_quit() {
  local pid=$GUI_APP_PID code
  gui_click Quit || gui_fail "Quit could not be clicked"
  # One that does not end is ended here, so the test fails now rather than at ctest's timeout.
  gui_within 30 gui_ended "$pid" || { gui_fail "the app did not end after Quit"; kill -KILL "$pid"; }
  wait "$pid"
  code=$?
  GUI_APP_PID=
  [ "$code" -eq 0 ] || gui_fail "after Quit the app ended with $code"
}
# gui_last_front RECORD: the last front line that the watch read, by the simulator's RECORD.
gui_last_front() {
  grep -F '"event":"stdin"' "$1" 2> /dev/null | grep -F '{\"front\":' | tail -n 1 |
    grep -o '{\\"front\\":[^}]*}'
}
# gui_reads_front RECORD ID WHAT [SINCE]: the watch's last front line (gui_last_front) becomes
# {"front":"ID"} within 30 s of SINCE (gui_now_us; by default now), a limit a loaded machine
# meets; says how soon, or counts a failure. WHAT names the moment in the messages. The app's own
# bound, 1 s, is measured by bench/app_bounds.sh, which reads the line this prints.
gui_reads_front() {
  local want="{\\\"front\\\":\\\"$2\\\"}" start=${4:-$(gui_now_us)}
  # Looked at every 10 ms, for the measure's sake.
  until [ "$(gui_last_front "$1")" = "$want" ]; do
    [ "$(gui_ms_since "$start")" -lt 30000 ] || {
      gui_fail "$3: 30 s on, the watch's last front line is $(gui_last_front "$1"), not for \"$2\""
      return 1
    }
    sleep 0.01
  done
  echo "$3: the watch reads \"$2\" after $(gui_ms_since "$start") ms"
}
# gui_begin APP SIM OUT: the opening every GUI test shares, called with the test's arguments
# right after sourcing this file. Sets GUI_APP, GUI_SIM and GUI_OUT (the screenshots' folder,
# made), GUI_WORK (a new work folder) and an empty GUI_APP_PID, and makes gui_end the EXIT trap.
gui_begin() {
  GUI_APP=$1 GUI_SIM=$2 GUI_OUT=$3
  GUI_WORK=$(mktemp -d)
  GUI_APP_PID=
  mkdir -p "$GUI_OUT"
  trap gui_end EXIT
}
# gui_end: kills GUI_APP_PID, the pids in GUI_KILL and those that the test's own gui_left prints
# (for pids known only at the end), and the watcher. On a failure it shows the work folder's
# *.err and *.out files and the log of every home made in it, and keeps the folder.
gui_end() {
  local pid file
  GUI_KILL+=("${GUI_APP_PID:-}")
  if declare -F gui_left > /dev/null; then GUI_KILL+=($(gui_left)); fi
  for pid in "${GUI_KILL[@]}"; do
    [ -n "$pid" ] && gui_running "$pid" && kill -KILL "$pid" 2>/dev/null
  done
  [ -n "${GUI_WATCHER_PID:-}" ] && kill "$GUI_WATCHER_PID" 2>/dev/null
  if [ "$GUI_FAILURES" -eq 0 ]; then
    rm -rf "$GUI_WORK"
    return
  fi
  for file in "$GUI_WORK"/*.err "$GUI_WORK"/*.out "$GUI_WORK"/*/.local/state/*/logs/*.log; do
    [ -f "$file" ] || continue
    echo "--- $file"
    cat "$file"
  done
  echo "kept $GUI_WORK" >&2
}
