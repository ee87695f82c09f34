#!/bin/sh
# The install lays out a bundle the self-update recognises, a desktop entry whose Exec is that
# bundle's executable, the icon, and a link in bin/. The prefix may hold any printable
# character: the entry must still validate, load in GIO and start exactly that executable.
set -eu
build=$1 id=$2
base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT

# Reads the installed entry as a desktop does. The key file's Exec, its only field code "%%"
# undone and split by the shell rules, must be [exe]. GIO refuses an entry whose program it
# cannot find; its check reads the Exec without undoing "%%", so a path with "%" is left to
# the other checks ("gio" or "no-gio").
check_entry() {
  /usr/bin/python3 - "$@" <<'EOF'
import sys
from gi.repository import GLib, Gio

entry, exe, gio = sys.argv[1], sys.argv[2], sys.argv[3] == "gio"
keys = GLib.KeyFile()
keys.load_from_file(entry, GLib.KeyFileFlags.NONE)
exec_value = keys.get_string("Desktop Entry", "Exec")
pieces = exec_value.split("%%")
if any("%" in piece for piece in pieces):
    sys.exit(f"Exec has a field code: {exec_value}")
parsed, argv = GLib.shell_parse_argv("%".join(pieces))
if argv != [exe]:
    sys.exit(f"Exec {exec_value} starts {argv}, not [{exe!r}]")
if gio:
    try:
        info = Gio.DesktopAppInfo.new_from_filename(entry)
    except TypeError:
        sys.exit(f"GIO refuses the entry with Exec {exec_value}")
    if info.get_commandline() != exec_value:
        sys.exit(f"GIO reads the command line {info.get_commandline()}, not {exec_value}")
EOF
}

# Awkward but printable prefixes: spaces, both quotes, shell expansions and separators, and a
# percent sign, which field codes must not swallow. (CMake's own install turns a backslash in
# the prefix into a folder separator, so no prefix here has one.)
check_prefix() {
  prefix=$1 gio=$2
  cmake --install "$build" --prefix "$prefix" >/dev/null
  exe="$prefix/lib/velmora-device/VelmoraDevice.app/Contents/MacOS/velmora-device"
  entry="$prefix/share/applications/$id.desktop"
  test -x "$exe" || { echo "no executable at $exe"; exit 1; }
  # The window's own program and the update helper lie beside it, so that the bundle swap
  # replaces all three.
  test -x "$(dirname "$exe")/velmora-window" || { echo "no velmora-window beside $exe"; exit 1; }
  test -x "$(dirname "$exe")/velmora-update" || { echo "no velmora-update beside $exe"; exit 1; }
  out=$(desktop-file-validate "$entry" 2>&1) && test -z "$out" ||
    { echo "desktop-file-validate on $entry: $out"; cat "$entry"; exit 1; }
  check_entry "$entry" "$exe" "$gio" || { cat "$entry"; exit 1; }
  grep -qx "Icon=$id" "$entry" || { echo "no Icon=$id"; exit 1; }
  test -f "$prefix/share/icons/hicolor/scalable/apps/$id.svg" || { echo "no icon"; exit 1; }
  test "$(readlink "$prefix/bin/velmora-device")" = "$exe" || { echo "bin link is wrong"; exit 1; }
}

check_prefix "$base/plain" gio
check_prefix "$base/My Apps/\"quoted\" it's/\$HOME \`id\` \${x} \$(id);&|<>*?#~=" gio
check_prefix "$base/100% %f %%U" no-gio

# No entry can carry a line break: such a prefix fails before anything is copied.
if cmake --install "$build" --prefix "$base/new
line" >/dev/null 2>&1; then
  echo "an install into a prefix with a line break succeeded"; exit 1
fi
test ! -e "$base/new
line" || { echo "an install into a prefix with a line break left files"; exit 1; }
echo "install layout ok"
