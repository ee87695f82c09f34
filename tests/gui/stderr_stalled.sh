#!/bin/bash
# Standard error that nobody reads, as a terminal paused with Ctrl-S or a pager left open leaves
# it: the app's standard error is a FIFO that this script holds open and does not read. A watcher
# that refuses the tray item with a D-Bus error holding a token and a bearer token makes the tray
# library warn through GLib, and its name comes and goes hundreds of times, each coming a refusal
# and a warning on standard error, far more than a pipe and the app's queue hold. The menu keeps
# answering (GetLayout, no read failing), once a reader reads again standard error and the log
# say how many lines were left out, and with the reader stopped again (SIGSTOP) Quit still ends
# the app, whose log then says how many lines could not be written. Neither secret reaches
# standard error or the log. The exact bounds (GetLayout under 100 ms, Quit within 3.5 s) are
# measured on a quiet machine in bench/; here the limits are generous.
# ctest runs
#   tests/gui/xvfb.sh dbus-run-session -- bash tests/gui/stderr_stalled.sh APP SIM OUT_DIR (unused)
set -u
. "$(dirname "$0")/lib.sh"
gui_begin "$@"
reader=
gui_left() { echo "$reader"; }
logs() { cat "$XDG_STATE_HOME"/*/logs/*.log 2>/dev/null; }
log_has() { logs | grep -q -- "$1"; }
err_has() { grep -a -q -- "$1" "$GUI_WORK/app.err"; }

# flicker HOLD TIMES: a watcher that refuses every item with the secrets owns the name for HOLD
# seconds, then takes and gives it up TIMES times (flicker.py).
flicker() { "$GUI_PYTHON" "$GUI_LIB_DIR/flicker.py" "$@"; }

# sample WHAT: once the menu answers (the tray library takes a while over what the flickering
# left it, hundreds of signals, but a menu that waits on standard error never answers), GetLayout
# every 20 ms for 3 s; counts a failure unless every read answered.
sample() {
  local reads failed p50 p99 worst began=$(gui_now_us)
  gui_within 60 gui_menu_shows '^Quit$' || { gui_fail "$1: the menu does not answer"; return 1; }
  echo "$1: the menu answers after $((($(gui_now_us) - began) / 1000)) ms"
  read -r _ reads _ failed _ p50 _ p99 _ worst \
    < <(gui_sni latency "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" 3 2>> "$GUI_WORK/latency.err")
  echo "GetLayout $1: ${reads:-no} reads, ${failed:-?} failed, median ${p50:-?} ms," \
    "99th percentile ${p99:-?} ms, worst ${worst:-?} ms"
  [ "${reads:-0}" -ge 10 ] || gui_fail "$1: only ${reads:-no} menu reads were made"
  [ "${failed:-1}" -eq 0 ] || gui_fail "$1: ${failed:-all} menu reads failed"
}

gui_home "$GUI_WORK/home" "$GUI_SIM" '{"signed_in": true}'
# The app's standard error: a FIFO of one page nobody reads, filled by a few hundred lines.
gui_unread_fifo "$GUI_WORK/err.fifo" || gui_fail "no FIFO of one page"
gui_start_watcher "$GUI_WORK/items" || exit 1
"$GUI_APP" > "$GUI_WORK/app.out" 2> "$GUI_WORK/err.fifo" &
GUI_APP_PID=$!
gui_wait_ready "$GUI_APP_PID" || { gui_fail "the menu never showed \"Device ready\""; exit 1; }

# The flood, with nobody reading.
# The watcher's own process (GUI_WATCHER_PID is the shell around it), found by its name's owner.
watcher=$(gui_bus_owner org.kde.StatusNotifierWatcher)
kill "$watcher"
gui_within 30 eval '! gui_bus_has org.kde.StatusNotifierWatcher' || gui_fail "the watcher did not go"
flicker 2 800 || gui_fail "the flickering watcher failed"
gui_within 60 log_has 'tray icon not shown' || gui_fail "no notice that the tray host went away"
sample "with standard error unread"
gui_running "$GUI_APP_PID" || gui_fail "the app ended"

# A reader again: what was queued arrives, with the count of the lines left out, also in the log.
cat "$GUI_WORK/err.fifo" > "$GUI_WORK/app.err" &
reader=$!
gui_within 30 err_has '^standard error: [0-9]* lines were left out while it was not read$' ||
  gui_fail "standard error never said how many lines were left out"
gui_within 30 log_has 'Z standard error: [0-9]* lines were left out while it was not read$' ||
  gui_fail "the log never said how many lines standard error left out"
logs | grep 'standard error: ' | head -n 3

# The reader stops again, the flood goes on, and Quit ends the app all the same.
kill -STOP "$reader"
flicker 0 400 || gui_fail "the flickering watcher failed"
sample "with standard error stopped again"
began=$(gui_now_us)
gui_quit
echo "Quit ended the app after $((($(gui_now_us) - began) / 1000)) ms with standard error stopped"
log_has 'Z standard error: [0-9]* lines could not be written$' ||
  gui_fail "the log does not say how many lines standard error could not write"
logs | grep 'could not be written'

# What came out: the tray library's refusals, cleaned, and no secret anywhere.
kill -CONT "$reader"
exec 3<&-
gui_within 10 gui_ended "$reader" || kill "$reader"
log_has ': warning: .*token=<redacted>' ||
  gui_fail "the log has no warning of the tray library with the token redacted"
logs | grep -m 1 ': warning: .*redacted' || true
for secret in abcdef123456 abc.def.ghi sk-live; do
  grep -a -q -F -- "$secret" "$GUI_WORK/app.err" && gui_fail "standard error holds $secret"
  logs | grep -a -q -F -- "$secret" && gui_fail "the log holds $secret"
done
[ "$(tr -cd '\033\007' < "$GUI_WORK/app.err" | wc -c)" -eq 0 ] ||
  gui_fail "standard error holds escape or BEL bytes"
[ "$GUI_FAILURES" -eq 0 ] && echo "standard error stalled: all checks passed"
exit $((GUI_FAILURES > 0))
