#!/usr/bin/python3
"""A tray watcher that comes and goes, for the GUI test and the benchmark of standard error.

  flicker.py HOLD TIMES   owns org.kde.StatusNotifierWatcher for HOLD seconds, refusing every
                          item that registers with a D-Bus error whose text holds a token and a
                          bearer token, then takes and gives up the name TIMES times, each time
                          once the item asked and was refused: each refusal is a warning of the
                          tray library on the app's standard error.

Needs Debian's /usr/bin/python3 with python3-gi.
"""
import sys
import time

from gi.repository import Gio, GLib

from sni import WATCHER_XML

NAME = "org.kde.StatusNotifierWatcher"
REFUSAL = "refused: token=sk-live-abcdef123456 (Authorization: Bearer abc.def.ghi)"


calls = 0


def on_call(connection, sender, path, interface, method, params, invocation):
    global calls
    calls += 1
    invocation.return_dbus_error("org.example.Watcher.Refused", REFUSAL)


def on_get(connection, sender, path, interface, name):
    return {"RegisteredStatusNotifierItems": GLib.Variant("as", []),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0)}.get(name)


def main(hold, times):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.register_object("/StatusNotifierWatcher",
                        Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0], on_call, on_get,
                        None)

    def dbus(method, args):
        return bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", method, args, None, Gio.DBusCallFlags.NONE,
                             -1, None)

    do_not_queue = 4
    dbus("RequestName", GLib.Variant("(su)", (NAME, do_not_queue)))
    until = time.monotonic() + hold
    context = GLib.MainContext.default()
    while time.monotonic() < until:
        if not context.iteration(False):
            time.sleep(0.01)
    dbus("ReleaseName", GLib.Variant("(s)", (NAME,)))
    for _ in range(times):
        # Held until the item asked and was refused (a warning of the tray library's), or a
        # second: the app tells of a watcher that comes and goes only when where its icon is
        # shown changes.
        seen = calls
        dbus("RequestName", GLib.Variant("(su)", (NAME, do_not_queue)))
        until = time.monotonic() + 1
        while calls == seen and time.monotonic() < until:
            if not context.iteration(False):
                time.sleep(0.001)
        dbus("ReleaseName", GLib.Variant("(s)", (NAME,)))
    return 0


if __name__ == "__main__":
    sys.exit(main(float(sys.argv[1]), int(sys.argv[2])))
