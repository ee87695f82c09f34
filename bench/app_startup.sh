#!/usr/bin/env bash
# The app's start-up, idle and memory figures, measured on the real executable under Xvfb with a
# private session bus, the test's tray watcher and the simulated CLI (device attached, signed in):
#  - start-up: from the process's start to the first menu readable over D-Bus (mark: < 1 s),
#    over several starts, each in a fresh home;
#  - idle: CPU of the app's process over 60 s with the simulator attached (mark: < 0.1 % of a
#    core), from utime + stime in /proc/PID/stat;
#  - memory: the app process's resident memory (mark: < 60 MB); WebKit's own processes apart.
# On a virtual machine each thread wakeup can cost CPU in proportion to the process's resident
# memory; the idle figure comes with a reference process of the same size and wakeups.
# Usage: bench/app_startup.sh [BUILD_DIR] (default: build; it must hold velmora-device and the
# simulator: cmake --build BUILD_DIR --target velmora-device velmora-sim-target).
# VELMORA_BENCH_STARTS (default 5) and VELMORA_BENCH_IDLE (seconds, default 60) change the runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac

if [ "${2:-}" != --inside-xvfb ]; then
  for file in "$build/bin/velmora-device" "$build/bin/velmora"; do
    [ -x "$file" ] || { echo "app_startup: $file is missing: build it first" >&2; exit 1; }
  done
  # The accessibility registry that the session starts announces itself on standard output.
  xvfb-run -a -s "-screen 0 1024x768x24" dbus-run-session -- \
    bash "$0" "$build" --inside-xvfb 2> >(grep -v -e '^dbus-daemon\[' >&2) | grep -v SpiRegistry
  exit "${PIPESTATUS[0]}"
fi

. "$root/tests/gui/lib.sh"
work=$(mktemp -d)
trap 'kill $GUI_WATCHER_PID 2>/dev/null; rm -rf "$work"' EXIT
gui_start_watcher "$work/items"

APP=$build/bin/velmora-device SIM=$build/bin/velmora WORK=$work ITEMS=$work/items \
STARTS=${VELMORA_BENCH_STARTS:-5} IDLE=${VELMORA_BENCH_IDLE:-60} \
"$GUI_PYTHON" - "$GUI_LIB_DIR" <<'EOF'
import json, os, statistics, subprocess, sys, time

sys.path.insert(0, sys.argv[1])
import sni

app, sim, work, items = (os.environ[k] for k in ("APP", "SIM", "WORK", "ITEMS"))
ticks = os.sysconf("SC_CLK_TCK")


def fresh_home(n):
    home = os.path.join(work, f"home{n}")
    os.makedirs(os.path.join(home, ".local/bin"))
    os.makedirs(os.path.join(home, "run"), mode=0o700)
    os.symlink(sim, os.path.join(home, ".local/bin/velmora"))
    with open(os.path.join(home, ".local/bin/velmora-sim.json"), "w") as out:
        json.dump({"signed_in": True, "record": ""}, out)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config",
               XDG_DATA_HOME=home + "/.local/share", XDG_STATE_HOME=home + "/.local/state",
               XDG_CACHE_HOME=home + "/.cache", XDG_RUNTIME_DIR=home + "/run")
    env.pop("VELMORA_SIM_SCENARIO", None)
    return env


owner_pid = {}


def registered(pid):
    """The app's item, from the watcher's list (one line per registration, also of earlier runs)."""
    with open(items) as lines:
        for line in lines:
            bus, path = line.split()
            if bus not in owner_pid:
                try:
                    reply = sni.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                     sni.GLib.Variant("(s)", (bus,)), "(u)")
                    owner_pid[bus] = reply.unpack()[0]
                except sni.GLib.Error:
                    owner_pid[bus] = None  # an earlier run, gone
            if owner_pid[bus] == pid:
                return bus, path
    return None


