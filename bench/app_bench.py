"""What bench/app_startup.sh and bench/app_flood.sh share: throw-away homes, the tray items that
the test's watcher saw, the menu read over D-Bus, and a process tree's memory, CPU and wakeups
read from /proc. Imported by Debian's /usr/bin/python3 (python3-gi) with tests/gui on the path.
"""
import array
import json
import os
import statistics
import subprocess
import time

import sni
from sni import percentile  # noqa: F401 (the benches take it from here)

PAGE = os.sysconf("SC_PAGE_SIZE")
TICKS = os.sysconf("SC_CLK_TCK")
PFN_MASK = (1 << 55) - 1
PRESENT = 1 << 63


def verdict(ok):
    return "meets the mark" if ok else "MISSES the mark"


def mib(kb):
    return kb / 1024


def fresh_home(work, name, sim=None, scenario=None):
    """A home of its own (every XDG folder inside it); with sim, the simulated CLI is
    ~/.local/bin/velmora with the scenario next to it. Returns the environment to start in."""
    home = os.path.join(work, "home-" + name)
    os.makedirs(os.path.join(home, ".local/bin"))
    os.makedirs(os.path.join(home, "run"), mode=0o700)
    if sim:
        os.symlink(sim, os.path.join(home, ".local/bin/velmora"))
        write_scenario(home, scenario or {})
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config",
               XDG_DATA_HOME=home + "/.local/share", XDG_STATE_HOME=home + "/.local/state",
               XDG_CACHE_HOME=home + "/.cache", XDG_RUNTIME_DIR=home + "/run")
    env.pop("VELMORA_SIM_SCENARIO", None)
    env.pop("VELMORA_SIM_RECORD", None)
    return env


def write_scenario(home, scenario):
    path = os.path.join(home, ".local/bin/velmora-sim.json")
    with open(path + ".part", "w") as out:
        json.dump(scenario, out)
    os.replace(path + ".part", path)  # a CLI run starting now reads a whole file


class Tray:
    """The items that registered with the test's watcher (tests/gui/sni.py), by owner process."""

    def __init__(self, items_file):
        self.items_file = items_file
        self.owner_pid = {}

    def item_of(self, pid):
        with open(self.items_file) as lines:
            for line in lines:
                bus, path = line.split()
                if bus not in self.owner_pid:
                    try:
                        reply = sni.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                         sni.GLib.Variant("(s)", (bus,)), "(u)")
                        self.owner_pid[bus] = reply.unpack()[0]
                    except sni.GLib.Error:
                        self.owner_pid[bus] = None  # an earlier run, gone
                if self.owner_pid[bus] == pid:
                    return bus, path
        return None

    def first_menu(self, proc, limit=30.0):
        """The item (bus, path) once its menu holds an entry; polls every 5 ms."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if proc.poll() is not None:
                raise SystemExit("%s ended with %s before showing a menu" % (proc.args[0],
                                                                             proc.returncode))
            try:
                item = self.item_of(proc.pid)
                if item and sni.layout(*item)[2]:
                    return item
            except sni.GLib.Error:
                pass  # not exported yet
            time.sleep(0.005)
        raise SystemExit("%s showed no menu within %.0f s" % (proc.args[0], limit))


class Menu:
    """One item's menu, read with GetLayout on its dbusmenu object."""

    def __init__(self, item):
        self.item = item
        self.path = sni.menu_path(*item)
        self.bus = sni.Gio.bus_get_sync(sni.Gio.BusType.SESSION, None)

    def layout(self, timeout_ms=5000):
        reply = self.bus.call_sync(self.item[0], self.path, "com.canonical.dbusmenu", "GetLayout",
                                   sni.GLib.Variant("(iias)", (0, -1, [])),
                                   sni.GLib.VariantType.new("(u(ia{sv}av))"),
                                   sni.Gio.DBusCallFlags.NONE, timeout_ms, None)
        return reply.unpack()[1]

    def labels(self):
        return [str(p.get("label", "")) for _, _, p in sni.entries(self.layout())]

    def first_line(self, timeout_ms=5000):
        children = self.layout(timeout_ms)[2]
        return str(children[0][1].get("label", "")) if children else None

    def wait_for(self, test, limit, what):
        end = time.monotonic() + limit
        while True:
            try:
                labels = self.labels()
                if test(labels):
                    return labels
            except sni.GLib.Error:
                labels = None
            if time.monotonic() > end:
                raise SystemExit("no %s in the menu within %.0f s (it shows %s)"
                                 % (what, limit, labels))
            time.sleep(0.05)

    def click(self, *labels):
        if sni.click(*self.item, list(labels)) != 0:
            raise SystemExit("no menu entry " + " / ".join(labels))


def quit_program(proc, item, limit=20):
    """Quit from the menu; kill it when that does not end it in time."""
    try:
        sni.click(*item, ["Quit"])
        proc.wait(timeout=limit)
    except (sni.GLib.Error, subprocess.TimeoutExpired):
        proc.kill()
        proc.wait()


def start(program, env):
    return subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


# --- /proc --------------------------------------------------------------------------------


