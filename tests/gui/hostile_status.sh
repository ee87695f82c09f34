#!/bin/bash
# What a CLI may say reaches the real app's tray: after "Device ready", the watch unplugs the
# device with a problem ending in an escaped NUL, then (ready again in between) with a number
# beyond a double's range in a key the app skips, then with a lone surrogate in the firmware
# version. Each time the menu leaves "Device ready" for the unplug, drawn, and the log says what
# was changed to draw it (about 25 s). The real app under Xvfb with a private session bus, as in
# run.sh. ctest runs
#   tests/gui/xvfb.sh dbus-run-session -- bash tests/gui/hostile_status.sh APP SIM OUT_DIR
set -u
. "$(dirname "$0")/lib.sh"
gui_begin "$@"

# Each hostile line waits for the test's click on "Sound", which the test makes once it has seen
# "Device ready", and shows for 10 s: the time a loaded machine may take to draw it, as no click
# can end it (an unplugged menu has no Sound).
gui_home "$GUI_WORK/home" "$GUI_SIM" "$(cat <<'EOF'
{"commands": {"hardware watch --json": {"actions": [
  {"status": {"attached": true, "muted": false}},
  {"read_until": "muted"},
  {"out": "{\"attached\":false,\"problem\":\"Unplugged\\u0000\"}"}, {"sleep": 10},
  {"status": true},
  {"read_until": "muted"},
  {"out": "{\"attached\":false,\"battery\":1e400}"}, {"sleep": 10},
  {"status": true},
  {"read_until": "muted"},
  {"out": "{\"attached\":false,\"fw\":\"\\ud800\"}"},
  {"read_to_end": true}
]}}}
EOF
)"

gui_start "$GUI_APP" '^Device ready' '"Device ready"' || exit 1

# Ready, then unplugged at the test's click: the unplug shows in the menu's first line.
unplugged() { # PATTERN WHAT
  gui_wait_menu '^Device ready' 30 || gui_fail "$2: the device did not show as ready first"
  gui_click Sound || gui_fail "$2: Sound could not be clicked"
  gui_wait_menu "$1" 10 || gui_fail "$2: the menu does not show the unplug ($(gui_menu | head -n 1))"
}
unplugged '^Unplugged  (disabled)$' "a problem with a NUL"
unplugged '^Plug in your device (disabled)$' "a skipped 1e400"
unplugged '^Plug in your device (disabled)$' "a lone surrogate in the firmware version"

[ "$(gui_log_count 'menu or window: a menu text had 1 control character shown as a space')" -ge 1 ] ||
  gui_fail "the log does not say that a control character was shown as a space"
[ "$(gui_log_count 'not UTF-8')" -eq 0 ] || gui_fail "the log says a menu text is not UTF-8"

gui_quit
[ "$GUI_FAILURES" -eq 0 ] && echo "gui hostile status: all checks passed"
exit $((GUI_FAILURES > 0))
