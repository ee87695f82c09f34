#pragma once
// What the screen's XEmbed system tray (the X11 tray that the tray library's fallback status icon
// docks in) says, read from the X server. Apart from the tray's file: Xlib's macros (None, Bool)
// meet names of the shell's headers. Main thread only.

#include <optional>

namespace velmora::shell::gtk {

// The default display is an X11 one.
bool on_x11();

// Whether the screen's XEmbed tray gives its colours (_NET_SYSTEM_TRAY_COLORS, which GTK draws a
// symbolic icon in); none when there is no such tray, or no X11 display.
std::optional<bool> xembed_tray_colours();

}  // namespace velmora::shell::gtk
