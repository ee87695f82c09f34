#!/usr/bin/env bash
# The app's start-up, idle and memory figures beside minimal peers on the same desktop stack,
# all measured from outside on the real executables under Xvfb with a private session bus and
# the test's tray watcher (tests/gui), each start in a fresh home. The programs:
#  - app: velmora-device with the simulated CLI (device attached, signed in);
#  - tray: one Ayatana AppIndicator with a menu as long as the app's, nothing else;
#  - tray+view: the same with a hidden window holding a WebKitWebView made at start, loading a
#    small page from memory;
#  - tray+lazy view: the same linked with WebKit, its view made only when the window is shown
#    (never, here).
# The peers are built from bench/peers/tray_peer.c with cc and pkg-config into a temporary
# folder at the start of the run.
# Figures, idle with the window never shown, the four running side by side:
#  - start to the first menu readable over D-Bus: median over the starts, taken A B C D A B C D…;
#  - distinct resident memory of the process tree: the union of the resident page frames of
#    its processes (/proc/PID/pagemap, readable as root; otherwise summed resident memory, and
#    the output says so); PSS of the tree (smaps_rollup; shared pages are divided among every
#    process that maps them, the others here too); processes and threads;
#  - idle CPU over a window and wakeups per second (times a thread was put on a CPU), both from
#    each thread's /proc/PID/task/TID/schedstat.
# The simulated CLI's processes are not the app's: they are left out of its tree and shown apart.
# Starts are measured twice: the first start in a fresh home, and the start of every day after it,
# in the same home again with the state the first start saved (the CLI seen, the login item
# registered).
# Marks, idle with the window never shown:
#  - distinct resident memory of the app's tree <= 1.3 x the tray+lazy view peer's;
#  - one process: the app's tree holds no WebKit (or other) process;
#  - start to the first menu <= 2 x the tray peer's (medians), and the everyday start <= 1.2 x;
#  - idle CPU < 0.05 % of a core.
# Then, for the app alone: the window is shown (the simulator is signed out, the menu's
# "Sign in…" shows it), the run waits for a WebKit process, hides the window (Escape, as a user
# closes it) and measures again after it stayed hidden: distinct resident memory of the tree
# <= 1.3 x the tray+lazy view peer's, measured at the same moment.
# One verdict line per mark; the exit status is 0 whether marks are met or missed, 1 only when
# something could not be measured.
# Usage: bench/app_startup.sh [BUILD_DIR] (default: build; it must hold velmora-device and the
# simulator: cmake --build BUILD_DIR --target velmora-device velmora-sim-target).
# Environment: VELMORA_BENCH_STARTS (starts of each program, default 5), VELMORA_BENCH_IDLE
# (seconds of the idle window, default 60), VELMORA_BENCH_HIDDEN (seconds the window stays
# hidden before the last measure, default 120). The defaults take about 5 minutes.
set -euo pipefail
. "$(dirname "$0")/session.sh"
bench_session app_startup "$@"

. "$root/tests/gui/lib.sh"
work=$(mktemp -d)
trap 'kill ${GUI_WATCHER_PID:-} 2>/dev/null; rm -rf "$work"' EXIT

mkdir "$work/peers"
base="gtk+-3.0 ayatana-appindicator3-0.1"
build_peer() {  # NAME VIEW PKG-CONFIG-MODULES
  # shellcheck disable=SC2046 # pkg-config's flags are words
  cc -O2 -DPEER_VIEW="$2" -o "$work/peers/$1" "$root/bench/peers/tray_peer.c" \
    $(pkg-config --cflags --libs "$3") || { echo "app_startup: cannot build the peer $1" >&2; exit 1; }
}
build_peer tray 0 "$base"
build_peer tray-view 1 "$base webkit2gtk-4.1"
build_peer tray-lazy 2 "$base webkit2gtk-4.1"

gui_start_watcher "$work/items"

APP=$build/bin/velmora-device SIM=$build/bin/velmora WORK=$work ITEMS=$work/items \
STARTS=${VELMORA_BENCH_STARTS:-5} IDLE=${VELMORA_BENCH_IDLE:-60} \
HIDDEN=${VELMORA_BENCH_HIDDEN:-120} \
"$GUI_PYTHON" - "$GUI_LIB_DIR" "$root/bench" <<'EOF'
import atexit, json, os, subprocess, sys, time

sys.path[:0] = sys.argv[1:3]
import sni
from app_bench import (Idle, Menu, Tray, fresh_home, kb, median, memory, mib, name, quit_program,
                       start, tree, verdict, write_scenario)

app, sim, work = os.environ["APP"], os.environ["SIM"], os.environ["WORK"]
peers = os.path.join(work, "peers")
tray = Tray(os.environ["ITEMS"])
apart = {os.path.realpath(sim)}
SIGNED_IN = {"signed_in": True, "record": ""}
PROGRAMS = [("app", app), ("tray", peers + "/tray"), ("tray+view", peers + "/tray-view"),
            ("tray+lazy view", peers + "/tray-lazy")]
LAZY = "tray+lazy view"
failed = []


started = []


