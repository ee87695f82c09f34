#!/usr/bin/env bash
# The app under a flooding CLI, measured from outside: the real executable under Xvfb with a
# private session bus, the test's tray watcher (tests/gui) and the simulated CLI, whose watch
# (`hardware watch --json`) shows one status ("Flood soon"), waits for input lines (the run
# clicks "Sound" in the menu, which writes one each time), prints distinct status lines as fast
# as the app takes them for 10 s (each line's "problem", which the menu shows as its first
# line, is "Flood" and the line's number), then one final status ("Flood done"), and stays
# attached.
# Figures and marks:
#  - resident memory of the app's process (VmRSS) from just before the flood to its highest
#    point until the menu shows "Flood done": growth < 50 MiB;
#  - the tray menu read over D-Bus (GetLayout, as a tray host does when the menu opens) every
#    50 ms through the flood, each read asked on time whether or not earlier ones have
#    answered; a read that fails or times out counts with its time to the 5 s limit: 99th
#    percentile of the latency < 500 ms;
#  - catch-up: from the flood's end (its "flood" event appearing in the simulator's record,
#    looked for every 20 ms) to the first read (every 10 ms by then) that shows "Flood done":
#    < 2 s.
# Then, in a fresh start of the app, the highest changed-status rate that the menu follows
# live, without a mark: floods paced at 250, 500, 1000 … lines a second (each twice the last),
# each for 3 s and started by a click on "Sound", until one is not followed. Line n of a flood
# at rate R is due (n - 1) / R s after the click (the simulator paces by the clock and never
# runs ahead of that). "Followed live": every read (every 50 ms) that answers before the
# flood's last line is due shows a line due at most 250 ms before the read answered (a read
# that shows no line of this flood yet is behind by the whole time since the click), the menu
# shows the last line at most 250 ms after it was due, and the simulator printed every line
# (a reader that holds it back makes it fall behind the clock).
# One verdict line per mark; the exit status is 0 whether marks are met or missed, 1 only when
# something could not be measured. Everything runs on the private session bus and Xvfb; nothing
# leaves the machine, every wait has a limit, and the run ends by itself (about 1 to 2 minutes).
# Usage: bench/app_flood.sh [BUILD_DIR] (default: build; it must hold velmora-device and the
# simulator: cmake --build BUILD_DIR --target velmora-device velmora-sim-target).
# Environment: VELMORA_FLOOD_SECONDS (length of the full-speed flood, default 10),
# VELMORA_FLOOD_RATES (the paced rates, default "250 500 1000 2000 4000 8000 16000 32000 64000
# 128000"), VELMORA_FLOOD_STEP (seconds of each paced flood, default 3).
set -euo pipefail
. "$(dirname "$0")/session.sh"
bench_session app_flood "$@"

. "$root/tests/gui/lib.sh"
work=$(mktemp -d)
trap 'kill ${GUI_WATCHER_PID:-} 2>/dev/null; rm -rf "$work"' EXIT
gui_start_watcher "$work/items"

APP=$build/bin/velmora-device SIM=$build/bin/velmora WORK=$work ITEMS=$work/items \
SECONDS_FULL=${VELMORA_FLOOD_SECONDS:-10} STEP=${VELMORA_FLOOD_STEP:-3} \
RATES=${VELMORA_FLOOD_RATES:-250 500 1000 2000 4000 8000 16000 32000 64000 128000} \
"$GUI_PYTHON" - "$GUI_LIB_DIR" "$root/bench" <<'EOF'
import atexit, json, os, sys, time

sys.path[:0] = sys.argv[1:3]
import sni
from app_bench import Menu, Tray, fresh_home, kb, mib, percentile, quit_program, start, verdict

app, sim, work = os.environ["APP"], os.environ["SIM"], os.environ["WORK"]
full_seconds, step = float(os.environ["SECONDS_FULL"]), float(os.environ["STEP"])
rates = [int(r) for r in os.environ["RATES"].split()]
tray = Tray(os.environ["ITEMS"])
PERIOD, LIVE, TIMEOUT_MS = 0.05, 0.25, 5000
# The app may write lines of its own to a new watch (the front application): a flood starts at
# the watch's third input line, and the run clicks "Sound" as often as that takes.
TRIGGER = 3


