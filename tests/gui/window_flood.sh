#!/bin/bash
# A window program that floods its output while reading nothing: first lines the app cannot
# read, then notices for the log, then commands the app must answer, as fast as it can. The app
# keeps answering its menu (GetLayout over D-Bus sampled every 20 ms: 99th percentile under
# 100 ms, none over 500 ms), logs a few lines about it (the first line it could not read, the
# first 20 notices and one line saying the rest is left out, and the run's end once, with the
# app's reason), ends the program's group, starts it again for the window that should show (the
# real program this time) and gives its memory back (resident memory within 5 MB of where it
# was). The app runs from a copy of its executable beside a stand-in, as in window_update.sh.
# ctest runs
#   xvfb-run -a dbus-run-session -- bash tests/gui/window_flood.sh APP SIM OUT_DIR (unused)
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/latency.sh"
gui_begin "$@"
sampler=
gui_left() { echo "$sampler"; }
log_count() { cat "$XDG_STATE_HOME"/*/logs/*.log 2>/dev/null | grep -c -F -- "$1"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
flooder_gone() { [ -s "$work/flooder" ] && [ ! -e "/proc/$(cat "$work/flooder")" ]; }

# The real program says its version first; the stand-in says the same, so that the app takes it.
real=$(dirname "$app")/velmora-window
ready=$("$real" < /dev/null 2> /dev/null | head -n 1)
case $ready in '{"type":"ready"'*) ;; *) fail "the window program said \"$ready\" first"; exit 1 ;; esac

# The stand-in floods at its first start and is the real program at the next.
mkdir -p "$work/bundle"
cp "$app" "$work/bundle/velmora-device"
cat > "$work/bundle/velmora-window" << EOF
#!/bin/sh
[ -e "$work/flooder" ] && exec "$real"
echo \$\$ > "$work/flooder"
printf '%s\n' '$ready'
timeout --foreground 2 yes 'not a line of the protocol'
timeout --foreground 1 yes '{"type":"notice","text":"a flood of notices"}'
exec yes '{"type":"command","id":7,"name":"view","args":{}}'
EOF
chmod +x "$work/bundle/velmora-window"

gui_start_offering_sign_in "$work/bundle/velmora-device" "$sim" || exit 1
sleep 2 # start-up's own work settles
before=$(rss_kb "$app_pid")
gui_sni latency "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" 5 20 > "$work/latency.out" &
sampler=$!
gui_click "Sign in…" || fail "\"Sign in…\" could not be clicked"
within 15 flooder_gone || fail "the flooding window program was not ended and reaped"
gui_window_id Velmora 15 > /dev/null || fail "the window did not show after the flood"
wait "$sampler"
sampler=
sleep 1
after=$(rss_kb "$app_pid")

latency_within "$work/latency.out" "while flooded"
echo "app resident memory: $before kB before, $after kB after"
[ $((after - before)) -lt 5120 ] || fail "the app keeps $((after - before)) kB more after the flood (bound: 5120)"
[ "$(log_count "the window program reads nothing: it is ended")" -eq 1 ] ||
  fail "the end for reading nothing was logged $(log_count "reads nothing") times"
notices=$(log_count "the window program says: a flood of notices")
[ "$notices" -eq 20 ] || fail "$notices of the flood's notices were logged, not 20"
[ "$(log_count "the window program says more than 20 things")" -eq 1 ] ||
  fail "no line (or more than one) says that the rest of the notices is left out"
lines=$(($(log_count "window program") - notices - 1))
[ "$lines" -le 3 ] || fail "$lines other lines of the log are about the window program (bound: 3)"

gui_running "$app_pid" || fail "the app did not keep running"
gui_quit

[ "$failures" -eq 0 ] && echo "gui window flood: all checks passed"
exit $((failures > 0))
