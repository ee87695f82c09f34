#!/bin/sh
# The install lays out a bundle the self-update recognises, a desktop entry whose Exec is that
# bundle's executable, the icon, and a link in bin/.
set -eu
build=$1 id=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
exe="$prefix/lib/velmora-device/VelmoraDevice.app/Contents/MacOS/velmora-device"
entry="$prefix/share/applications/$id.desktop"
test -x "$exe" || { echo "no executable at $exe"; exit 1; }
grep -qx "Exec=$exe" "$entry" || { echo "Exec is not $exe:"; cat "$entry"; exit 1; }
grep -qx "Icon=$id" "$entry" || { echo "no Icon=$id"; exit 1; }
test -f "$prefix/share/icons/hicolor/scalable/apps/$id.svg" || { echo "no icon"; exit 1; }
test "$(readlink "$prefix/bin/velmora-device")" = "$exe" || { echo "bin link is wrong"; exit 1; }
echo "install layout ok"
