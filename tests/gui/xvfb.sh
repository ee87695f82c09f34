#!/bin/bash
# xvfb.sh COMMAND [ARG...]: runs COMMAND with DISPLAY set to an X server of its own (Xvfb, one
# screen of 1024x768x24, no TCP) and exits with COMMAND's status. The server picks a free display
# itself and tells its number (-displayfd): tests started side by side, or by two runs sharing
# the machine, never race for one as guessing from lock files does (xvfb-run -a). The server ends
# with this script, however it ends: a guard that only this script holds a pipe to kills it
# when the pipe closes, also when this script is killed.
set -u
here=$(mktemp -d) || exit 1
mkfifo "$here/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3> "$here/display" \
  < /dev/null > /dev/null 2> "$here/xvfb.err" &
xvfb=$!
# The number comes once the server takes connections; nothing comes when it could not start.
display=
read -r -t 60 display < "$here/display"
rm -f "$here/display"
# Its start time tells it apart from a later process that is given the same id.
started=$(cut -d ' ' -f 22 "/proc/$xvfb/stat" 2> /dev/null)
if [ -z "$display" ] || [ -z "$started" ]; then
  echo "xvfb.sh: the X server did not start:" >&2
  cat "$here/xvfb.err" >&2
  [ -n "$started" ] && kill "$xvfb" 2> /dev/null
  rm -rf "$here"
  exit 1
fi
guard() {
  local word
  read -r word
  [ "$word" = done ] && exit 0
  [ "$(cut -d ' ' -f 22 "/proc/$xvfb/stat" 2> /dev/null)" = "$started" ] && kill "$xvfb"
  rm -rf "$here"
}
exec {guard_pipe}> >(
  exec > /dev/null 2>&1
  guard
)

export DISPLAY=:$display
"$@" {guard_pipe}>&- &
command=$!
# A signal for this script goes to the command, which then ends with the server.
trap 'kill -TERM "$command" 2> /dev/null' TERM INT HUP
while :; do
  wait "$command"
  status=$?
  # Above 128 may be a trapped signal that interrupted the wait while the command runs on.
  [ "$status" -gt 128 ] && kill -0 "$command" 2> /dev/null || break
done

echo done >&"$guard_pipe"
exec {guard_pipe}>&-
kill "$xvfb" 2> /dev/null
wait "$xvfb"
rm -rf "$here"
exit "$status"
