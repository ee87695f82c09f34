"""velmora-window speaking its protocol over pipes, as the app starts it (in a process group of
its own), with this script in the app's place: it says ready first with its version; a hello of
another version ends it by itself with status 0; a garbage line is refused on its standard error
and ends nothing; after a hello, an event and a show are taken, the page asks for the view, and
the window shows; closing its input ends it with status 0 and leaves nothing of its group. Every
end says why on its standard error. Events reach the page as data: a key "__proto__" stays a key,
a payload nested 10,000 deep arrives, and one the page cannot take comes back as a notice. When
the page's web process is killed, the page loads again, asks for the view and answers its keys,
with one notice each time; the fourth end within a minute ends the program. Each wait has a limit
that a loaded machine meets (the app's own bound for the page, 3 s, is bench/app_bounds.sh's).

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
PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page.py")
VIEW = '{"screen":"install","phase":"working","lines":["Getting ready \\"now\\"…"]}'
# The sign-in offer: its default button, "Sign in", takes Return.
OFFER = {"screen": "sign_in", "phase": "offer", "lines": []}
# A line no script literal may be built from carelessly.
AWKWARD = 'a "quoted" word, a back\\slash, \\", \u2028 \u2029, </script>, é 😀, ${x}, `'
PAGE_ENDED = "the page's web process ended (it crashed or was killed): the page is loaded again"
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
        self.closed = False
        self.errors = []
        self.notices = []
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
                self.closed = True
                return None
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        try:
            return json.loads(line)
        except ValueError:
            fail(f"its output holds a line that is no JSON: {line[:200]!r}")
            return None

    def said(self, seconds, press=None):
        """The next message but a notice within the given seconds (notices are kept in
        self.notices), pressing the key in its window every 0.25 s meanwhile when given; None at
        its end or when the time is up."""
        until = time.monotonic() + seconds
        while not self.closed:
            left = until - time.monotonic()
            if left <= 0:
                return None
            if press:
                self.press(press)
            said = self.message(min(left, 0.25) if press else left)
            if said is None:
                continue
            if said.get("type") != "notice":
                return said
            self.notices.append(said.get("text"))
            note(f"notice: {said.get('text')}")
        return None

    def quiet(self, seconds):
        """Reads for the given seconds: what comes but notices is dropped (presses of a key that
        were still on their way)."""
        until = time.monotonic() + seconds
        while self.said(until - time.monotonic()) is not None:
            pass

    def press(self, key):
        """A key press in its shown window, which takes the focus first, as when the user clicks it
        (no window manager gives it here)."""
        wid = window_of(self.pid)
        if wid is not None:
            for command in (["windowfocus", "--sync", wid], ["key", "--window", wid, key]):
                subprocess.run(["xdotool", *command], capture_output=True, check=False, timeout=5)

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
    ready = window.message(30)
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
    if not within(15, lambda: not group(window.pid)):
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
        code = window.ended(30)
        if code != 0:
            fail(f"a hello of another version: ended with {code}, not 0 by itself")
        why = f"velmora-window: ending: the app speaks protocol {version + 1}"
        if not window.error_matching(why, 10):
            fail("a hello of another version: no line on its standard error says why it ended")
        check_group_empty(window, "after a hello of another version")


def window_of(pid):
    """The id of the process' shown window, if it has one."""
    found = subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
        capture_output=True,
        text=True,
        check=False,
    )
    ids = found.stdout.split()
    return ids[0] if ids else None


def visible(pid):
    return window_of(pid) is not None


def speaking(env):
    with started(env) as (window, version):
        if version is None:
            return
        window.send("this is no message")
        if not window.error_matching("refused", 15):
            fail("a garbage line: no refusal on its standard error")
        window.send('{"type":"show"}')
        if not window.error_matching("before the app's hello", 15):
            fail("a show before the hello: not refused on its standard error")
        if not running(window.pid):
            fail("a garbage line or an early show ended it")
            return
        refusals = len(window.errors)

        window.send(hello(version))
        window.send(json.dumps({"type": "event", "name": "view", "payload": json.loads(VIEW)}))
        window.send('{"type":"show"}')
        # The page, once loaded, asks for the view, and is answered.
        command = window.message(30)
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
        if not within(30, lambda: visible(window.pid)):
            fail("after the show its window is not visible")
        # Deliberate: a moment in which no refusal of what it was sent may come.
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
        code = window.ended(15)
        if code != 0:
            fail(f"closing its input: ended with {code}, not 0 within 15 s")
        if not window.error_matching("velmora-window: ending: the app's messages: end of input", 10):
            fail("closing its input: no line on its standard error says why it ended")
        note(f"its input closed, it ended with {code}")
        check_group_empty(window, "after its input closed")
        # Deliberate: a second in which it must say nothing more.
        extra = window.message(1)
        if extra is not None:
            fail(f"after the page's command it said {extra!r}")


