"""A window of a named application for the GUI tests, titled by its first argument:
  app_window.py TITLE --app-id ID           a GTK application with that id (_GTK_APPLICATION_ID)
  app_window.py TITLE --wm-class INSTANCE CLASS   a plain window with that WM_CLASS
"""

import sys
import warnings

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gio, Gtk  # noqa: E402


def plain(title, instance, wm_class):
    window = Gtk.Window(title=title)
    # Deprecated, but the one way to give a window of this process another class.
    warnings.simplefilter("ignore", DeprecationWarning)
    window.set_wmclass(instance, wm_class)
    window.set_default_size(200, 150)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


def application(title, app_id):
    app = Gtk.Application(application_id=app_id, flags=Gio.ApplicationFlags.NON_UNIQUE)

    def activate(app):
        window = Gtk.ApplicationWindow(application=app, title=title)
        window.set_default_size(200, 150)
        window.show_all()

    app.connect("activate", activate)
    app.run([sys.argv[0]])


def main(args):
    if len(args) == 3 and args[1] == "--app-id":
        application(args[0], args[2])
    elif len(args) == 4 and args[1] == "--wm-class":
        plain(args[0], args[2], args[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
