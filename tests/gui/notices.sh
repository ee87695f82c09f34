#!/bin/bash
# What the app writes on its standard error and in its log, told by hostile sources: a display
# name with terminal codes and secrets makes its "could not start" line, and a window program
# sends notices with ANSI and OSC sequences, BEL, NUL, a bearer token, a token in a URL, a secret
# key, an access_token and a mail address, then eight notices of nearly 8 MiB. Neither standard
# error nor the log holds an escape, BEL or NUL byte or any of the secrets; the big notices add at
# most 4 KiB to standard error and the menu keeps answering meanwhile (GetLayout sampled every
# 20 ms, tests/gui/latency.sh); a kill -9 of the window program right after is logged under the
# window program's own words. The app runs from a copy of its executable beside a stand-in, as in
# window_flood.sh.
# ctest runs
#   tests/gui/xvfb.sh dbus-run-session -- bash tests/gui/notices.sh APP SIM OUT_DIR (unused)
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/latency.sh"
gui_begin "$@"
sampler=
gui_left() { echo "$sampler"; }
# clean WHAT FILE: fails for each escape, BEL or NUL byte and each secret the file holds.
clean() {
  local bytes secret
  bytes=$(tr -cd '\033\007\000' < "$2" | wc -c)
  [ "$bytes" -eq 0 ] || gui_fail "$1 holds $bytes escape, BEL or NUL bytes"
  for secret in abcdefghijklmnop qrstuvwxyz123 ABCDEFGHIJKLMNOP zyxwvutsrq987 \
    ann.smith@example.com abcdef123456 me@example.com; do
    grep -a -q -F -- "$secret" "$2" && gui_fail "$1 holds the secret $secret"
  done
  return 0
}

# A display name with codes and secrets: the line that says so is clean too.
gui_home "$GUI_WORK/home" "$GUI_SIM" '{"signed_in": false}'
DISPLAY=$'\e[2J\e]0;owned\a:99 token=abcdef123456 me@example.com' timeout 30 "$GUI_APP" \
  > "$GUI_WORK/display.out" 2> "$GUI_WORK/display.err"
code=$?
[ "$code" -eq 1 ] || gui_fail "with a hostile display name the app ended with $code, not 1"
grep -q '^Velmora could not start: cannot open the display ' "$GUI_WORK/display.err" ||
  gui_fail "no \"Velmora could not start: …\" for a hostile display name"
clean "standard error of the failed start" "$GUI_WORK/display.err"

# The stand-in speaks first as the real program does, then as described above, reading what it is
# sent all along; it is the real program at its next start.
gui_window_bundle || exit 1
real=$GUI_REAL_WINDOW ready=$GUI_READY
cat > "$GUI_WORK/bundle/velmora-window" << EOF
#!/usr/bin/python3
import json, os, sys, threading, time
work = "$GUI_WORK"
if os.path.exists(work + "/noticer"):
    os.execv("$real", ["$real"])
with open(work + "/noticer", "w") as f:
    f.write(str(os.getpid()))
def take_all():
    while sys.stdin.buffer.read1(65536):
        pass
threading.Thread(target=take_all, daemon=True).start()
out = sys.stdout.buffer
def send(text):
    out.write(json.dumps({"type": "notice", "text": text}).encode() + b"\n")
    out.flush()
out.write(b'$ready\n')
out.flush()
for text in ["\x1b[2J\x1b[31mcleared\x1b[0m", "\x1b]0;a new title\x07 titled",
             "\x1b]8;;https://example.com\x07a link\x1b]8;;\x07", "bell\x07 nul\x00 end",
             "Authorization: Bearer abcdefghijklmnop", "https://example.com/cb?token=qrstuvwxyz123",
             "key sk-ABCDEFGHIJKLMNOP", "access_token=zyxwvutsrq987", "from ann.smith@example.com"]:
    send(text)
open(work + "/hostile-sent", "w").close()
while not os.path.exists(work + "/go"):
    time.sleep(0.02)
big = "word " * ((8 << 20) // 5 - 40) + "token=abcdefghijklmnop"
for _ in range(8):
    send(big)
open(work + "/big-sent", "w").close()
while True:
    time.sleep(1)
EOF
chmod +x "$GUI_WORK/bundle/velmora-window"

gui_start_offering_sign_in "$GUI_WORK/bundle/velmora-device" "$GUI_SIM" || exit 1
gui_click "Sign in…" || gui_fail "\"Sign in…\" could not be clicked"
gui_within 30 test -e "$GUI_WORK/hostile-sent" ||
  { gui_fail "the stand-in did not send its notices"; exit 1; }
gui_within 30 eval '[ "$(gui_log_count "Z window: the window program says: ")" -ge 9 ]' ||
  gui_fail "the hostile notices were not logged under the window program's words"
before=$(stat -c %s "$GUI_WORK/app.err")
gui_sni latency "$GUI_ITEM_BUS" "$GUI_ITEM_PATH" 5 20 > "$GUI_WORK/latency.out" \
  2> "$GUI_WORK/latency.err" &
sampler=$!
gui_within 30 grep -q sampling "$GUI_WORK/latency.err" || gui_fail "the menu sampler did not start"
# Deliberate: half a second of the sampler's reads before the flood, to compare with.
sleep 0.5
touch "$GUI_WORK/go"
gui_within 30 test -e "$GUI_WORK/big-sent" || gui_fail "the stand-in did not send its big notices"
refused="Z window: the window program said what the app cannot read: a message of "
gui_within 30 eval '[ "$(gui_log_count "$refused")" -eq 1 ]' ||
  gui_fail "the big notices were not refused with one line in the log"
after=$(stat -c %s "$GUI_WORK/app.err")
kill -KILL "$(cat "$GUI_WORK/noticer")"
gui_within 30 eval '[ "$(gui_log_count "Z window: the window program ended: signal 9 (Killed)")" -eq 1 ]' ||
  gui_fail "the kill -9 of the window program right after its notices was not logged"
wait "$sampler"
sampler=

gui_latency_within "$GUI_WORK/latency.out" "while 8 notices of 8 MiB arrive"
echo "standard error grew by $((after - before)) bytes with them"
[ $((after - before)) -le 4096 ] ||
  gui_fail "the big notices added $((after - before)) bytes to standard error"
clean "the app's standard error" "$GUI_WORK/app.err"
gui_log > "$GUI_WORK/log.txt"
clean "the log" "$GUI_WORK/log.txt"

gui_running "$GUI_APP_PID" || gui_fail "the app did not keep running"
gui_quit

[ "$GUI_FAILURES" -eq 0 ] && echo "gui notices: all checks passed"
exit $((GUI_FAILURES > 0))
