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

Needs Debian's /usr/bin/python3 with python3-gi.
"""
import re
import sys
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
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
