"""Another application for the GUI tests: a GTK window titled by its argument, with a text entry
the user types into, so that it has the focus and a recent user time when the app is asked to
show its own window. Each change of the entry prints a line: the time of the key that made it
(the window's user time from then on) and the whole text, so that a test knows when its keys
have landed."""

import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402


def typed(entry):
    print(Gtk.get_current_event_time(), entry.get_text(), flush=True)


def main(title):
    window = Gtk.Window(title=title)
    window.set_default_size(300, 200)
    window.move(0, 0)
    entry = Gtk.Entry()
    entry.connect("changed", typed)
    window.add(entry)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "Other")
