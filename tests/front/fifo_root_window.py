"""A hostile window for the X11 workspace's test, run as `unshare -Ur python3 fifo_root_window.py
ROOT`: in a user namespace of its own (no privilege needed), it maps a window whose WM_CLASS
names no application, then makes ROOT its root folder, so that /proc/PID/root/.flatpak-info is
whatever ROOT holds (the test puts a FIFO there, which nobody writes). It prints the window's id
in decimal once all that is done, then waits to be killed; its X connection keeps the window.
"""

import os
import signal
import sys
import warnings

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GdkX11, Gtk  # noqa: E402,F401


def main(root):
    window = Gtk.Window(title="hostile")
    warnings.simplefilter("ignore", DeprecationWarning)
    window.set_wmclass("hostile-window", "HostileWindow")
    window.show_all()
    while Gtk.events_pending():
        Gtk.main_iteration()
    xid = window.get_window().get_xid()
    Gdk.Display.get_default().sync()
    os.chroot(root)
    os.chdir("/")
    print(xid, flush=True)
    signal.pause()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
