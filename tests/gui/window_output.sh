#!/bin/bash
# What the window's program writes outside its protocol reaches the log, never the app's standard
# error. A stand-in writes a line with ANSI and OSC sequences, BEL and secrets
# ("token=sk-live-…", "Authorization: Bearer …") on its protocol's output, then, its standard
# output sent to its standard error as the real program sends it, such lines on both; then a
# line of 1 MiB and a flood of lines until told to stop. The app's standard error holds none of
# it; the log holds the lines cleaned and redacted under "window: ", at most 40 of the run, the
# long one cut, and one line that tells how many were left out once the stand-in is killed; the
# stand-in is never held in its writes, and the menu keeps answering meanwhile (generous limits:
# this is no latency measure). The app runs from a copy of its executable beside the stand-in,
# as in notices.sh.
# ctest runs
#   tests/gui/xvfb.sh dbus-run-session -- bash tests/gui/window_output.sh APP SIM OUT_DIR (unused)
set -u
. "$(dirname "$0")/lib.sh"
gui_begin "$@"
logs() { cat "$XDG_STATE_HOME"/*/logs/*.log 2> /dev/null; }
log_count() { logs | grep -c -F -- "$1"; }
writes="Z window: the window program writes: "
# Lines of the stand-in's standard error in the log.
written() { logs | grep -c -E "${writes}((out|err) [0-9]|long |flood )"; }
secrets=(sk-live-abcdef123456 abc.def)
# clean WHAT FILE: fails for each escape or BEL byte and each secret the file holds.
clean() {
  local bytes secret
  bytes=$(tr -cd '\033\007' < "$2" | wc -c)
  [ "$bytes" -eq 0 ] || gui_fail "$1 holds $bytes escape or BEL bytes"
  for secret in "${secrets[@]}"; do
    grep -a -q -F -- "$secret" "$2" && gui_fail "$1 holds the secret $secret"
  done
  return 0
}

# The real program says its version first; the stand-in says the same, so that the app takes it.
gui_window_bundle || exit 1
real=$GUI_REAL_WINDOW ready=$GUI_READY

# The stand-in writes at its first start and is the real program at the next.
cat > "$GUI_WORK/bundle/velmora-window" << EOF
#!/usr/bin/python3
import os, sys, threading, time
work = "$GUI_WORK"
if os.path.exists(work + "/writer"):
    os.execv("$real", ["$real"])
with open(work + "/writer", "w") as f:
    f.write(str(os.getpid()))
def take_all():
    while sys.stdin.buffer.read1(65536):
        pass
threading.Thread(target=take_all, daemon=True).start()
hostile = [b"\x1b[2J\x1b[31mred\x1b[0m token=sk-live-abcdef123456",
           b"\x1b]0;a new title\x07 Authorization: Bearer abc.def",
           b"bell\x07 \x1b]8;;https://example.com\x07a link\x1b]8;;\x07 end"]
# As the real program does: the protocol's output moved aside, the standard output sent where
# the standard error goes.
protocol = os.dup(1)
os.dup2(2, 1)
os.write(protocol, b'$ready\n')
os.write(protocol, hostile[0] + b"\n")
for i, line in enumerate(hostile):
    os.write(1, b"out %d " % i + line + b"\n")
    os.write(2, b"err %d " % i + line + b"\n")
open(work + "/hostile-written", "w").close()
while not os.path.exists(work + "/go"):
    time.sleep(0.02)
os.write(2, b"long " + b"x" * (1 << 20) + b" token=sk-live-abcdef123456\n")
chunk = b"".join(b"flood %d token=sk-live-abcdef123456\n" % i for i in range(1000))
written = 0
while not os.path.exists(work + "/stop"):
    os.write(2, chunk)
    written += 1000
    if written == 1000:
        open(work + "/flooding", "w").close()
with open(work + "/flooded", "w") as f:
    f.write(str(written))
while True:
    time.sleep(1)
EOF
chmod +x "$GUI_WORK/bundle/velmora-window"

gui_start_offering_sign_in "$GUI_WORK/bundle/velmora-device" "$GUI_SIM" || exit 1
gui_click "Sign in…" || gui_fail "\"Sign in…\" could not be clicked"
gui_within 30 test -e "$GUI_WORK/hostile-written" ||
  { gui_fail "the stand-in did not write its lines"; exit 1; }
gui_within 30 eval '[ "$(written)" -ge 6 ]' ||
  gui_fail "the stand-in's lines were not logged under \"$writes\""

touch "$GUI_WORK/go"
gui_within 30 test -e "$GUI_WORK/flooding" || gui_fail "the stand-in did not begin its flood"
# The menu answers while the flood goes on: five reads, each within a generous limit.
for read in 1 2 3 4 5; do
  timeout 30 "$GUI_PYTHON" "$GUI_LIB_DIR/sni.py" menu "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" \
    > /dev/null 2>> "$GUI_WORK/menu.err" || gui_fail "menu read $read failed during the flood"
done
touch "$GUI_WORK/stop"
# Drained all along: the stand-in is never held in a write.
gui_within 30 test -s "$GUI_WORK/flooded" || gui_fail "the stand-in was held in its flood"
[ -s "$GUI_WORK/flooded" ] && echo "the stand-in wrote $(cat "$GUI_WORK/flooded") lines of flood"
kill -KILL "$(cat "$GUI_WORK/writer")"
left_out="the window program wrote "
gui_within 30 eval '[ "$(log_count "$left_out")" -eq 1 ]' ||
  gui_fail "no line (or more than one) says how many of its lines were left out"
gui_within 30 eval '[ "$(log_count "Z window: the window program ended: signal 9 (Killed)")" -eq 1 ]' ||
  gui_fail "the kill of the stand-in was not logged once"
gui_running "$GUI_APP_PID" || gui_fail "the app did not keep running"
gui_quit

logs > "$GUI_WORK/log.txt"
count=$(written)
echo "the log holds $count of the stand-in's lines"
[ "$count" -le 40 ] || gui_fail "the log holds $count of the stand-in's lines (bound: 40)"
for line in "out 0 red token=<redacted>" "err 0 red token=<redacted>" "out 1 ]0;a new title Authorization: Bearer <redacted>" \
  "err 1 ]0;a new title Authorization: Bearer <redacted>" "err 2 bell ]8;;https://example.com"; do
  [ "$(log_count "$writes$line")" -eq 1 ] || gui_fail "the log does not hold \"$writes$line\" once"
done
grep -q -E "${writes}long +… \([0-9]+ bytes left out\)$" "$GUI_WORK/log.txt" ||
  gui_fail "the long line was not logged cut"
grep -q -E "${left_out}[0-9]+ lines more on its standard error than the log takes of a run \(40\): they are left out" \
  "$GUI_WORK/log.txt" || gui_fail "the line of what was left out does not say its count"
[ "$(log_count "Z window: the window program said what the app cannot read: ")" -eq 1 ] ||
  gui_fail "the line on the protocol's output was not refused with one line"
clean "the log" "$GUI_WORK/log.txt"
clean "the app's standard error" "$GUI_WORK/app.err"
clean "the app's standard output" "$GUI_WORK/app.out"
grep -a -q -E "^(out|err) [0-9]|flood [0-9]|^long |a new title|red token" "$GUI_WORK/app.err" "$GUI_WORK/app.out" &&
  gui_fail "the app's standard error or output holds what the stand-in wrote"

[ "$GUI_FAILURES" -eq 0 ] && echo "gui window output: all checks passed"
exit $((GUI_FAILURES > 0))
