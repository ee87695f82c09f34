"""Another application for the GUI tests: a GTK window titled by its argument, with a text entry
the user types into, so that it has the focus and a recent user time when the app is asked to
show its own window."""

import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402


def main(title):
    window = Gtk.Window(title=title)
    window.set_default_size(300, 200)
    window.move(0, 0)
    entry = Gtk.Entry()
    window.add(entry)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "Other")
