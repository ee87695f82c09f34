#!/bin/bash
# A window program that floods its output while reading nothing: first lines the app cannot
# read, then notices for the log, then commands the app must answer, as fast as it can. The app
# keeps answering its menu (GetLayout over D-Bus sampled every 20 ms: every read answered, the
# 99th percentile under 1 s here, under 100 ms on a quiet machine: bench/app_bounds.sh), logs a
# few lines about it (the first line it could not read, the first 20 notices and one line saying
# the rest is left out, and the run's end once, with the app's reason), ends the program's group,
# starts it again for the window that should show (the real program this time) and gives its
# memory back (resident memory within 5 MB of where it was, at rest). The app runs from a copy of
# its executable beside a stand-in, as in window_update.sh.
# ctest runs
#   tests/gui/xvfb.sh dbus-run-session -- bash tests/gui/window_flood.sh APP SIM OUT_DIR (unused)
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/latency.sh"
gui_begin "$@"
sampler=
gui_left() { echo "$sampler"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
flooder_gone() { [ -s "$GUI_WORK/flooder" ] && [ ! -e "/proc/$(cat "$GUI_WORK/flooder")" ]; }

# The real program says its version first; the stand-in says the same, so that the app takes it.
gui_window_bundle || exit 1
real=$GUI_REAL_WINDOW ready=$GUI_READY

# The stand-in floods at its first start and is the real program at the next.
cat > "$GUI_WORK/bundle/velmora-window" << EOF
#!/bin/sh
[ -e "$GUI_WORK/flooder" ] && exec "$real"
echo \$\$ > "$GUI_WORK/flooder"
printf '%s\n' '$ready'
timeout --foreground 2 yes 'not a line of the protocol'
timeout --foreground 1 yes '{"type":"notice","text":"a flood of notices"}'
exec yes '{"type":"command","id":7,"name":"view","args":{}}'
EOF
chmod +x "$GUI_WORK/bundle/velmora-window"

gui_start_offering_sign_in "$GUI_WORK/bundle/velmora-device" "$GUI_SIM" || exit 1
# The start-up's own work (the CLI's first answers, the menu drawn) settles first, so that the
# memory measured next is the app's at rest.
gui_within 30 gui_at_rest "$GUI_APP_PID" || gui_fail "the app did not come to rest after its start"
before=$(rss_kb "$GUI_APP_PID")
gui_sni latency "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" 5 20 > "$GUI_WORK/latency.out" \
  2> "$GUI_WORK/latency.err" &
sampler=$!
gui_within 30 grep -q sampling "$GUI_WORK/latency.err" || gui_fail "the menu sampler did not start"
gui_click "Sign in…" || gui_fail "\"Sign in…\" could not be clicked"
gui_within 30 flooder_gone || gui_fail "the flooding window program was not ended and reaped"
gui_window_id Velmora 60 > /dev/null || gui_fail "the window did not show after the flood"
wait "$sampler"
sampler=
# The memory the flood took comes back.
memory_back() { after=$(rss_kb "$GUI_APP_PID") && [ $((after - before)) -lt 5120 ]; }
gui_within 15 memory_back

gui_latency_within "$GUI_WORK/latency.out" "while flooded"
echo "app resident memory: $before kB before, $after kB after"
[ $((after - before)) -lt 5120 ] ||
  gui_fail "the app keeps $((after - before)) kB more after the flood (bound: 5120)"
[ "$(gui_log_count "the window program reads nothing: it is ended")" -eq 1 ] ||
  gui_fail "the end for reading nothing was logged $(gui_log_count "reads nothing") times"
notices=$(gui_log_count "the window program says: a flood of notices")
[ "$notices" -eq 20 ] || gui_fail "$notices of the flood's notices were logged, not 20"
[ "$(gui_log_count "the window program says more than 20 things")" -eq 1 ] ||
  gui_fail "no line (or more than one) says that the rest of the notices is left out"
lines=$(($(gui_log_count "window program") - notices - 1))
[ "$lines" -le 3 ] || gui_fail "$lines other lines of the log are about the window program (bound: 3)"

gui_running "$GUI_APP_PID" || gui_fail "the app did not keep running"
gui_quit

[ "$GUI_FAILURES" -eq 0 ] && echo "gui window flood: all checks passed"
exit $((GUI_FAILURES > 0))
