#!/usr/bin/python3
"""The tray side of the session bus, for the GUI test and the demo.

  sni.py watcher FILE        a minimal StatusNotifierWatcher; appends "BUS PATH" to FILE for
                             every item that registers (runs until killed)
  sni.py menu BUS PATH [--raw]
                             prints the item's menu, one entry a line, submenus indented; each
                             label as a tray host shows it ("__" one underscore, a single "_"
                             an access-key mark, not shown), or with --raw as sent
  sni.py click BUS PATH L..  clicks the entry found by its labels as shown (a submenu's label,
                             then the entry's), as a tray host does
  sni.py open BUS PATH       opens the menu as a tray host does (AboutToShow and Event "opened")
  sni.py ids BUS PATH        prints "ID LABEL" for every entry, in menu order, labels as shown
  sni.py event BUS PATH ID.. clicks the entries by their ids, at once, without reading the menu
  sni.py latency BUS PATH SECONDS [PERIOD_MS]
                             reads the menu (GetLayout) every PERIOD_MS (default 20) for SECONDS
                             as a tray host that keeps asking would, and prints "reads N failed F
                             p50 X p99 Y max Z" (milliseconds; a failed read counts with the time
                             until it failed); SECONDS count from the first answer, after which
                             it says "sampling" on standard error

Needs Debian's /usr/bin/python3 with python3-gi.
"""
import math
import re
import sys
import threading
import time

from gi.repository import Gio, GLib

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""


def watcher(items_file):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    items = []

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            # An item names either its object path (on the caller's connection) or a bus name.
            if service.startswith("/"):
                bus_name, object_path = sender, service
            else:
                bus_name, object_path = service, "/StatusNotifierItem"
            items.append(bus_name + object_path)
            with open(items_file, "a", encoding="utf-8") as out:
                out.write(f"{bus_name} {object_path}\n")
            connection.emit_signal(None, path, interface, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (bus_name + object_path,)))
        invocation.return_value(None)

    def on_get(connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
    loop = GLib.MainLoop()

    owned = []

    def lost(*_):
        # Also called when the bus itself goes away at the end of a session.
        if not owned:
            print("sni.py: could not own org.kde.StatusNotifierWatcher", file=sys.stderr)
        loop.quit()

    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                   Gio.BusNameOwnerFlags.NONE, lambda *_: owned.append(1), lost)
    loop.run()
    return 1


def call(bus_name, path, interface, method, args, reply_type=None):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    return bus.call_sync(bus_name, path, interface, method, args,
                         GLib.VariantType.new(reply_type) if reply_type else None,
                         Gio.DBusCallFlags.NONE, 5000, None)


def menu_path(bus_name, item_path):
    reply = call(bus_name, item_path, "org.freedesktop.DBus.Properties", "Get",
                 GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)")
    return reply.unpack()[0]


