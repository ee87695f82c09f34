#!/bin/bash
# The window and its web view cost nothing until the window is shown and are given back once it
# has stayed hidden a while: they live in a process of their own (velmora-window), started at
# the first show and ended a minute after the hide. The real app under Xvfb with a private
# session bus, as in run.sh. ctest runs
#   xvfb-run -a dbus-run-session -- bash tests/gui/webview.sh APP SIM OUT_DIR
# It takes about 90 s: the window's process is kept for 60 s after the window hides.
set -u
. "$(dirname "$0")/lib.sh"
gui_begin "$@"
name_of() { sed -n 's/^[0-9]* (\(.*\)) .*/\1/p' "/proc/$1/stat" 2>/dev/null; }
# The app's processes below it whose name starts with $1, ended (zombies) or not.
below_named() {
  local pid
  for pid in $(gui_descendants "$app_pid"); do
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
# The shown window's screenshot into $1 once the page has drawn in it (more than a blank
# window). The window is looked up again at each try: a window just shown may not be ready for
# its picture yet.
page_drawn() {
  local shot=$1 colours=0 attempt wid
  for attempt in $(seq 15); do
    sleep 1
    wid=$(gui_window_id Velmora 5) || continue
    /usr/bin/import -window "$wid" "$shot" 2>/dev/null || continue
    colours=$(/usr/bin/identify -format '%k' "$shot" 2>/dev/null || echo 0)
    [ "${colours:-0}" -gt 20 ] && return 0
  done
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
    within 1 eval '! xdotool search --onlyvisible --name "^Velmora\$" > /dev/null' && return 0
  done
  ! xdotool search --onlyvisible --name '^Velmora$' > /dev/null
}
# Shows the window from the menu: its own process shows it, the page draws and answers. What
# follows a failure here would only fail too: the run ends.
show() {
  local shot=$1
  gui_click "Sign in…" || { fail "\"Sign in…\" could not be clicked"; exit 1; }
  gui_window_id Velmora 15 > /dev/null || { fail "the window was not shown"; exit 1; }
  within 5 one_host || { fail "not one window process while the window shows: $(hosts)"; exit 1; }
  page_drawn "$shot" || { fail "the page did not draw ($shot)"; exit 1; }
  within 10 webkit_running || fail "no WebKit process runs while the window is shown"
  webkit_mapped "$app_pid" && fail "the app itself has loaded WebKit"
}
hide() { escape_hides || { fail "Escape did not hide the window"; exit 1; }; }

# Signed out, but the sign-in was offered before: the app starts without showing the window,
# and the menu offers "Sign in…".
gui_start_offering_sign_in "$app" "$sim" || exit 1

# Before any show: the app is one process (beside the CLI's), without WebKit even loaded.
[ -z "$(hosts)$(webkit)" ] || fail "a window process runs before the window was shown: $(hosts) $(webkit)"
webkit_mapped "$app_pid" && fail "WebKit is loaded before the window was shown"
xdotool search --onlyvisible --name '^Velmora$' > /dev/null && fail "the window shows at start"
rss_before=$(rss_kb "$app_pid")

show "$out/webview-first.png"
first=$(hosts)
first_webkit=$(webkit)
hide

# Hidden for a minute, the window's process ends and is reaped, WebKit's end with it; the app is back to
# its size before the show.
hidden_at=$SECONDS
# shellcheck disable=SC2086 # lists of ids
if within 90 eval 'all_gone $first && none_running $first_webkit'; then
  gone=$((SECONDS - hidden_at))
  echo "the window's process and WebKit's were gone $gone s after the window hid"
  [ "$gone" -ge 55 ] || fail "the window's process ended after $gone s, not after a minute"
else
  fail "$((SECONDS - hidden_at)) s after the window hid, left: $(hosts) $(webkit)"
fi
gui_running "$app_pid" || { fail "the app did not keep running"; exit 1; }
rss_after=$(rss_kb "$app_pid")
echo "the app's resident memory: $((rss_before / 1024)) MiB before the first show," \
  "$((rss_after / 1024)) MiB once the window's process had ended"
[ "$rss_after" -le $((rss_before + 20 * 1024)) ] ||
  fail "the app grew from $rss_before kB to $rss_after kB"

# Shown again: a new process, and the page draws again.
show "$out/webview-again.png"
second=$(hosts)
[ -n "$second" ] && [ "$second" != "$first" ] || fail "the window was not shown by a new process"
hide

if grep -E -i -r 'CONSOLE .*ERROR|Content Security Policy|Refused to|menu or window|Z window: ' \
  "$work/app.out" "$work/app.err" "$XDG_STATE_HOME"; then
  fail "the app reported errors"
fi

# The window's process dies while the window shows: the app notes it, reaps it, ends what it left
# in its group (WebKit's processes), and starts another at once; the window shows again.
gui_click "Sign in…" || { fail "\"Sign in…\" could not be clicked"; exit 1; }
gui_window_id Velmora 15 > /dev/null || { fail "the window was not shown again"; exit 1; }
within 10 webkit_running || fail "no WebKit process runs while the window is shown"
[ "$(hosts)" = "$second" ] || fail "the window was not shown by the same process: $(hosts)"
crashed_webkit=$(webkit)
kill -KILL "$second"
within 10 all_gone "$second" || fail "the window's process was not reaped after it died"
# shellcheck disable=SC2086 # a list of ids
within 10 none_running $crashed_webkit ||
  fail "left running after the window's process died: $crashed_webkit"
within 5 grep -q -r 'Z window: the window program ended: signal 9' "$XDG_STATE_HOME" ||
  fail "the app did not log the end of the window's process"
gui_running "$app_pid" || { fail "the app did not survive its window's process"; exit 1; }
within 10 eval '[ -n "$(hosts)" ] && [ "$(hosts)" != "$second" ]' ||
  fail "no new process showed the window after the crash"
page_drawn "$out/webview-after-crash.png" || fail "the page did not draw after the crash"
third=$(hosts)

# Quit while the window shows: nothing is left, and the window's process was reaped.
below=$(gui_descendants "$app_pid")
gui_quit
for pid in $below; do
  within 5 eval '! gui_running $pid' || fail "left running after Quit: $pid $(name_of "$pid")"
done
all_gone "$third" || fail "the window's process was not reaped after Quit"

[ "$failures" -eq 0 ] && echo "gui webview: all checks passed"
exit $((failures > 0))