def event_line(payload_text):
    """An event "view" whose payload is the given JSON text, spliced in as the app does."""
    return '{"type":"event","name":"view","payload":' + payload_text + "}"


def nested(depth):
    return "[" * depth + "]" * depth


def is_act(said, action):
    return (
        isinstance(said, dict)
        and said.get("type") == "command"
        and said.get("name") == "act"
        and said.get("args") == {"action": action}
    )


def noticed(window, text, seconds):
    """Reads until a notice holding the text came (what comes but notices is dropped); false when
    none came within the given seconds."""
    until = time.monotonic() + seconds
    while not any(text in notice for notice in window.notices):
        left = until - time.monotonic()
        if left <= 0 or window.closed:
            return False
        window.said(min(left, 0.25))
    return True


def page_buttons(pid):
    """The names of the buttons the page in the process' window shows, as assistive technologies
    read them (tests/gui/page.py); None when its page cannot be read."""
    found = subprocess.run(
        [sys.executable, PAGE, "buttons", str(pid)],
        capture_output=True,
        text=True,
        check=False,
        timeout=30,
    )
    return found.stdout.splitlines() if found.returncode == 0 else None


def answer_view(window, view, seconds):
    """Answers the page's next command, which must be view, with the view; false when it did not
    come within the given seconds."""
    said = window.said(seconds)
    asked = isinstance(said, dict) and said.get("type") == "command"
    if not (asked and said.get("name") == "view"):
        fail(f"the page did not ask for the view within {seconds:.1f} s: {said!r}")
        return False
    window.send(json.dumps({"type": "answer", "id": said["id"], "value": view}))
    return True


def pressed(window, key, action, seconds):
    """Presses the key in the window until the page sends its next command, which must be act
    with the action: the monotonic time it came, or None."""
    said = window.said(seconds, press=key)
    came = time.monotonic()
    window.quiet(0.5)
    if is_act(said, action):
        return came
    fail(f"{key} pressed for {seconds:.1f} s: not act {action!r} but {said!r}")
    return None


def web_processes(pgid):
    """The running WebKit web processes of the group."""
    found = []
    for pid in group(pgid):
        try:
            with open(f"/proc/{pid}/comm", encoding="utf-8") as comm:
                name = comm.read().strip()
        except OSError:
            continue
        if name.startswith("WebKitWebProces"):
            found.append(pid)
    return found


