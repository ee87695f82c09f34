#!/bin/bash
# The window and its web view cost nothing until the window is shown and are given back once it
# has stayed hidden a while: they live in a process of their own (velmora-window), started at
# the first show and ended a minute after the hide. The real app under Xvfb with a private
# session bus, as in run.sh. ctest runs
#   tests/gui/xvfb.sh dbus-run-session -- bash tests/gui/webview.sh APP SIM OUT_DIR
# It takes about 90 s: the window's process is kept for 60 s after the window hides.
set -u
. "$(dirname "$0")/lib.sh"
gui_begin "$@"
name_of() { sed -n 's/^[0-9]* (\(.*\)) .*/\1/p' "/proc/$1/stat" 2>/dev/null; }
# The app's processes below it whose name starts with $1, ended (zombies) or not.
below_named() {
  local pid
  for pid in $(gui_descendants "$GUI_APP_PID"); do
    case $(name_of "$pid") in "$1"*) echo "$pid" ;; esac
  done
}
hosts() { below_named velmora-window; }
webkit() { below_named WebKit; }
one_host() { [ "$(hosts | wc -l)" -eq 1 ]; }
webkit_running() {
  local pid
  for pid in $(webkit); do gui_running "$pid" && return 0; done
  return 1
}
webkit_mapped() { grep -q libwebkit2gtk "/proc/$1/maps" 2>/dev/null; }
# Gone and reaped: not even a zombie is left.
all_gone() {
  local pid
  for pid in "$@"; do [ -e "/proc/$pid" ] && return 1; done
  return 0
}
# None runs (a zombie that another process has to reap counts as ended).
none_running() {
  local pid
  for pid in "$@"; do gui_running "$pid" && return 1; done
  return 0
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# drawn_into FILE: the shown window's screenshot in FILE shows the page drawn (more than a blank
# window); its number of colours in colours. The window is looked up again at each try: a window
# just shown may not be ready for its picture yet.
drawn_into() {
  local wid
  wid=$(gui_shown_window Velmora) || return 1
  /usr/bin/import -window "$wid" "$1" 2>/dev/null || return 1
  colours=$(/usr/bin/identify -format '%k' "$1" 2>/dev/null || echo 0)
  [ "${colours:-0}" -gt 20 ]
}
# The shown window's screenshot into $1 once the page has drawn in it.
page_drawn() {
  colours=0
  gui_within 60 drawn_into "$1" && return 0
  echo "the window looks empty ($colours colours)" >&2
  return 1
}
# Escape reaches the page, whose close request the app answers by hiding the window. The page
# may still be loading on a loaded machine: press again until it hides. xdotool presses the key
# of a focused window through XTEST but, once the window has hidden in between, sends the release
# as a plain event: the server would hold the key down and repeat it into the next window that
# takes the focus. It is released here as it was pressed.
escape_hides() {
  local attempt wid
  for attempt in $(seq 20); do
    wid=$(gui_window_id Velmora 5) || break
    xdotool key --window "$wid" Escape
    xdotool keyup Escape
    gui_within 1 eval '! xdotool search --onlyvisible --name "^Velmora\$" > /dev/null' && return 0
  done
  ! xdotool search --onlyvisible --name '^Velmora$' > /dev/null
}
# Shows the window from the menu: its own process shows it, the page draws and answers. What
# follows a failure here would only fail too: the run ends.
show() {
  local shot=$1
  gui_click "Sign in…" || { gui_fail "\"Sign in…\" could not be clicked"; exit 1; }
  gui_window_id Velmora 60 > /dev/null || { gui_fail "the window was not shown"; exit 1; }
  gui_within 30 one_host ||
    { gui_fail "not one window process while the window shows: $(hosts)"; exit 1; }
  page_drawn "$shot" || { gui_fail "the page did not draw ($shot)"; exit 1; }
  gui_within 30 webkit_running || gui_fail "no WebKit process runs while the window is shown"
  webkit_mapped "$GUI_APP_PID" && gui_fail "the app itself has loaded WebKit"
}
hide() { escape_hides || { gui_fail "Escape did not hide the window"; exit 1; }; }

# Signed out, but the sign-in was offered before: the app starts without showing the window,
# and the menu offers "Sign in…".
gui_start_offering_sign_in "$GUI_APP" "$GUI_SIM" || exit 1

# Before any show: the app is one process (beside the CLI's), without WebKit even loaded.
[ -z "$(hosts)$(webkit)" ] || gui_fail "a window process runs before the window was shown: $(hosts) $(webkit)"
webkit_mapped "$GUI_APP_PID" && gui_fail "WebKit is loaded before the window was shown"
xdotool search --onlyvisible --name '^Velmora$' > /dev/null && gui_fail "the window shows at start"
rss_before=$(rss_kb "$GUI_APP_PID")

show "$GUI_OUT/webview-first.png"
first=$(hosts)
first_webkit=$(webkit)
hide

# Hidden for a minute, the window's process ends and is reaped, WebKit's end with it; the app is back to
# its size before the show.
hidden_at=$SECONDS
# shellcheck disable=SC2086 # lists of ids
if gui_within 120 eval 'all_gone $first && none_running $first_webkit'; then
  gone=$((SECONDS - hidden_at))
  echo "the window's process and WebKit's were gone $gone s after the window hid"
  [ "$gone" -ge 55 ] || gui_fail "the window's process ended after $gone s, not after a minute"
else
  gui_fail "$((SECONDS - hidden_at)) s after the window hid, left: $(hosts) $(webkit)"
fi
gui_running "$GUI_APP_PID" || { gui_fail "the app did not keep running"; exit 1; }
rss_after=$(rss_kb "$GUI_APP_PID")
echo "the app's resident memory: $((rss_before / 1024)) MiB before the first show," \
  "$((rss_after / 1024)) MiB once the window's process had ended"
[ "$rss_after" -le $((rss_before + 20 * 1024)) ] ||
  gui_fail "the app grew from $rss_before kB to $rss_after kB"

# Shown again: a new process, and the page draws again.
show "$GUI_OUT/webview-again.png"
second=$(hosts)
[ -n "$second" ] && [ "$second" != "$first" ] || gui_fail "the window was not shown by a new process"
hide

# What the window's program writes itself (why it ended) is logged as it is, and is no error; nor
# is the word on where the tray icon is shown.
if grep -E -i -r 'CONSOLE .*ERROR|Content Security Policy|Refused to|menu or window' \
  "$GUI_WORK/app.out" "$GUI_WORK/app.err" "$XDG_STATE_HOME" |
  grep -v -F "menu or window: tray icon shown by the desktop's StatusNotifierItem host" ||
  grep -r 'Z window: ' "$XDG_STATE_HOME" | grep -v -F 'Z window: the window program writes: '; then
  gui_fail "the app reported errors"
fi

# The window's process dies while the window shows: the app notes it, reaps it, ends what it left
# in its group (WebKit's processes), and starts another at once; the window shows again.
gui_click "Sign in…" || { gui_fail "\"Sign in…\" could not be clicked"; exit 1; }
gui_window_id Velmora 60 > /dev/null || { gui_fail "the window was not shown again"; exit 1; }
gui_within 30 webkit_running || gui_fail "no WebKit process runs while the window is shown"
[ "$(hosts)" = "$second" ] || gui_fail "the window was not shown by the same process: $(hosts)"
crashed_webkit=$(webkit)
kill -KILL "$second"
gui_within 30 all_gone "$second" || gui_fail "the window's process was not reaped after it died"
# shellcheck disable=SC2086 # a list of ids
gui_within 30 none_running $crashed_webkit ||
  gui_fail "left running after the window's process died: $crashed_webkit"
gui_within 30 grep -q -r 'Z window: the window program ended: signal 9' "$XDG_STATE_HOME" ||
  gui_fail "the app did not log the end of the window's process"
gui_running "$GUI_APP_PID" || { gui_fail "the app did not survive its window's process"; exit 1; }
gui_within 60 eval '[ -n "$(hosts)" ] && [ "$(hosts)" != "$second" ]' ||
  gui_fail "no new process showed the window after the crash"
page_drawn "$GUI_OUT/webview-after-crash.png" || gui_fail "the page did not draw after the crash"
third=$(hosts)

# Quit while the window shows: nothing is left, and the window's process was reaped.
below=$(gui_descendants "$GUI_APP_PID")
gui_quit
for pid in $below; do
  gui_within 10 gui_ended "$pid" || gui_fail "left running after Quit: $pid $(name_of "$pid")"
done
all_gone "$third" || gui_fail "the window's process was not reaped after Quit"

[ "$GUI_FAILURES" -eq 0 ] && echo "gui webview: all checks passed"
exit $((GUI_FAILURES > 0))