def launch(label, program, home, env=None):
    """A start in a fresh home, or in the home of env again."""
    if env is None:
        env = fresh_home(work, home, sim, SIGNED_IN) if label == "app" else fresh_home(work, home)
    started.append(start(program, env))
    return started[-1], env


def saved_state(env):
    """The state the app saved in the home (its data folder's state.json), or None."""
    for folder, _, files in os.walk(env["XDG_DATA_HOME"]):
        if "state.json" in files:
            with open(os.path.join(folder, "state.json")) as text:
                return json.load(text)
    return None


def end_all():
    # Whatever a failed measure left running; what was quit from its menu has ended already.
    for proc in started:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


atexit.register(end_all)


# Start-up, interleaved: each program once per round, each start in a fresh home.
# The first start in each home, then the start of every day after it: the same home again,
# with the state the first start saved (the CLI seen, the login item registered).
starts = {label: [] for label, _ in PROGRAMS}
everyday = {label: [] for label, _ in PROGRAMS}
homes = {label: [] for label, _ in PROGRAMS}
for n in range(int(os.environ["STARTS"])):
    for label, program in PROGRAMS:
        begin = time.monotonic()
        proc, env = launch(label, program, "%s-%d" % (label.replace(" ", "-"), n))
        item = tray.first_menu(proc)
        starts[label].append(time.monotonic() - begin)
        quit_program(proc, item)
        homes[label].append(env)
for n in range(int(os.environ["STARTS"])):
    for label, program in PROGRAMS:
        env = homes[label][n]
        if label == "app":
            state = saved_state(env)
            if not state or not state.get("cliSeen") or not state.get("loginItem"):
                raise SystemExit("app_startup: the first start saved no state with the CLI seen "
                                 "and the login item registered: %s" % state)
        begin = time.monotonic()
        proc, _ = launch(label, program, None, env)
        item = tray.first_menu(proc)
        everyday[label].append(time.monotonic() - begin)
        quit_program(proc, item)
for title, figures in (("first start (a fresh home)", starts),
                       ("every day after it (the state the first start saved)", everyday)):
    print("start to the first menu over D-Bus, %s, median of %d starts (all, in s):"
          % (title, len(figures["app"])))
    for label, _ in PROGRAMS:
        print("  %-15s %.3f s  (%s)" % (label, median(figures[label]),
                                         " ".join("%.3f" % s for s in figures[label])))

# Idle, the four side by side, the window never shown.
running = {}
for label, program in PROGRAMS:
    proc, env = launch(label, program, label.replace(" ", "-") + "-idle")
    running[label] = (proc, Menu(tray.first_menu(proc)), env)
running["app"][1].wait_for(lambda labels: "Device ready" in labels, 30, "\"Device ready\"")
time.sleep(5)  # start-up work settles (the eager peer's page loads)


def tree_of(label):
    return tree(running[label][0].pid, apart)[0]


mem = {label: memory(tree_of(label)) for label, _ in PROGRAMS}
# The platform's own price of a wakeup, for reading the app's idle figure: a process as large
# as the app whose three threads wake as the app's do on each 5 s tick (ticker, main loop,
# worker).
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
print("a %.0f MiB process waking 3 threads every 5 s uses %.3f %% of a core here"
      % (size / 2**20, used / seconds * 100))