def layout(bus_name, item_path):
    reply = call(bus_name, menu_path(bus_name, item_path), "com.canonical.dbusmenu", "GetLayout",
                 GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    return reply.unpack()[1]


def entries(node, depth=0):
    """(depth, id, properties) of every entry under node, in menu order."""
    for child in node[2]:
        yield depth, child[0], child[1]
        yield from entries(child, depth + 1)


def shown(label):
    """The label as the menu protocol has a host show it: "__" is one underscore, and a single
    "_" marks the next character as the access key and is not shown."""
    return re.sub(r"_(_?)", r"\1", label)


def entry_text(props, raw=False):
    if props.get("type") == "separator":
        return "---"
    label = props.get("label", "")
    text = label if raw else shown(label)
    if props.get("toggle-type") in ("checkmark", "radio"):
        text += " [x]" if props.get("toggle-state") == 1 else " [ ]"
    if props.get("children-display") == "submenu":
        text += " >"
    if props.get("enabled", True) is False:
        text += " (disabled)"
    return text


def print_menu(bus_name, item_path, raw=False):
    for depth, _, props in entries(layout(bus_name, item_path)):
        if props.get("visible", True):
            print("  " * depth + entry_text(props, raw))
    return 0


def find(node, labels):
    for child in node[2]:
        if shown(child[1].get("label", "")) == labels[0]:
            return child[0] if len(labels) == 1 else find(child, labels[1:])
    return None


def click(bus_name, item_path, labels):
    # The app may replace its menu between reading it and clicking (new ids): read it again.
    for attempt in range(10):
        found = find(layout(bus_name, item_path), labels)
        if found is not None:
            try:
                call(bus_name, menu_path(bus_name, item_path), "com.canonical.dbusmenu", "Event",
                     GLib.Variant("(isvu)", (found, "clicked", GLib.Variant("i", 0), 0)))
                return 0
            except GLib.Error as error:
                if attempt == 9:
                    raise
        time.sleep(0.2)
    print("sni.py: no menu entry " + " / ".join(labels), file=sys.stderr)
    return 1


def open_menu(bus_name, item_path):
    path = menu_path(bus_name, item_path)
    call(bus_name, path, "com.canonical.dbusmenu", "AboutToShow", GLib.Variant("(i)", (0,)))
    call(bus_name, path, "com.canonical.dbusmenu", "Event",
         GLib.Variant("(isvu)", (0, "opened", GLib.Variant("i", 0), 0)))
    return 0


def print_ids(bus_name, item_path):
    for _, entry_id, props in entries(layout(bus_name, item_path)):
        print(entry_id, entry_text(props))
    return 0


def click_ids(bus_name, item_path, ids):
    path = menu_path(bus_name, item_path)
    for entry_id in ids:
        call(bus_name, path, "com.canonical.dbusmenu", "Event",
             GLib.Variant("(isvu)", (int(entry_id), "clicked", GLib.Variant("i", 0), 0)))
    return 0


def percentile(values, share):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    return ordered[max(0, math.ceil(share * len(ordered)) - 1)]  # nearest rank


class LayoutReader(threading.Thread):
    """Reads the menu with GetLayout at a steady pace, without waiting for earlier reads to
    answer (as a tray host that keeps asking would); keeps (asked, answered, first line or None
    when the read failed or timed out) for each, in monotonic seconds. The pace (period) may be
    changed while it runs."""

    def __init__(self, bus_name, item_path, period, timeout_ms=5000):
        super().__init__(daemon=True)
        self.bus_name, self.period, self.timeout_ms, self.reads = bus_name, period, timeout_ms, []
        self.path = menu_path(bus_name, item_path)
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.context, False)
        self.stopping, self.pending = False, 0

    def run(self):
        self.context.push_thread_default()
        self.due = time.monotonic()
        self.ask()
        self.loop.run()
        self.context.pop_thread_default()

    def ask(self, *_):
        if self.stopping:
            return False
        self.pending += 1
        self.bus.call(self.bus_name, self.path, "com.canonical.dbusmenu", "GetLayout",
                      GLib.Variant("(iias)", (0, -1, [])), GLib.VariantType.new("(u(ia{sv}av))"),
                      Gio.DBusCallFlags.NONE, self.timeout_ms, None, self.answered,
                      time.monotonic())
        self.due += self.period
        while self.due < time.monotonic():
            self.due += self.period  # a late turn does not crowd the ones after it
        source = GLib.timeout_source_new(max(0, int((self.due - time.monotonic()) * 1000)))
        source.set_callback(self.ask)
        source.attach(self.context)
        return False

    def finish(self, *_):
        # No more reads; those asked already answer or fail within their time limit.
        self.stopping = True
        if self.pending == 0:
            self.loop.quit()
        return False

    def answered(self, bus, result, asked):
        try:
            children = bus.call_finish(result).unpack()[1][2]
            line = str(children[0][1].get("label", "")) if children else ""
        except GLib.Error:
            line = None
        self.reads.append((asked, time.monotonic(), line))
        self.pending -= 1
        if self.stopping and self.pending == 0:
            self.loop.quit()

    def stop(self):
        self.context.invoke_full(GLib.PRIORITY_DEFAULT, self.finish)
        self.join()
        return sorted(self.reads)


def latency(bus_name, item_path, seconds, period_ms=20):
    reader = LayoutReader(bus_name, item_path, period_ms / 1000)
    reader.start()
    # SECONDS of reads from the first answer on (a loaded machine may be slow to give it).
    until = time.monotonic() + seconds
    while not reader.reads and time.monotonic() < until:
        time.sleep(0.01)
    if reader.reads:
        until = time.monotonic() + seconds
    print("sampling", file=sys.stderr, flush=True)
    time.sleep(max(0, until - time.monotonic()))
    reads = reader.stop()
    took = [(answered - asked) * 1000 for asked, answered, _ in reads]
    failed = sum(1 for _, _, line in reads if line is None)
    print("reads %d failed %d p50 %.1f p99 %.1f max %.1f"
          % (len(reads), failed, percentile(took, 0.5), percentile(took, 0.99),
             max(took, default=float("nan"))))
    return 0


def main(argv):
    if len(argv) == 2 and argv[0] == "watcher":
        return watcher(argv[1])
    if len(argv) == 3 and argv[0] == "menu":
        return print_menu(argv[1], argv[2])
    if len(argv) == 4 and argv[0] == "menu" and argv[3] == "--raw":
        return print_menu(argv[1], argv[2], raw=True)
    if len(argv) >= 4 and argv[0] == "click":
        return click(argv[1], argv[2], argv[3:])
    if len(argv) == 3 and argv[0] == "open":
        return open_menu(argv[1], argv[2])
    if len(argv) == 3 and argv[0] == "ids":
        return print_ids(argv[1], argv[2])
    if len(argv) >= 4 and argv[0] == "event":
        return click_ids(argv[1], argv[2], argv[3:])
    if len(argv) in (4, 5) and argv[0] == "latency":
        return latency(argv[1], argv[2], float(argv[3]), *(float(a) for a in argv[4:]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
