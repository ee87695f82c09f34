#!/usr/bin/python3
"""The desktop's colour scheme and the tray icon as hosts read it, for the GUI test.

  tray_icon.py portal SCHEME  a stand-in Settings portal (org.freedesktop.portal.Desktop) whose
                              org.freedesktop.appearance color-scheme is SCHEME (0 none, 1 dark,
                              2 light); runs until killed
  tray_icon.py read BUS PATH  prints the item's icon as a host gets it, and how it reads
  tray_icon.py wait BUS PATH SHADE SECONDS [SCHEME]
                              sets the portal's scheme to SCHEME first when given, then waits until
                              the item's icon reads as SHADE ("light": its mark's mean luminance at
                              least 0.6 at every panel size, "dark": at most 0.4), with a NewIcon
                              signal first when SCHEME is given; prints how long it took
  tray_icon.py window ID      prints how the window's icon (_NET_WM_ICON) reads
  tray_icon.py contrast PNG MIN
                              how the icon reads on a tray in its screenshot PNG: the background
                              is the image's commonest colour, the icon every pixel that differs
                              from it; prints the icon's contrast with the background (WCAG's
                              ratio of the two relative luminances, of the icon's pixels at the
                              75th percentile, so that the edges a vector's antialiasing softens
                              do not count), the size of the icon's box and its commonest colour;
                              true when the contrast is at least MIN

An icon is read as the tray hosts read it: found by its name (IconName) in the item's icon theme
path (IconThemePath) by a GTK icon theme, as Xfce's tray looks it up, and with the "-panel" suffix
and generic fallbacks beside an installed app icon of the bundle id, as GNOME's AppIndicator
extension does; it must be a symbolic SVG (hosts that tint recolour it: loaded as symbolic in red
it is red) and draw at each panel size at that size.

Needs Debian's /usr/bin/python3 with python3-gi, and a display.
"""
import os
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GdkPixbuf, Gio, GLib, Gtk  # noqa: E402

PORTAL_NAME = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
SETTINGS = "org.freedesktop.portal.Settings"
CONTROL = "org.velmora.test.Portal"
ITEM = "org.kde.StatusNotifierItem"
PANEL_SIZES = [16, 22, 24, 32, 48, 44, 64, 96]

PORTAL_XML = f"""<node>
<interface name="{SETTINGS}">
  <method name="ReadAll"><arg type="as" direction="in"/><arg type="a{{sa{{sv}}}}" direction="out"/></method>
  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  <property name="version" type="u" access="read"/>
</interface>
<interface name="{CONTROL}">
  <method name="Set"><arg type="u" direction="in"/></method>
</interface>
</node>"""


def portal(scheme):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    state = {"scheme": scheme}

    def value():
        return GLib.Variant("u", state["scheme"])

    def on_call(connection, sender, path, interface, method, params, invocation):
        args = params.unpack()
        if interface == CONTROL and method == "Set":
            state["scheme"] = args[0]
            connection.emit_signal(None, PORTAL_PATH, SETTINGS, "SettingChanged",
                                   GLib.Variant("(ssv)", ("org.freedesktop.appearance",
                                                          "color-scheme", value())))
            invocation.return_value(None)
        elif (method in ("Read", "ReadOne")
              and tuple(args) == ("org.freedesktop.appearance", "color-scheme")):
            # Read wraps the value in one more variant than ReadOne.
            answer = GLib.Variant("v", value()) if method == "Read" else value()
            invocation.return_value(GLib.Variant("(v)", (answer,)))
        elif method == "ReadAll":
            invocation.return_value(GLib.Variant(
                "(a{sa{sv}})", ({"org.freedesktop.appearance": {"color-scheme": value()}},)))
        else:
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound",
                                         "Requested setting not found")

    def on_get(connection, sender, path, interface, name):
        return GLib.Variant("u", 2) if name == "version" else None

    node = Gio.DBusNodeInfo.new_for_xml(PORTAL_XML)
    for interface in node.interfaces:
        bus.register_object(PORTAL_PATH, interface, on_call, on_get, None)
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(bus, PORTAL_NAME, Gio.BusNameOwnerFlags.NONE,
                                   None, lambda *_: loop.quit())
    loop.run()
    return 1


def set_scheme(bus, scheme):
    bus.call_sync(PORTAL_NAME, PORTAL_PATH, CONTROL, "Set", GLib.Variant("(u)", (scheme,)),
                  None, Gio.DBusCallFlags.NONE, 5000, None)


