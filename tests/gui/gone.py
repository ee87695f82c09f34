#!/usr/bin/python3
"""Watches a window and a tray item leave the screen, for the GUI tests that time it:

  gone.py WINDOW BUS   prints "ready" once it watches, then "window TIME" when the X window
                       WINDOW (an id as xdotool gives it) is unmapped or destroyed, and "tray TIME"
                       when the bus name BUS has lost its owner (TIME: the wall clock in
                       microseconds, as bash's EPOCHREALTIME without its point); ends once both
                       were seen

The events are the X server's and the bus daemon's own, so what a loaded machine delays is
this program's note of them, not the polling of a test. Needs Debian's /usr/bin/python3 with
python3-gi, and a display.
"""
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, Gio, GLib  # noqa: E402


def now_us():
    return time.time_ns() // 1000


def watch(window_id, bus_name):
    loop = GLib.MainLoop()
    seen = set()

    def note(what):
        if what in seen:
            return
        seen.add(what)
        print(what, now_us(), flush=True)
        if len(seen) == 2:
            loop.quit()

    display = Gdk.Display.get_default()
    window = GdkX11.X11Window.foreign_new_for_display(display, window_id)
    if window is not None:
        window.set_events(window.get_events() | Gdk.EventMask.STRUCTURE_MASK)

        def on_event(event):
            if event.get_window() == window and event.type in (Gdk.EventType.UNMAP,
                                                               Gdk.EventType.DESTROY):
                note("window")

        Gdk.event_handler_set(on_event)

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                         "/org/freedesktop/DBus", bus_name, Gio.DBusSignalFlags.NONE,
                         lambda *args: args[5].unpack()[2] == "" and note("tray"))
    # A round trip to each: the bus daemon has taken the subscription, and the X server the
    # events asked for, before this says it watches.
    owned = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameHasOwner", GLib.Variant("(s)", (bus_name,)), None,
                          Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
    display.sync()
    print("ready", flush=True)
    # Gone or hidden already.
    if window is None or window.get_state() & Gdk.WindowState.WITHDRAWN:
        note("window")
    if not owned:
        note("tray")
    if len(seen) < 2:
        loop.run()
    return 0


def main(argv):
    if len(argv) == 2:
        return watch(int(argv[0]), argv[1])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
