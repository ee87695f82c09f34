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
#   xvfb-run -a dbus-run-session -- bash tests/gui/processes.sh APP SIM OUT_DIR (unused)
set -u
. "$(dirname "$0")/lib.sh"
gui_begin "$@"
opens=20
# What the test leaves running on purpose goes with the apps.
left_on_purpose() { cat "$work"/*.pids 2>/dev/null; services "$work"/*.jsonl; }
gui_left() { left_on_purpose; }
not_running() { ! gui_running "$1"; }
state_of() { sed -n 's/^[0-9]* (.*) \([A-Za-z]\).*/\1/p' "/proc/$1/stat" 2>/dev/null; }
# The zombies among the children of PID.
zombies_of() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    [ "$(state_of "$child")" = Z ] && echo "$child"
  done
}
no_zombie_of() { [ -z "$(zombies_of "$1")" ]; }
# no_zombies AFTER: within 5 s no child of the opens' app is a zombie.
no_zombies() {
  within 5 no_zombie_of "$opens_app" ||
    fail "after $1: zombies of the app $(zombies_of "$opens_app" | tr '\n' ' ')"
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
  [ $# -gt 0 ] || fail "$what: none was started"
  for pid; do
    gui_running "$pid" || fail "$what no longer runs: $pid"
  done
}
# start_app NAME: the app in the home the last gui_home made, in the background; its pid in
# app_pid.
start_app() {
  "$app" > "$work/$1.out" 2> "$work/$1.err" &
  app_pid=$!
  GUI_KILL+=("$app_pid")
}
# end_app NAME PID HOW: ends the app by a click on Quit or a signal; it ends by itself with 0.
end_app() {
  local name=$1 pid=$2 how=$3 code
  if [ "$how" = Quit ]; then
    gui_wait_ready "$pid" '^Quit$' || fail "$name: no Quit in its menu"
    gui_sni click "$ITEM_BUS" "$ITEM_PATH" Quit || fail "$name: Quit could not be clicked"
  else
    kill -"$how" "$pid"
  fi
  within 15 not_running "$pid" || fail "$name: the app did not end after $how"
  wait "$pid"
  code=$?
  [ "$code" -eq 0 ] || fail "$name: after $how the app ended with $code"
}

gui_start_watcher "$work/items" || { fail "no watcher"; exit 1; }

# The CLI's service: its watch starts one and fails at once; after its second failure the
# keep-alive asks "start --if-down", which starts one too. One app ends by Quit, one by SIGTERM.
echo "--- the CLI's service"
declare -A service_app
for how in Quit TERM; do
  gui_home "$work/$how" "$sim" "{\"record\": \"$work/$how.jsonl\", \"commands\": {
    \"hardware watch --json\": {\"actions\": [{\"service\": 150}, {\"exit\": 2}]},
    \"start --if-down\": {\"before\": [{\"service\": 150}]}}}"
  start_app "$how"
  service_app[$how]=$app_pid
done

# The opens: a throw-away XDG home whose default browser, folder handler and the maker's desktop
# app are one program that notes each start and detaches what it opens, as such programs do.
echo "--- the programs opened for the user"
gui_home_offering_sign_in "$work/opens" "$sim"
authorize='{"out": "{\"type\":\"authorize_url\",'
authorize+='\"url\":\"https://auth.velmora.example/device?code=WDJB-MJHT\"}"}'
result='{"out": "{\"type\":\"result\",\"status\":\"success\"}"}'
printf '{"signed_in": false, "record": "%s", "commands": {"login --json": {"actions": [
  {"times": %d, "do": [%s, {"sleep": 0.1}]}, %s]}}}\n' \
  "$work/opens.jsonl" "$opens" "$authorize" "$result" > "$HOME/.local/bin/velmora-sim.json"
opener=$work/opener
cat > "$opener" << EOF
#!/bin/sh
echo "\$*" >> "$work/\$1.opened"
setsid -f sh -c 'echo \$\$ >> "\$0"; exec sleep 150' "$work/\$1.pids" < /dev/null > /dev/null 2>&1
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
opened() { cat "$work/$1.opened" 2>/dev/null | wc -l; }
start_app opens
opens_app=$app_pid
gui_wait_ready "$opens_app" '^Sign in…$' || fail "the app did not offer \"Sign in…\""

# The sign-in: the window shows the offer with "Sign in" focused; the CLI's login prints the
# sign-in URL twenty times, and each goes to the browser.
echo "--- $opens sign-in URLs"
gui_sni click "$ITEM_BUS" "$ITEM_PATH" "Sign in…" || fail "\"Sign in…\" could not be clicked"
signing=
for attempt in $(seq 10); do
  wid=$(gui_window_id Velmora 10) || break
  # Released as it was pressed (webview.sh says why).
  xdotool key --window "$wid" Return
  xdotool keyup Return
  if within 3 grep -qs '"command":"login --json"' "$work/opens.jsonl"; then
    signing=1
    break
  fi
done
[ -n "$signing" ] || fail "the sign-in did not start"
within 30 eval '[ "$(opened browser)" -ge $opens ]' ||
  fail "the browser opened $(opened browser) of $opens sign-in URLs"
no_zombies "the sign-in URLs"

echo "--- $opens exported logs' folders"
gui_wait_ready "$opens_app" '^Export logs$' || fail "no \"Export logs\" in the menu"
for n in $(seq "$opens"); do
  gui_sni click "$ITEM_BUS" "$ITEM_PATH" "Export logs" || fail "\"Export logs\" was not clicked"
  within 10 eval "[ \"\$(opened files)\" -ge $n ]" || {
    fail "export $n: the folder was not opened"
    break
  }
done
no_zombies "the exports"

echo "--- $opens launches of the desktop app"
gui_wait_ready "$opens_app" '^Open Velmora$' || fail "no \"Open Velmora\" in the menu"
for n in $(seq "$opens"); do
  gui_sni click "$ITEM_BUS" "$ITEM_PATH" "Open Velmora" || fail "\"Open Velmora\" was not clicked"
done
within 20 eval '[ "$(opened app)" -ge $opens ]' ||
  fail "the desktop app was launched $(opened app) of $opens times"
no_zombies "the launches"

echo "--- Quit leaves what it opened running"
end_app opens "$opens_app" Quit
sleep 2
for kind in browser files app; do
  all_run "what the $kind opener left" $(cat "$work/$kind.pids" 2>/dev/null)
done

echo "--- Quit and SIGTERM leave the CLI's service running"
for how in Quit TERM; do
  within 90 eval '[ -n "$(services_by "$work/$how.jsonl" "start --if-down")" ]' ||
    fail "$how: \"start --if-down\" started no service"
done
for how in Quit TERM; do
  end_app "$how" "${service_app[$how]}" "$how"
done
sleep 2
for how in Quit TERM; do
  all_run "$how: the service the watch started" \
    $(services_by "$work/$how.jsonl" "hardware watch --json")
  all_run "$how: the service \"start --if-down\" started" \
    $(services_by "$work/$how.jsonl" "start --if-down")
done

[ "$failures" -eq 0 ] && echo "processes: all checks passed"
exit $((failures > 0))
