#pragma once
// The app's icons, built into both programs (config/icons), so that a run from the build tree shows
// them as an installed one does: the app's icon, found in the icon theme by the app's id, and the
// tray's icon in its two shades, symbolic and full-colour, which the app writes where the tray
// host reads it.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::link {

// Adds the built-in icons to the default icon theme, once: the app's icon is then found by its
// name, the bundle id, as the installed one is (an installed or themed one of that name comes
// first). Main thread, once GTK is up.
void add_icons_to_theme();

// A built-in file of the tray's icon ("tray-dark-symbolic.svg", "tray-light-symbolic.svg", and the
// full-colour "tray-dark.svg", "tray-light.svg"); none when there is no such file.
std::optional<std::string> tray_icon_file(std::string_view name);

}  // namespace velmora::link
