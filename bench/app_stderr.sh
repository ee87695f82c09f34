#!/usr/bin/env bash
# The app with a standard error that nobody reads, measured from outside on a quiet machine: the
# real executable under Xvfb with a private session bus, the test's tray watcher (tests/gui) and
# the simulated CLI; its standard error is a FIFO of one page that nothing reads. The watcher
# goes, then its name comes and goes 400 times (tests/gui/flicker.py), each coming a refusal and
# a warning on standard error, some 60 KB, far more than the FIFO holds.
# Marks, once the menu answers again and a second has passed:
#  - the tray menu read over D-Bus (GetLayout) every 20 ms for 5 s: 99th percentile < 100 ms;
#  - Quit clicked in the menu: the app's process gone within 3.5 s.
# One verdict line per mark; the exit status is 0 whether marks are met or missed, 1 only when
# something could not be measured. Everything runs on the private session bus and Xvfb, every
# wait has a limit, and the run ends by itself (about half a minute).
# Usage: bench/app_stderr.sh [BUILD_DIR] (default: build; it must hold velmora-device and the
# simulator: cmake --build BUILD_DIR --target velmora-device velmora-sim-target).
set -uo pipefail
. "$(dirname "$0")/session.sh"
bench_session app_stderr "$@"

. "$root/tests/gui/lib.sh"
work=$(mktemp -d)
app=
trap '[ -n "$app" ] && kill -KILL "$app" 2>/dev/null; exec 3<&-; rm -rf "$work"' EXIT
fail() { echo "app_stderr: $*" >&2; exit 1; }

gui_home "$work/home" "$build/bin/velmora" '{"signed_in": true}'
gui_unread_fifo "$work/err.fifo" || fail "no FIFO of one page"
gui_start_watcher "$work/items" || fail "no watcher"
GUI_WORK=$work
"$build/bin/velmora-device" > /dev/null 2> "$work/err.fifo" &
app=$!
gui_wait_ready "$app" || fail "the menu never showed \"Device ready\""

watcher=$(gui_bus_owner org.kde.StatusNotifierWatcher)
kill "$watcher"
"$GUI_PYTHON" "$GUI_LIB_DIR/flicker.py" 0 400 || fail "the flickering watcher failed"
gui_within 60 gui_menu_shows '^Quit$' || fail "the menu does not answer"
# Settling: the tray library's own work after the flickering is not what is measured.
sleep 1

read -r _ reads _ failed _ p50 _ p99 _ worst \
  < <(gui_sni latency "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" 5 2> /dev/null)
[ -n "${p99:-}" ] || fail "the menu could not be sampled"
mark=missed
awk -v p="$p99" 'BEGIN { exit !(p < 100) }' && mark=met
echo "GetLayout with standard error unread: $reads reads, $failed failed, median $p50 ms," \
  "99th percentile $p99 ms (mark < 100 ms: $mark), worst $worst ms"

began=$(gui_now_us)
gui_click Quit > /dev/null || fail "Quit could not be clicked"
gui_within 30 gui_ended "$app" || fail "the app did not end within 30 s of Quit"
spent=$((($(gui_now_us) - began) / 1000))
app=
mark=missed
[ "$spent" -lt 3500 ] && mark=met
echo "Quit with standard error unread: the app ended after $spent ms (mark < 3500 ms: $mark)"
grep -h 'standard error: ' "$XDG_STATE_HOME"/*/logs/*.log
exit 0