def item_properties(bus, bus_name, item_path):
    reply = bus.call_sync(bus_name, item_path, "org.freedesktop.DBus.Properties", "GetAll",
                          GLib.Variant("(s)", (ITEM,)), GLib.VariantType.new("(a{sv})"),
                          Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def relative_luminance(r, g, b):
    def linear(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b)


def luminance(pixbuf):
    """Mean relative luminance of the pixels at least half opaque, and how many there are."""
    data, stride, n = pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
    total, count = 0.0, 0
    for y in range(pixbuf.get_height()):
        for x in range(pixbuf.get_width()):
            r, g, b, a = data[y * stride + x * n: y * stride + x * n + 4]
            if a >= 128:
                total += relative_luminance(r, g, b)
                count += 1
    return (total / count if count else 0.0), count


def read_icon(bus, bus_name, item_path):
    """(shade or None, one line describing the icon, problems)."""
    props = item_properties(bus, bus_name, item_path)
    name, theme_path = props.get("IconName", ""), props.get("IconThemePath", "")
    pixmaps = len(props.get("IconPixmap", []) or [])
    problems = []
    line = f"IconName={name} IconThemePath={theme_path} IconPixmap={pixmaps} images"
    if not name or not theme_path:
        return None, line, ["no icon name or theme path"]

    # Xfce: its own theme with the item's path first, the name as given.
    xfce = Gtk.IconTheme.new()
    xfce.prepend_search_path(theme_path)
    info = xfce.lookup_icon(name, 22, 0)
    if info is None:
        return None, line, [f"no icon {name} in {theme_path}"]
    filename = info.get_filename()
    line += f" file={filename}"
    if not filename.endswith(".svg"):
        problems.append("not a vector")
    if not info.is_symbolic():
        problems.append("not symbolic")

    # GNOME: "-panel" and generic fallbacks, with an app icon of the bundle id installed.
    with tempfile.TemporaryDirectory() as installed:
        apps = os.path.join(installed, "hicolor", "scalable", "apps")
        os.makedirs(apps)
        bundle = props.get("Id", "")
        with open(os.path.join(apps, bundle + ".svg"), "w", encoding="utf-8") as out:
            out.write('<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16">'
                      '<rect width="16" height="16" fill="#ff00ff"/></svg>')
        gnome = Gtk.IconTheme.new()
        gnome.set_search_path([installed] + gnome.get_search_path())
        gnome.append_search_path(theme_path)
        found = gnome.lookup_icon(name + "-panel", 22, Gtk.IconLookupFlags.GENERIC_FALLBACK)
        if found is None or found.get_filename() != filename:
            problems.append("GNOME's lookup finds "
                            + (found.get_filename() if found else "nothing"))

    # Tinted as a host that tints symbolic icons does: the panel's colour, here red.
    red = Gdk.RGBA()
    red.parse("#ff0000")
    tinted, _ = xfce.lookup_icon(name, 22, 0).load_symbolic(red, None, None, None)
    data, n = tinted.get_pixels(), tinted.get_n_channels()
    opaque = [data[i:i + 4] for i in range(0, len(data) - 3, n) if data[i + 3] >= 128]
    if not opaque or any(p[0] < 200 or p[1] > 60 or p[2] > 60 for p in opaque):
        problems.append("not recoloured when loaded as symbolic")

    values = []
    for size in PANEL_SIZES:
        pixbuf = xfce.lookup_icon(name, size, Gtk.IconLookupFlags.FORCE_SIZE).load_icon()
        if pixbuf.get_width() != size or pixbuf.get_height() != size:
            problems.append(f"drawn {pixbuf.get_width()}x{pixbuf.get_height()} at {size}")
        value, count = luminance(pixbuf)
        if count == 0:
            problems.append(f"nothing drawn at {size}")
        values.append(value)
    line += " luminance " + " ".join(f"{s}:{v:.2f}" for s, v in zip(PANEL_SIZES, values))
    shade = None
    if all(v >= 0.6 for v in values):
        shade = "light"
    elif all(v <= 0.4 for v in values):
        shade = "dark"
    return shade, line, problems


def read(bus_name, item_path):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    shade, line, problems = read_icon(bus, bus_name, item_path)
    print(f"{shade or 'neither'}: {line}")
    for problem in problems:
        print("problem: " + problem)
    return 0 if shade and not problems else 1


def wait(bus_name, item_path, shade, seconds, scheme=None):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    signals = []
    bus.signal_subscribe(bus_name, ITEM, "NewIcon", item_path, None, Gio.DBusSignalFlags.NONE,
                         lambda *_: signals.append(time.monotonic()))
    context = GLib.MainContext.default()
    start = time.monotonic()
    if scheme is not None:
        set_scheme(bus, scheme)
    line, problems = "", []
    while time.monotonic() - start < seconds:
        while context.pending():
            context.iteration(False)
        if scheme is None or signals:
            got, line, problems = read_icon(bus, bus_name, item_path)
            if got == shade and not problems:
                read_at = (time.monotonic() - start) * 1000
                heard = f", NewIcon at {(signals[0] - start) * 1000:.0f} ms" if signals else ""
                print(f"{shade} at {read_at:.0f} ms{heard}: {line}")
                return 0
        context.iteration(False) if context.pending() else time.sleep(0.05)
    print(f"not {shade} within {seconds} s (NewIcon signals: {len(signals)}): {line}")
    for problem in problems:
        print("problem: " + problem)
    return 1


def window(window_id):
    """How the window's icon reads: its sizes, and whether the largest is the app's icon (its
    dark rounded square with the light dial), not the tray's black mark."""
    # As numbers: xprop's own format for this property draws the icons in text.
    out = subprocess.run(["xprop", "-id", window_id, "-notype", "-f", "_NET_WM_ICON", "32c",
                          "=$0+\n", "_NET_WM_ICON"],
                         capture_output=True, text=True, check=False).stdout
    if "=" not in out:
        print("no _NET_WM_ICON")
        return 1
    values = [int(v) for v in out.split("=", 1)[1].split(",") if v.strip()]
    icons, i = [], 0
    while i + 2 <= len(values):
        w, h = values[i], values[i + 1]
        icons.append((w, h, values[i + 2:i + 2 + w * h]))
        i += 2 + w * h
    w, h, argb = max(icons, key=lambda icon: icon[0])
    opaque = [p for p in argb if (p >> 24) & 0xFF >= 128]

    def brightness(p):
        return (((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 765

    light = sum(1 for p in opaque if brightness(p) > 0.8)
    dark = sum(1 for p in opaque if 0.05 < brightness(p) < 0.25)
    sizes = " ".join(f"{iw}x{ih}" for iw, ih, _ in icons)
    print(f"sizes {sizes}; largest {w}x{h}: {len(opaque)} opaque, {light} light, {dark} dark grey")
    # The app icon: mostly its dark square, with a light dial on it.
    return 0 if len(opaque) > w * h // 2 and light > w * h // 20 and dark > w * h // 4 else 1


def contrast(png, minimum):
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(png)
    data, stride, n = pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
    width, height = pixbuf.get_width(), pixbuf.get_height()
    pixels = {}
    for y in range(height):
        for x in range(width):
            pixels[(x, y)] = tuple(data[y * stride + x * n: y * stride + x * n + 3])
    counts = {}
    for colour in pixels.values():
        counts[colour] = counts.get(colour, 0) + 1
    background = max(counts, key=counts.get)
    under = relative_luminance(*background)
    ratios, xs, ys, inks = [], [], [], {}
    for (x, y), colour in pixels.items():
        over = relative_luminance(*colour)
        ratio = (max(over, under) + 0.05) / (min(over, under) + 0.05)
        if ratio > 1.05:
            ratios.append(ratio)
            xs.append(x)
            ys.append(y)
            inks[colour] = inks.get(colour, 0) + 1
    if not ratios:
        print(f"no icon on the {width}x{height} tray: every pixel is #{bytes(background).hex()}")
        return 1
    ratios.sort()
    measured = ratios[min(len(ratios) - 1, (len(ratios) * 3) // 4)]
    box = f"{max(xs) - min(xs) + 1}x{max(ys) - min(ys) + 1}"
    ink = max(inks, key=inks.get)
    print(f"contrast {measured:.2f}:1 on #{bytes(background).hex()} ({len(ratios)} icon pixels in a "
          f"{box} box on a {width}x{height} tray, mostly #{bytes(ink).hex()})")
    return 0 if measured >= minimum else 1


def main(argv):
    if len(argv) == 2 and argv[0] == "portal":
        return portal(int(argv[1]))
    if len(argv) == 3 and argv[0] == "read":
        return read(argv[1], argv[2])
    if len(argv) in (5, 6) and argv[0] == "wait":
        return wait(argv[1], argv[2], argv[3], float(argv[4]),
                    int(argv[5]) if len(argv) == 6 else None)
    if len(argv) == 2 and argv[0] == "window":
        return window(argv[1])
    if len(argv) == 3 and argv[0] == "contrast":
        return contrast(argv[1], float(argv[2]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