def status(problem):
    return {"status": {"attached": True, "fw": "1.8.0", "hw": "rev-c", "board": "dial-2",
                       "muted": False, "notify": "full", "problem": problem}}


class Record:
    """The simulator's record, read as it grows: its "flood" events (with the time they were
    seen) and how many input lines the watch has read."""

    def __init__(self, path):
        self.path, self.at, self.floods, self.lines_in = path, 0, [], 0

    def poll(self):
        try:
            with open(self.path, "rb") as lines:
                lines.seek(self.at)
                for line in lines:
                    if not line.endswith(b"\n"):
                        break
                    self.at += len(line)
                    entry = json.loads(line)
                    if entry.get("event") == "flood":
                        self.floods.append((time.monotonic(), entry))
                    elif entry.get("event") == "stdin":
                        self.lines_in += 1
        except FileNotFoundError:
            pass
        return self


class Run:
    """The app in a fresh home whose watch shows FIRST, then waits for input lines; the floods
    follow as the before-actions list them."""

    started = []

    def __init__(self, name, first, floods):
        self.first = first
        self.record = Record(os.path.join(work, name + ".record.jsonl"))
        before = [status(first)] + [{"read_line": True}] * TRIGGER + floods
        env = fresh_home(work, name, sim, {"signed_in": True, "record": self.record.path,
                                           "commands": {"hardware watch --json":
                                                        {"before": before}}})
        self.proc = start(app, env)
        Run.started.append(self.proc)
        self.menu = Menu(tray.first_menu(self.proc))
        wait_first_line(self.menu, lambda line: line == first, 30, '"%s"' % first)
        self.menu.wait_for(lambda labels: "Sound" in labels, 10, '"Sound"')

    def arm(self):
        """Clicks until the next click starts the first flood."""
        self.record.poll()
        if self.record.lines_in >= TRIGGER:
            raise SystemExit("app_flood: the app wrote %d lines to the watch by itself"
                             % self.record.lines_in)
        while self.record.lines_in < TRIGGER - 1:
            seen, end = self.record.lines_in, time.monotonic() + 10
            self.menu.click("Sound")
            while self.record.poll().lines_in == seen:
                if time.monotonic() > end:
                    raise SystemExit('app_flood: a click on "Sound" wrote nothing to the watch')
                time.sleep(0.01)

    def quit(self):
        quit_program(self.proc, self.menu.item)


def end_all():
    for proc in Run.started:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


atexit.register(end_all)


def wait_first_line(menu, test, limit, what):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            line = menu.first_line()
            if test(line):
                return line
        except sni.GLib.Error:
            pass
        time.sleep(0.02)
    raise SystemExit("app_flood: the menu did not show %s within %.0f s" % (what, limit))


def number_in(line, prefix):
    if line and line.startswith(prefix + " "):
        tail = line[len(prefix) + 1:]
        if tail.isdigit():
            return int(tail)
    return None


# The full-speed flood.
run = Run("flood", "Flood soon", [{"flood": {"seconds": full_seconds, "rate": 0,
                                             "prefix": "Flood"}}, status("Flood done")])
time.sleep(3)  # start-up work (sign-in and version checks) settles
run.arm()
baseline = kb(run.proc.pid, "VmRSS")
reader = sni.LayoutReader(*run.menu.item, PERIOD, TIMEOUT_MS)
reader.start()
run.menu.click("Sound")
started = time.monotonic()
peak, limit = baseline, started + full_seconds + 60
while not run.record.poll().floods and time.monotonic() < limit:
    peak = max(peak, kb(run.proc.pid, "VmRSS"))
    time.sleep(0.02)
done_at = None
if run.record.floods:
    ended, flood = run.record.floods[0]
    reader.period = 0.01  # the catch-up, finer
    while done_at is None and time.monotonic() < ended + 30:
        peak = max(peak, kb(run.proc.pid, "VmRSS"))
        done_at = min((answered for asked, answered, line in list(reader.reads)
                       if answered >= ended and line == "Flood done"), default=None)
        time.sleep(0.01)
else:
    ended, flood = time.monotonic(), None  # the app holds the flood in its write
