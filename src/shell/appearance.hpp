#pragma once
// The desktop's colours as the tray icon follows them. A tray template image is the app's mark in
// one colour that the system tints for the panel. The tray hands the host a symbolic icon, which
// hosts that tint symbolic icons draw in the panel's own colour; for the hosts that draw it as it
// is, its colour is chosen here from what the desktop says: light on a dark desktop, dark on a
// light one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::shell {

// What the desktop says of its colours, each source as read.
struct Appearance {
  // The Settings portal's "color-scheme" of "org.freedesktop.appearance" (0 no preference,
  // 1 prefer dark, 2 prefer light); none without a portal or an answer.
  std::optional<std::uint32_t> portal_scheme{};
  // GTK's settings: gtk-application-prefer-dark-theme and the theme's name.
  bool gtk_prefer_dark = false;
  std::string gtk_theme{};
  bool operator==(const Appearance&) const = default;
};

// The colour the icon's mark is drawn in.
enum class Shade : std::uint8_t { Dark, Light };

// The portal's preference first, then GTK's; dark (the template's own black) when none says
// anything.
Shade tray_shade(const Appearance& appearance);

// "dark" or "light".
std::string_view shade_name(Shade shade);

// How the icon reaches the screen. A StatusNotifierItem host, and an XEmbed tray that gives its
// own colours (_NET_SYSTEM_TRAY_COLORS, which GTK then draws a symbolic icon in), get the symbolic
// icon, which they tint. An XEmbed tray that gives none would have GTK draw the symbolic icon
// black, whatever the desktop: it gets the full-colour file of the shade, drawn as it is.
enum class IconStyle : std::uint8_t { Symbolic, FullColour };

// The name of the tray's icon of that shade and style in the app's icon theme folder:
// "<bundle id>-tray-<tray id>-<shade>-symbolic", without "-symbolic" for the full-colour one.
std::string tray_icon_name(std::string_view bundle_id, std::string_view tray_id, Shade shade,
                           IconStyle style = IconStyle::Symbolic);

// The built-in file of that shade and style (link/gtk_icons.hpp): "tray-<shade>-symbolic.svg",
// "tray-<shade>.svg".
std::string tray_icon_file(Shade shade, IconStyle style);

}  // namespace velmora::shell