def events_and_page_process(env):
    with started(env) as (window, version):
        if version is None:
            return
        window.send(hello(version))
        window.send('{"type":"show"}')
        if not answer_view(window, OFFER, 30) or pressed(window, "Return", "sign_in", 30) is None:
            return

        # "__proto__" is a key like any other: a payload holding nothing else is no screen, the
        # page empties and Return presses nothing. Were it the payload's prototype, the offer
        # would show and the first Return below would ask to sign in.
        window.send(event_line(json.dumps({"__proto__": OFFER})))
        if not within(15, lambda: page_buttons(window.pid) == []):
            fail(f"a payload of a key __proto__ alone: the page shows {page_buttons(window.pid)}")
        window.press("Return")
        # Awkward text and a payload nested 10,000 deep arrive, as an answer would: the failed
        # sign-in shows, its Retry the default button.
        failed = {"screen": "sign_in", "phase": "failed", "lines": [AWKWARD]}
        text = json.dumps(failed, ensure_ascii=False)
        window.send(event_line(text[:-1] + ',"deep":' + nested(10000) + "}"))
        if pressed(window, "Return", "retry", 15) is None:
            return
        if window.notices:
            fail(f"events the page should have taken came back as notices: {window.notices}")
        # One the page cannot take (a line it cannot make a text of) comes back as a notice.
        line = nested(100000)
        window.send(event_line('{"screen":"install","phase":"failed","lines":[' + line + "]}"))
        noticed(window, 'did not take the event "view"', 15)
        # Deliberate: half a second in which no second notice may come.
        window.quiet(0.5)
        refused = [text for text in window.notices if 'did not take the event "view"' in text]
        if len(refused) != 1:
            fail(f"a payload the page cannot take: not one notice but {window.notices}")
        window.notices.clear()

        # The page's web process killed: the page loads again, asks for the view, and answers its
        # keys (within 30 s, a limit a loaded machine meets); three times in a minute.
        window.send(event_line(json.dumps(OFFER)))
        for kill in (1, 2, 3):
            processes = web_processes(window.pid)
            if len(processes) != 1:
                fail(f"not one web process in its group: {processes}")
                return
            os.kill(processes[0], signal.SIGKILL)
            killed = time.monotonic()
            if not answer_view(window, OFFER, 30):
                return
            came = pressed(window, "Return", "sign_in", max(0.1, killed + 30 - time.monotonic()))
            if came is None:
                return
            note(f"kill {kill}: the page answered Return {came - killed:.1f} s after")
        if window.notices != [PAGE_ENDED] * 3:
            fail(f"three kills: the notices were {window.notices}")
        window.notices.clear()
        # The fourth within the minute ends the program, for the app's rule to take over.
        for pid in web_processes(window.pid):
            os.kill(pid, signal.SIGKILL)
        code = window.ended(15)
        if code != 1:
            fail(f"the fourth kill within a minute: it ended with {code}, not 1 within 15 s")
        window.quiet(1)
        ended = "the page's web process ended 4 times within a minute (it crashed or was killed)"
        if window.notices != [ended + ": the window program ends"]:
            fail(f"the fourth kill within a minute: the notices were {window.notices}")
        if not window.error_matching("velmora-window: ending: " + ended, 10):
            fail("the fourth kill within a minute: no line on its standard error says why it ended")


def endings(env):
    """Every way it ends says why on its standard error, with the status it ends with."""

    def over_long_line(window):
        window.proc.stdin.write(b"x" * ((8 << 20) + 2))
        window.proc.stdin.flush()

    def display_gone(window, xvfb):
        xvfb.kill()
        xvfb.wait()

    # Its own display, which can go.
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "640x480x24", "-nolisten", "tcp"],
        pass_fds=[write_end],
        stderr=subprocess.DEVNULL,
    )
    os.close(write_end)
    with os.fdopen(read_end) as number:
        own_display = ":" + number.readline().strip()
    no_display = {key: value for key, value in env.items() if key != "DISPLAY"}
    too_long = "a line longer than 8388608 bytes"
    # What happens, where, what to do after its ready (None: it never gets there), status, why.
    cases = [
        ("its input closed", env, lambda w: w.proc.stdin.close(), 0,
         "the app's messages: end of input"),
        ("an over-long line", env, over_long_line, 0, f"the app's messages: {too_long}"),
        ("SIGTERM", env, lambda w: os.kill(w.pid, signal.SIGTERM), 0, "signal 15 (Terminated)"),
        ("SIGHUP", env, lambda w: os.kill(w.pid, signal.SIGHUP), 0, "signal 1 (Hangup)"),
        ("its display gone", dict(env, DISPLAY=own_display), lambda w: display_gone(w, xvfb), 1,
         "its connection to the display was lost"),
        ("no display", no_display, None, 1, "it cannot open the display"),
    ]
    try:
        for what, case_env, act, status, why in cases:
            window = Window(case_env)
            try:
                if act is not None:
                    if ready_version(window) is None:
                        continue
                    act(window)
                code = window.ended(30)
                if code != status:
                    fail(f"{what}: it ended with {code}, not {status}")
                if not window.error_matching(f"velmora-window: ending: {why}", 10):
                    fail(f"{what}: no line \"velmora-window: ending: {why}\" on its standard error")
            finally:
                window.kill_group()
    finally:
        if xvfb.poll() is None:
            xvfb.kill()
            xvfb.wait()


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
        events_and_page_process(env)
        endings(env)
        print(f"{len(failures)} failures in {time.monotonic() - started:.1f} s", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
