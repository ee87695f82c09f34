#!/bin/bash
# What the app ends and what it leaves running, on a virtual desktop as in desktop.sh (Xvfb, a
# private session bus, the test's own StatusNotifierWatcher), with the simulated CLI:
# - the CLI's own service, started the way daemons start from the watch and from "start
#   --if-down", still runs after Quit and after SIGTERM;
# - what the app opens for the user (the sign-in URL in the default browser, the exported logs'
#   folder in the folder handler, the maker's desktop app), set up in a throw-away XDG home with
#   programs that detach into a session of their own, still runs after Quit;
# - twenty opens of each kind leave no zombie child of the app.
# The keep-alive starts the service only in seconds 10 to 19 of a minute: up to about 80 s, the
# opens meanwhile. Nothing here reaps orphans (PID 1 does not): what counts is the app's own
# children. ctest runs
#   tests/gui/xvfb.sh dbus-run-session -- bash tests/gui/processes.sh APP SIM OUT_DIR (unused)
set -u
. "$(dirname "$0")/lib.sh"
gui_begin "$@"
opens=20
# What the test leaves running on purpose goes with the apps. It lives longer than the test may
# run (ctest ends it at 600 s; a loaded machine takes over 360 s), so that what the checks find
# ended was ended by the app, not by its own time.
alive=700
left_on_purpose() { cat "$GUI_WORK"/*.pids 2>/dev/null; services "$GUI_WORK"/*.jsonl; }
gui_left() { left_on_purpose; }
state_of() { sed -n 's/^[0-9]* (.*) \([A-Za-z]\).*/\1/p' "/proc/$1/stat" 2>/dev/null; }
# The zombies among the children of PID.
zombies_of() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    [ "$(state_of "$child")" = Z ] && echo "$child"
  done
}
no_zombie_of() { [ -z "$(zombies_of "$1")" ]; }
# no_zombies AFTER: within 15 s no child of the opens' app is a zombie.
no_zombies() {
  gui_within 15 no_zombie_of "$opens_app" ||
    gui_fail "after $1: zombies of the app $(zombies_of "$opens_app" | tr '\n' ' ')"
}
# Every service the simulator recorded in the files.
services() { cat "$@" 2>/dev/null | grep -o '"service":[0-9]*' | grep -o '[0-9]*$'; }
# services_by FILE COMMAND: the services that runs of COMMAND started.
services_by() {
  local run
  for run in $(grep -s '"event":"start"' "$1" | grep -F "\"command\":\"$2\"" |
    sed 's/^{"event":"start","pid":\([0-9]*\),.*/\1/'); do
    grep -o "\"event\":\"service\",\"pid\":$run,\"service\":[0-9]*" "$1" | grep -o '[0-9]*$'
  done
}
# all_run WHAT PID...: each still runs.
all_run() {
  local what=$1 pid
  shift
  [ $# -gt 0 ] || gui_fail "$what: none was started"
  for pid; do
    gui_running "$pid" || gui_fail "$what no longer runs: $pid"
  done
}
# start_app NAME: the app in the home the last gui_home made, in the background; its pid in
# GUI_APP_PID.
start_app() {
  "$GUI_APP" > "$GUI_WORK/$1.out" 2> "$GUI_WORK/$1.err" &
  GUI_APP_PID=$!
  GUI_KILL+=("$GUI_APP_PID")
}
# end_app NAME PID HOW: ends the app by a click on Quit or a signal; it ends by itself with 0.
end_app() {
  local name=$1 pid=$2 how=$3 code
  if [ "$how" = Quit ]; then
    gui_wait_ready "$pid" '^Quit$' || gui_fail "$name: no Quit in its menu"
    gui_click Quit || gui_fail "$name: Quit could not be clicked"
  else
    kill -"$how" "$pid"
  fi
  gui_within 30 gui_ended "$pid" || gui_fail "$name: the app did not end after $how"
  wait "$pid"
  code=$?
  [ "$code" -eq 0 ] || gui_fail "$name: after $how the app ended with $code"
}

gui_start_watcher "$GUI_WORK/items" || { gui_fail "no watcher"; exit 1; }

# The CLI's service: its watch starts one and fails at once; after its second failure the
# keep-alive asks "start --if-down", which starts one too. One app ends by Quit, one by SIGTERM.
echo "--- the CLI's service"
declare -A service_app
for how in Quit TERM; do
  gui_home "$GUI_WORK/$how" "$GUI_SIM" "{\"record\": \"$GUI_WORK/$how.jsonl\", \"commands\": {
    \"hardware watch --json\": {\"actions\": [{\"service\": $alive}, {\"exit\": 2}]},
    \"start --if-down\": {\"before\": [{\"service\": $alive}]}}}"
  start_app "$how"
  service_app[$how]=$GUI_APP_PID
done

# The opens: a throw-away XDG home whose default browser, folder handler and the maker's desktop
# app are one program that notes each start and detaches what it opens, as such programs do.
echo "--- the programs opened for the user"
gui_home_offering_sign_in "$GUI_WORK/opens" "$GUI_SIM"
authorize='{"out": "{\"type\":\"authorize_url\",'
authorize+='\"url\":\"https://auth.velmora.example/device?code=WDJB-MJHT\"}"}'
result='{"out": "{\"type\":\"result\",\"status\":\"success\"}"}'
printf '{"signed_in": false, "record": "%s", "commands": {"login --json": {"actions": [
  {"times": %d, "do": [%s, {"sleep": 0.1}]}, %s]}}}\n' \
  "$GUI_WORK/opens.jsonl" "$opens" "$authorize" "$result" > "$HOME/.local/bin/velmora-sim.json"
