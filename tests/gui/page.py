#!/usr/bin/python3
"""The page in the app's window as assistive technologies read it (AT-SPI), for the GUI tests:

  page.py document PID   prints the object path of the page's document in the windows of the
                         process PID once the page has drawn a screen (a button shows in it);
                         status 1 and nothing printed while it has not
  page.py buttons PID    prints the name of each button the page shows, one a line (none for an
                         empty page); status 1 and nothing printed without a page

Each page load is a document of its own, with a path of its own: a new path that shows a button
is a page that loaded again and answers. Needs Debian's /usr/bin/python3 with gir1.2-atspi-2.0.
"""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def all_of(accessible, role, depth):
    """Every accessible of the role at most depth levels below accessible (or itself), in order."""
    if accessible.get_role() == role:
        return [accessible]
    found = []
    if depth > 0:
        for index in range(accessible.get_child_count()):
            child = accessible.get_child_at_index(index)
            if child is not None:
                found += all_of(child, role, depth - 1)
    return found


def page_of(pid):
    """The document of the page in the windows of the process, or None."""
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(index)
        if application is not None and application.get_process_id() == pid:
            pages = all_of(application, Atspi.Role.DOCUMENT_WEB, 8)
            if pages:
                return pages[0]
    return None


def document(pid):
    page = page_of(pid)
    if page is None or not all_of(page, Atspi.Role.PUSH_BUTTON, 6):
        return 1
    print(page.path)
    return 0


def buttons(pid):
    page = page_of(pid)
    if page is None:
        return 1
    for button in all_of(page, Atspi.Role.PUSH_BUTTON, 6):
        print(button.get_name())
    return 0


def main(argv):
    if len(argv) == 2 and argv[0] in ("document", "buttons"):
        try:
            return (document if argv[0] == "document" else buttons)(int(argv[1]))
        except GLib.Error:
            # A page whose web process has just ended answers nothing: no page (yet).
            return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