reads = reader.stop()
after = kb(run.proc.pid, "VmRSS")
run.quit()
during = [(answered - asked, line) for asked, answered, line in reads if started <= asked < ended]
latency = [seconds for seconds, _ in during]
failed = sum(1 for _, line in during if line is None)
p99 = percentile(latency, 0.99)
growth = peak - baseline
if flood:
    print("full-speed flood: %d lines in %.1f s (%.0f lines/s taken by the app), the last \"%s\""
          % (flood["lines"], ended - started, flood["lines"] / max(ended - started, 1e-9),
             json.loads(flood["last"]).get("problem", "") if flood["last"] else ""))
else:
    print("full-speed flood: not ended %.0f s after it started: the app stopped taking lines"
          % (ended - started))
print("  app resident memory: %.1f MiB before, %.1f MiB at most, %.1f MiB after"
      % (mib(baseline), mib(peak), mib(after)))
print("  mark growth < 50 MiB (%.1f MiB): %s" % (mib(growth), verdict(growth < 50 * 1024)))
print("  menu reads asked during the flood: %d, every %.0f ms (%d failed or timed out after %d ms),"
      " latency median %.1f ms, 99th percentile %.1f ms, worst %.1f ms"
      % (len(during), PERIOD * 1e3, failed, TIMEOUT_MS, percentile(latency, 0.5) * 1e3,
         p99 * 1e3, max(latency, default=float("nan")) * 1e3))
print("  mark 99th percentile < 500 ms: " + verdict(p99 < 0.5))
if flood is None:
    print("  catch-up: the flood never ended")
elif done_at is None:
    print('  catch-up: the menu did not show "Flood done" within 30 s of the flood\'s end')
else:
    print('  catch-up: the menu showed "Flood done" %.3f s after the flood ended'
          % (done_at - ended))
print("  mark catch-up < 2 s: " + verdict(done_at is not None and done_at - ended < 2))

# Paced floods in a fresh app, each rate until one is not followed live.
floods = []
for rate in rates:
    # A flood that the app holds back still ends, at three times its length.
    floods += [{"flood": {"count": int(rate * step), "seconds": 3 * step, "rate": rate,
                          "prefix": "Rate%d" % rate}}, {"read_line": True}]
run = Run("rates", "Rates soon", floods)
time.sleep(3)
run.arm()
followed = None
for rate in rates:
    prefix, count = "Rate%d" % rate, int(rate * step)
    floods_before = len(run.record.poll().floods)
    reader = sni.LayoutReader(*run.menu.item, PERIOD, TIMEOUT_MS)
    reader.start()
    run.menu.click("Sound")
    t0 = time.monotonic()
    due_end = t0 + (count - 1) / rate
    # Until the last line shows, or the flood has had three times its length and ten seconds.
    shown_last = None
    while shown_last is None and time.monotonic() < t0 + 3 * step + 10:
        shown_last = min((answered for _, answered, line in list(reader.reads)
                          if number_in(line, prefix) == count), default=None)
        time.sleep(0.05)
    reads = reader.stop()
    end = time.monotonic() + 3 * step + 10
    while len(run.record.poll().floods) == floods_before and time.monotonic() < end:
        time.sleep(0.05)
    printed = run.record.floods[-1][1]["lines"] if len(run.record.floods) > floods_before else None
    lags = []
    for asked, answered, line in reads:
        if answered <= due_end:
            n = number_in(line, prefix)
            lags.append(answered - t0 - ((n - 1) / rate if n else 0))
    worst = max(lags) if lags else float("inf")
    late = shown_last - due_end if shown_last is not None else float("inf")
    live = worst <= LIVE and late <= LIVE and printed == count
    print("paced flood at %6d lines/s: %s of %d lines printed, the menu behind by at most "
          "%.0f ms over %d reads, the last line shown %s: %s"
          % (rate, printed, count, worst * 1e3, len(lags),
             "%.0f ms after it was due" % (late * 1e3) if shown_last is not None else "never",
             "followed live" if live else "not followed live"))
    if not live:
        break
    followed = rate
print("highest changed-status rate the menu follows live: %s"
      % ("%d lines/s" % followed if followed
         else "none of those tried (from %d lines/s)" % rates[0]))
if followed == rates[-1]:
    print("  (the highest rate tried: the app may follow more)")
run.quit()
EOF
