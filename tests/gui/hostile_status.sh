#!/bin/bash
# What a CLI may say reaches the real app's tray: after "Device ready", the watch unplugs the
# device with a problem ending in an escaped NUL, then (ready again in between) with a number
# beyond a double's range in a key the app skips, then with a lone surrogate in the firmware
# version. Each time the menu leaves "Device ready" for the unplug, drawn, and the log says what
# was changed to draw it (about 15 s). The real app under Xvfb with a private session bus, as in
# run.sh. ctest runs
#   xvfb-run -a dbus-run-session -- bash tests/gui/hostile_status.sh APP SIM OUT_DIR
set -u
. "$(dirname "$0")/lib.sh"
gui_begin "$@"

# Each state shows for 2.5 s; the first hostile line waits for the test's click on "Sound", so
# that the test has seen "Device ready" first.
gui_home "$work/home" "$sim" "$(cat <<'EOF'
{"commands": {"hardware watch --json": {"actions": [
  {"status": {"attached": true, "muted": false}},
  {"read_until": "muted"},
  {"out": "{\"attached\":false,\"problem\":\"Unplugged\\u0000\"}"}, {"sleep": 2.5},
  {"status": true}, {"sleep": 2.5},
  {"out": "{\"attached\":false,\"battery\":1e400}"}, {"sleep": 2.5},
  {"status": true}, {"sleep": 2.5},
  {"out": "{\"attached\":false,\"fw\":\"\\ud800\"}"},
  {"read_to_end": true}
]}}}
EOF
)"
logged() { cat "$XDG_STATE_HOME"/*/logs/*.log 2>/dev/null | grep -c -F -- "$1"; }

gui_start "$app" '^Device ready' '"Device ready"' || exit 1
gui_click Sound || { fail "Sound could not be clicked"; exit 1; }

# The device unplugged: shown instead of "Device ready", each time.
unplugged() { # PATTERN WHAT
  if gui_wait_menu "$1" 5; then
    gui_menu | grep -q '^Device ready' && fail "$2: the menu still says \"Device ready\""
  else
    fail "$2: the menu does not show the unplug ($(gui_menu | head -n 1))"
  fi
}
unplugged '^Unplugged  (disabled)$' "a problem with a NUL"
gui_wait_menu '^Device ready' 5 || fail "the device did not show as ready again"
unplugged '^Plug in your device (disabled)$' "a skipped 1e400"
gui_wait_menu '^Device ready' 5 || fail "the device did not show as ready again"
unplugged '^Plug in your device (disabled)$' "a lone surrogate in the firmware version"

[ "$(logged 'menu or window: a menu text had 1 control character shown as a space')" -ge 1 ] ||
  fail "the log does not say that a control character was shown as a space"
[ "$(logged 'not UTF-8')" -eq 0 ] || fail "the log says a menu text is not UTF-8"

gui_quit
[ "$failures" -eq 0 ] && echo "gui hostile status: all checks passed"
exit $((failures > 0))