def first_menu(pid, limit=20.0):
    """Seconds until the item's menu holds an entry, from a caller-given start."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            item = registered(pid)
            if item and sni.layout(*item)[2]:
                return item
        except sni.GLib.Error:
            pass  # not exported yet
        time.sleep(0.005)
    raise SystemExit("app_startup: no menu within %.0f s" % limit)


def quit_app(proc, item):
    sni.click(*item, ["Quit"])
    proc.wait(timeout=20)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks


def kb(pid, key, table="status"):
    """A "Key: N kB" line of /proc/PID/status (or smaps_rollup)."""
    with open(f"/proc/{pid}/{table}") as lines:
        for line in lines:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except OSError:
                pass
    return found


def name(pid):
    with open(f"/proc/{pid}/comm") as comm:
        return comm.read().strip()


def verdict(ok):
    return "meets the mark" if ok else "MISSES the mark"


REFERENCE = """
import os, resource, sys, threading, time
size, seconds = int(sys.argv[1]) * 1024, int(sys.argv[2])
memory = bytearray(size)
for at in range(0, size, 4096):
    memory[at] = 1
first, second = os.eventfd(0), os.eventfd(0)
def relay(source, target):
    while True:
        os.eventfd_read(source)
        if target is not None:
            os.eventfd_write(target, 1)
threading.Thread(target=relay, args=(first, second), daemon=True).start()
threading.Thread(target=relay, args=(second, None), daemon=True).start()
start = resource.getrusage(resource.RUSAGE_SELF)
for _ in range(seconds // 5):
    time.sleep(5)
    os.eventfd_write(first, 1)
time.sleep(0.5)
end = resource.getrusage(resource.RUSAGE_SELF)
used = end.ru_utime + end.ru_stime - start.ru_utime - start.ru_stime
print("a %.0f MB process waking 3 threads every 5 s uses %.3f %% of a core here"
      % (size / 2**20, used / seconds * 100))
"""

starts = []
for n in range(int(os.environ["STARTS"])):
    env = fresh_home(n)
    begin = time.monotonic()
    proc = subprocess.Popen([app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    item = first_menu(proc.pid)
    starts.append(time.monotonic() - begin)
    quit_app(proc, item)
print("start-up to the first menu over D-Bus (%d starts): median %.3f s, worst %.3f s (%s)"
      % (len(starts), statistics.median(starts), max(starts), ", ".join("%.3f" % s for s in starts)))
print("  mark < 1 s: " + verdict(max(starts) < 1.0))

idle = int(os.environ["IDLE"])
env = fresh_home("idle")
proc = subprocess.Popen([app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
item = first_menu(proc.pid)
deadline = time.monotonic() + 20
while not any("Device ready" in str(p.get("label")) for _, _, p in sni.entries(sni.layout(*item))):
    if time.monotonic() > deadline:
        raise SystemExit("app_startup: the device never showed as ready")
    time.sleep(0.1)
time.sleep(5)  # start-up work settles
kids = children(proc.pid)
# The platform's own price of a wakeup, for reading the figure: a process as large as the app
# whose three threads wake as the app's do on each 5 s tick (ticker, main loop, worker).
reference = subprocess.Popen([sys.executable, "-c", REFERENCE, str(kb(proc.pid, "VmRSS")),
                              str(idle)], stdout=subprocess.PIPE, text=True)
before = {pid: cpu_seconds(pid) for pid in [proc.pid] + kids}
time.sleep(idle)
after = {pid: cpu_seconds(pid) for pid in before}
share = (after[proc.pid] - before[proc.pid]) / idle * 100
print("idle CPU over %d s with the simulator attached: %.3f %% of a core" % (idle, share))
print("  mark < 0.1 %: " + verdict(share < 0.1))
for pid in kids:
    print("  apart: %s %.3f %%" % (name(pid), (after[pid] - before[pid]) / idle * 100))
print("  reference: " + reference.communicate()[0].strip())

rss = kb(proc.pid, "VmRSS")
print("app process memory: resident %.1f MB (anonymous %.1f MB, file-backed %.1f MB, "
      "proportional %.1f MB)" % (rss / 1024, kb(proc.pid, "RssAnon") / 1024,
                                 kb(proc.pid, "RssFile") / 1024,
                                 kb(proc.pid, "Pss", "smaps_rollup") / 1024))
print("  mark < 60 MB resident: " + verdict(rss < 60 * 1024))
for pid in kids:
    print("  apart: %s resident %.1f MB" % (name(pid), kb(pid, "VmRSS") / 1024))
quit_app(proc, item)
EOF
