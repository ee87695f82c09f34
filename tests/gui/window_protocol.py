"""velmora-window speaking its protocol over pipes, as the app starts it (in a process group of
its own), with this script in the app's place: it says ready first with its version; a hello of
another version ends it by itself with status 0; a garbage line is refused on its standard error
and ends nothing; after a hello, an event and a show are taken, the page asks for the view, and
the window shows; closing its input ends it with status 0 and leaves nothing of its group.

Usage: window_protocol.py VELMORA_WINDOW (on a display, with a session bus).
"""

import contextlib
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time

PROGRAM = sys.argv[1]
VIEW = '{"screen":"install","phase":"working","lines":["Getting ready \\"now\\"…"]}'
failures = []


def note(text):
    print(text, file=sys.stderr)


def fail(text):
    failures.append(text)
    print(f"FAIL: {text}", file=sys.stderr)


def within(seconds, done):
    """Waits until done() holds; false when it still does not after the given seconds."""
    until = time.monotonic() + seconds
    while not done():
        if time.monotonic() > until:
            return False
        time.sleep(0.05)
    return True


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command's name: state, parent, group, …"""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as stat:
            text = stat.read()
    except OSError:
        return None
    return text[text.rindex(")") + 2 :].split()


def running(pid):
    """As gui_running: gone or a zombie is not running (nothing here reaps orphans)."""
    fields = stat_fields(pid)
    return fields is not None and fields[0] != "Z"


def group(pgid):
    """The running processes of the process group."""
    members = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = stat_fields(entry)
            if fields is not None and fields[0] != "Z" and int(fields[2]) == pgid:
                members.append(int(entry))
    return members


class Window:
    """One run of the program, its standard streams this script's."""

    def __init__(self, env):
        self.proc = subprocess.Popen(
            [PROGRAM],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
            env=env,
        )
        self.pid = self.proc.pid
        self.pending = b""
        self.errors = []
        self.reader = threading.Thread(target=self._read_errors, daemon=True)
        self.reader.start()

    def _read_errors(self):
        for raw in self.proc.stderr:
            line = raw.decode(errors="replace").rstrip("\n")
            self.errors.append(line)
            print(f"  velmora-window[{self.pid}]: {line}", file=sys.stderr)

    def send(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def message(self, seconds):
        """The next line of its output as JSON; None at its end or after the given seconds."""
        until = time.monotonic() + seconds
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.pending:
            left = until - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return None
            chunk = os.read(fd, 65536)
            if not chunk:
                return None
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        try:
            return json.loads(line)
        except ValueError:
            fail(f"its output holds a line that is no JSON: {line[:200]!r}")
            return None

    def error_matching(self, text, seconds):
        return within(seconds, lambda: any(text in line for line in self.errors))

    def ended(self, seconds):
        """Its exit status once it ended within the given seconds, else None."""
        try:
            return self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            return None

    def kill_group(self):
        if group(self.pid):
            os.killpg(self.pid, signal.SIGKILL)
        self.proc.wait()


def ready_version(window):
    ready = window.message(10)
    if not (
        isinstance(ready, dict)
        and ready.get("type") == "ready"
        and type(ready.get("version")) is int
        and ready["version"] > 0
    ):
        fail(f"the first line is not ready with a version: {ready!r}")
        return None
    return ready["version"]


def hello(version):
    return json.dumps({"type": "hello", "version": version, "skipTaskbar": False})


def check_group_empty(window, what):
    if not within(5, lambda: not group(window.pid)):
        fail(f"{what}: its process group still runs {group(window.pid)}")


@contextlib.contextmanager
def started(env):
    """A run and the version it said it speaks (None: it said no ready); its group is killed
    whatever happens."""
    window = Window(env)
    try:
        yield window, ready_version(window)
    finally:
        window.kill_group()


def another_version(env):
    with started(env) as (window, version):
        if version is None:
            return
        window.send(hello(version + 1))
        code = window.ended(10)
        if code != 0:
            fail(f"a hello of another version: ended with {code}, not 0 by itself")
        if not window.error_matching(str(version + 1), 2):
            fail("a hello of another version: no line on its standard error names it")
        check_group_empty(window, "after a hello of another version")


def visible(pid):
    found = subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
        capture_output=True,
        text=True,
        check=False,
    )
    return found.stdout.strip() != ""


def speaking(env):
    with started(env) as (window, version):
        if version is None:
            return
        window.send("this is no message")
        if not window.error_matching("refused", 5):
            fail("a garbage line: no refusal on its standard error")
        window.send('{"type":"show"}')
        if not window.error_matching("before the app's hello", 5):
            fail("a show before the hello: not refused on its standard error")
        if not running(window.pid):
            fail("a garbage line or an early show ended it")
            return
        refusals = len(window.errors)

        window.send(hello(version))
        window.send(json.dumps({"type": "event", "name": "view", "payload": json.loads(VIEW)}))
        window.send('{"type":"show"}')
        # The page, once loaded, asks for the view, and is answered.
        command = window.message(20)
        if not (
            isinstance(command, dict)
            and command.get("type") == "command"
            and command.get("name") == "view"
            and command.get("args") == {}
            and type(command.get("id")) is int
        ):
            fail(f"the page's first command is not view: {command!r}")
        else:
            note(f"the page asked for the view: {command}")
            window.send(f'{{"type":"answer","id":{command["id"]},"value":{VIEW}}}')
        if not within(10, lambda: visible(window.pid)):
            fail("after the show its window is not visible")
        time.sleep(0.3)
        taken = [line for line in window.errors[refusals:] if "velmora-window:" in line]
        if taken:
            fail(f"the hello, event, show or answer was not taken: {taken}")
        if not running(window.pid):
            fail("it ended while it was shown")
            return

        members = group(window.pid)
        note(f"shown; its group runs {len(members)} processes")
        window.proc.stdin.close()
        code = window.ended(5)
        if code != 0:
            fail(f"closing its input: ended with {code}, not 0 within 5 s")
        note(f"its input closed, it ended with {code}")
        check_group_empty(window, "after its input closed")
        extra = window.message(1)
        if extra is not None:
            fail(f"after the page's command it said {extra!r}")


def main():
    with tempfile.TemporaryDirectory(prefix="velmora-window-protocol.") as home:
        env = dict(os.environ)
        env.update(
            HOME=home,
            XDG_CONFIG_HOME=f"{home}/.config",
            XDG_DATA_HOME=f"{home}/.local/share",
            XDG_STATE_HOME=f"{home}/.local/state",
            XDG_CACHE_HOME=f"{home}/.cache",
            XDG_RUNTIME_DIR=f"{home}/run",
        )
        os.mkdir(f"{home}/run", 0o700)
        started = time.monotonic()
        another_version(env)
        speaking(env)
        print(f"{len(failures)} failures in {time.monotonic() - started:.1f} s", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