"""
idle_seconds = int(os.environ["IDLE"])
reference = subprocess.Popen([sys.executable, "-c", REFERENCE,
                              str(kb(running["app"][0].pid, "VmRSS")), str(idle_seconds)],
                             stdout=subprocess.PIPE, text=True)
idle = Idle({label: (lambda label=label: tree_of(label)) for label, _ in PROGRAMS})
idle.run(idle_seconds)
for label, _ in PROGRAMS:
    if running[label][0].poll() is not None:
        raise SystemExit("app_startup: %s ended (status %s) while idle"
                         % (label, running[label][0].returncode))

exact = all(m["exact"] for m in mem.values())
print("idle, window never shown (CPU and wakeups over %.0f s):" % idle.seconds)
print("  %-15s %12s %10s %6s %8s %9s %10s" % ("", "distinct" if exact else "summed RSS", "PSS",
                                              "procs", "threads", "CPU %", "wakeups/s"))
cpu = {}
for label, _ in PROGRAMS:
    m = mem[label]
    cpu[label] = idle.figures(label)
    print("  %-15s %8.1f MiB %6.1f MiB %6d %8d %9.4f %10.1f"
          % (label, mib(m["distinct"]), mib(m["pss"]), m["processes"], m["threads"],
             cpu[label][0], cpu[label][1]))
if not exact:
    print("  (page frame numbers are not readable here: distinct resident memory is the summed "
          "resident memory of the tree's processes, which counts shared pages once per process)")
app_tree, cli = tree(running["app"][0].pid, apart)
shares = idle.by_process("app")
for pid in app_tree:
    print("  in the app's tree: %s (%d), resident %.1f MiB, CPU %.4f %%"
          % (name(pid), pid, mib(kb(pid, "VmRSS")), shares.get(pid, 0)))
for pid in cli:
    print("  apart, the simulated CLI: %s (%d), resident %.1f MiB"
          % (name(pid), pid, mib(kb(pid, "VmRSS"))))
print("  reference: " + reference.communicate()[0].strip())

ratio_memory = mem["app"]["distinct"] / mem[LAZY]["distinct"]
ratio_start = median(starts["app"]) / median(starts["tray"])
ratio_everyday = median(everyday["app"]) / median(everyday["tray"])
print("app / peers: distinct resident %.2f x tray, %.2f x tray+view, %.2f x tray+lazy view; "
      "start %.2f x tray, %.2f x tray+lazy view"
      % (mem["app"]["distinct"] / mem["tray"]["distinct"],
         mem["app"]["distinct"] / mem["tray+view"]["distinct"], ratio_memory, ratio_start,
         median(starts["app"]) / median(starts[LAZY])))
print("  mark distinct resident <= 1.3 x tray+lazy view (%.2f x): %s"
      % (ratio_memory, verdict(ratio_memory <= 1.3)))
print("  mark one process (%d: %s): %s"
      % (len(app_tree), ", ".join(name(p) for p in app_tree), verdict(len(app_tree) == 1)))
print("  mark start <= 2 x tray (%.2f x): %s" % (ratio_start, verdict(ratio_start <= 2.0)))
print("  mark everyday start <= 1.2 x tray (%.2f x): %s"
      % (ratio_everyday, verdict(ratio_everyday <= 1.2)))
print("  mark idle CPU < 0.05 %% (%.4f %%): %s" % (cpu["app"][0], verdict(cpu["app"][0] < 0.05)))


# The app alone: show the window, wait for WebKit, hide it, let it stay hidden, measure again.
def webkit_in(pids):
    return [p for p in pids if name(p).startswith("WebKit")]


def visible_window(title="Velmora"):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           text=True).stdout.split()
    return found[0] if found else None


def show_window(proc, menu, env):
    # Signed out, the app offers "Sign in…" (after its next sign-in check, which opening the
    # menu asks for once a minute) or shows the sign-in screen by itself. The sign-in never
    # finishes: its address is not one the app opens, and it waits ten minutes.
    write_scenario(env["HOME"], {"signed_in": False, "record": "",
                                 "login": {"url": "http://127.0.0.1:9/none", "delay": 600}})
    end = time.monotonic() + 90
    clicked = False
    while time.monotonic() < end:
        window = visible_window()
        if window:
            return window
        if not clicked:
            sni.open_menu(*menu.item)
            if "Sign in…" in menu.labels():
                menu.click("Sign in…")
                clicked = True
        time.sleep(0.5)
    return None


def hide_window():
    # The page closes the window on Escape once it has loaded: press until no window shows
    # (each press is one close request). The window is looked up again each time.
    for _ in range(20):
        window = visible_window()
        if window is None:
            return True
        subprocess.run(["xdotool", "key", "--window", window, "Escape"],
                       stderr=subprocess.DEVNULL)
        end = time.monotonic() + 1
        while visible_window() is not None and time.monotonic() < end:
            time.sleep(0.1)
    return visible_window() is None


proc, menu, env = running["app"]
print("app after showing the window and keeping it hidden:")
window = show_window(proc, menu, env)
if window is None:
    failed.append("the app's window was never shown")
else:
    end = time.monotonic() + 30
    while not webkit_in(tree_of("app")) and time.monotonic() < end:
        time.sleep(0.1)
    shown = webkit_in(tree_of("app"))
    print("  WebKit processes while shown: %s" % (", ".join(name(p) for p in shown) or "none"))
    if not shown:
        failed.append("no WebKit process within 30 s of showing the window")
    elif not hide_window():
        failed.append("Escape did not hide the window")
    else:
        hidden_at = time.monotonic()
        gone_after = None
        while time.monotonic() - hidden_at < int(os.environ["HIDDEN"]):
            time.sleep(1)
            if gone_after is None and not webkit_in(tree_of("app")):
                gone_after = time.monotonic() - hidden_at
        if proc.poll() is not None:
            failed.append("the app ended (status %s) while its window was hidden"
                          % proc.returncode)
        after = memory(tree_of("app"))
        lazy = memory(tree_of(LAZY))
        ratio = after["distinct"] / lazy["distinct"]
        print("  hidden %.0f s: distinct resident %.1f MiB (tray+lazy view now %.1f MiB), "
              "PSS %.1f MiB, %d processes, %d threads; WebKit processes %s"
              % (time.monotonic() - hidden_at, mib(after["distinct"]), mib(lazy["distinct"]),
                 mib(after["pss"]), after["processes"], after["threads"],
                 "ended %.0f s after the hide" % gone_after if gone_after is not None
                 else "still running"))
        print("  mark distinct resident <= 1.3 x tray+lazy view (%.2f x): %s"
              % (ratio, verdict(ratio <= 1.3)))

for label, _ in PROGRAMS:
    quit_program(running[label][0], running[label][1].item)
for reason in failed:
    print("app_startup: cannot measure: " + reason, file=sys.stderr)
sys.exit(1 if failed else 0)
EOF