opener=$GUI_WORK/opener
cat > "$opener" << EOF
#!/bin/sh
echo "\$*" >> "$GUI_WORK/\$1.opened"
setsid -f sh -c 'echo \$\$ >> "\$0"; exec sleep $alive' "$GUI_WORK/\$1.pids" < /dev/null > /dev/null 2>&1
exit 0
EOF
chmod +x "$opener"
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
entry() {
  printf '[Desktop Entry]\nType=Application\nName=%s\nExec=%s %s\n%s' "$2" "$opener" "$3" "$4" \
    > "$XDG_DATA_HOME/applications/$1.desktop"
}
entry velmora-test-browser Browser "browser %u" $'MimeType=x-scheme-handler/https;\n'
entry velmora-test-files Files "files %f" $'MimeType=inode/directory;\n'
entry ai.ostrevalde.velmora Velmora "app" ''
printf '[Default Applications]\nx-scheme-handler/https=%s\ninode/directory=%s\n' \
  velmora-test-browser.desktop velmora-test-files.desktop > "$XDG_CONFIG_HOME/mimeapps.list"
opened() { cat "$GUI_WORK/$1.opened" 2>/dev/null | wc -l; }
start_app opens
opens_app=$GUI_APP_PID
gui_wait_ready "$opens_app" '^Sign in…$' || gui_fail "the app did not offer \"Sign in…\""

# The sign-in: the window shows the offer with "Sign in" focused; the CLI's login prints the
# sign-in URL twenty times, and each goes to the browser.
echo "--- $opens sign-in URLs"
gui_click "Sign in…" || gui_fail "\"Sign in…\" could not be clicked"
# Return once the page shows its screen (tests/gui/page.py), and again while the press finds the
# page not yet listening.
program() { ps -o pid=,comm= --ppid "$opens_app" | awk '$2 == "velmora-window" {print $1}'; }
page_shows() {
  local pid
  pid=$(program)
  [ -n "$pid" ] && timeout 10 "$GUI_PYTHON" "$GUI_LIB_DIR/page.py" document "$pid" > /dev/null
}
unset NO_AT_BRIDGE
gui_within 30 page_shows || gui_fail "the sign-in offer did not show in the window"
signing=
for attempt in $(seq 10); do
  wid=$(gui_window_id Velmora 60) || break
  # Released as it was pressed (webview.sh says why).
  xdotool key --window "$wid" Return
  xdotool keyup Return
  if gui_within 3 grep -qs '"command":"login --json"' "$GUI_WORK/opens.jsonl"; then
    signing=1
    break
  fi
done
[ -n "$signing" ] || gui_fail "the sign-in did not start"
gui_within 60 eval '[ "$(opened browser)" -ge $opens ]' ||
  gui_fail "the browser opened $(opened browser) of $opens sign-in URLs"
no_zombies "the sign-in URLs"

echo "--- $opens exported logs' folders"
gui_wait_ready "$opens_app" '^Export logs$' || gui_fail "no \"Export logs\" in the menu"
for n in $(seq "$opens"); do
  gui_click "Export logs" || gui_fail "\"Export logs\" was not clicked"
  gui_within 30 eval "[ \"\$(opened files)\" -ge $n ]" || {
    gui_fail "export $n: the folder was not opened"
    break
  }
done
no_zombies "the exports"

echo "--- $opens launches of the desktop app"
gui_wait_ready "$opens_app" '^Open Velmora$' || gui_fail "no \"Open Velmora\" in the menu"
for n in $(seq "$opens"); do
  gui_click "Open Velmora" || gui_fail "\"Open Velmora\" was not clicked"
done
gui_within 60 eval '[ "$(opened app)" -ge $opens ]' ||
  gui_fail "the desktop app was launched $(opened app) of $opens times"
no_zombies "the launches"

echo "--- Quit leaves what it opened running"
end_app opens "$opens_app" Quit
# The app has ended, so every signal of its end has been sent: two seconds in which none may
# reach what it opened.
sleep 2
for kind in browser files app; do
  all_run "what the $kind opener left" $(cat "$GUI_WORK/$kind.pids" 2>/dev/null)
done

echo "--- Quit and SIGTERM leave the CLI's service running"
for how in Quit TERM; do
  gui_within 120 eval '[ -n "$(services_by "$GUI_WORK/$how.jsonl" "start --if-down")" ]' ||
    gui_fail "$how: \"start --if-down\" started no service"
done
for how in Quit TERM; do
  end_app "$how" "${service_app[$how]}" "$how"
done
# As above: two seconds in which no signal of the apps' ends may reach the services.
sleep 2
for how in Quit TERM; do
  all_run "$how: the service the watch started" \
    $(services_by "$GUI_WORK/$how.jsonl" "hardware watch --json")
  all_run "$how: the service \"start --if-down\" started" \
    $(services_by "$GUI_WORK/$how.jsonl" "start --if-down")
done

[ "$GUI_FAILURES" -eq 0 ] && echo "processes: all checks passed"
exit $((GUI_FAILURES > 0))