def read(path):
    with open(path) as file:
        return file.read()


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name (state first)."""
    return read(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()


def name(pid):
    try:
        return read(f"/proc/{pid}/comm").strip()
    except OSError:
        return "?"


def kb(pid, key, table="status"):
    """A "Key: N kB" line of /proc/PID/status (or smaps_rollup); 0 when the process is gone."""
    try:
        with open(f"/proc/{pid}/{table}") as lines:
            for line in lines:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def exe(pid):
    try:
        return os.path.realpath(f"/proc/{pid}/exe")
    except OSError:
        return None


def tree(pid, apart=()):
    """PID and every live process below it, leaving out the subtrees of processes whose
    executable is one of apart (the simulated CLI, which is not the app's own cost)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = stat_fields(entry)
            except OSError:
                continue
            if fields[0] != "Z":
                parents.setdefault(int(fields[1]), []).append(int(entry))
    found, left_out, todo = [], [], [pid]
    while todo:
        at = todo.pop()
        if at != pid and exe(at) in apart:
            left_out.append(at)
            continue
        found.append(at)
        todo.extend(parents.get(at, []))
    return found, left_out


def resident_frames(pid):
    """The page frame numbers of PID's resident pages, from /proc/PID/pagemap, reading only the
    mappings smaps shows some resident memory in; None when frame numbers cannot be read."""
    frames = set()
    ranges = []
    with open(f"/proc/{pid}/smaps") as smaps:
        span = None
        for line in smaps:
            first = line.split(None, 1)[0]
            if "-" in first and not first.endswith(":"):
                low, high = first.split("-")
                span = (int(low, 16) // PAGE, int(high, 16) // PAGE)
            elif first == "Rss:" and span and int(line.split()[1]) > 0:
                ranges.append(span)
    step = 8192
    with open(f"/proc/{pid}/pagemap", "rb", buffering=0) as pagemap:
        for low, high in ranges:
            at = low
            while at < high:
                count = min(step, high - at)
                pagemap.seek(at * 8)
                chunk = pagemap.read(count * 8)
                at += count
                if not chunk.strip(b"\0"):
                    continue
                entries = array.array("Q")
                entries.frombytes(chunk)
                found = {e & PFN_MASK for e in entries if e & PRESENT}
                if 0 in found:
                    return None  # frame numbers hidden: not root
                frames |= found
    return frames


def memory(pids):
    """The tree's distinct resident memory (union of its processes' resident page frames; summed
    resident memory when frames cannot be read), its PSS, processes and threads."""
    frames, exact, rss, pss, threads = set(), True, 0, 0, 0
    for pid in pids:
        try:
            rss += kb(pid, "VmRSS")
            pss += kb(pid, "Pss", "smaps_rollup")
            threads += kb(pid, "Threads")
            if exact:
                found = resident_frames(pid)
                if found is None:
                    exact = False
                else:
                    frames |= found
        except OSError:
            continue  # it ended meanwhile
    distinct = len(frames) * PAGE // 1024 if exact else rss
    return {"distinct": distinct, "exact": exact, "rss": rss, "pss": pss,
            "processes": len(pids), "threads": threads}


def thread_runs(pids):
    """{(pid, tid): (CPU ns, times put on a CPU)} from each thread's schedstat."""
    found = {}
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                ran, _, slices = read(f"/proc/{pid}/task/{tid}/schedstat").split()
            except (OSError, ValueError):
                continue
            found[(pid, int(tid))] = (int(ran), int(slices))
    return found


class Idle:
    """CPU and wakeups of process trees over a window, sampled once a second so that threads
    that end inside it are counted up to their last sample (schedstat has nanoseconds, where
    /proc/PID/stat counts 10 ms ticks)."""

    def __init__(self, trees):
        self.trees = trees  # name -> callable returning the tree's pids
        self.first = {n: thread_runs(t()) for n, t in trees.items()}
        self.last = {n: dict(s) for n, s in self.first.items()}
        self.begin = time.monotonic()

    def sample(self):
        for n, t in self.trees.items():
            self.last[n].update(thread_runs(t()))

    def run(self, seconds, every=1.0):
        end = self.begin + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            time.sleep(min(every, left))
            self.sample()
        self.seconds = time.monotonic() - self.begin
        return self

    def figures(self, name):
        """(share of a core in %, wakeups per second) of one tree."""
        first, last = self.first[name], self.last[name]
        cpu = sum(v[0] - first.get(k, (0, 0))[0] for k, v in last.items())
        runs = sum(v[1] - first.get(k, (0, 0))[1] for k, v in last.items())
        return cpu / 1e9 / self.seconds * 100, runs / self.seconds

    def by_process(self, name):
        """{pid: share of a core in %} of one tree's processes."""
        first, shares = self.first[name], {}
        for (pid, tid), (ran, _) in self.last[name].items():
            used = ran - first.get((pid, tid), (0, 0))[0]
            shares[pid] = shares.get(pid, 0) + used / 1e9 / self.seconds * 100
        return shares


def median(values):
    return statistics.median(values)
