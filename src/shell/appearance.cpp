/*
 * Chooses the tray mark's shade from what the desktop reports, then builds the icon theme name and
 * the built-in file name for that shade and style. The portal's scheme is read first, then GTK's
 * dark flag or a dark theme name; the returned shade is the opposite of the desktop's, so the mark
 * stands out on the panel.
 */
#include "shell/appearance.hpp"

#include <cctype>

namespace velmora::shell {
namespace {

// The portal's values; 0 (no preference) or no answer matches neither, so tray_shade falls through
// to GTK.
constexpr std::uint32_t prefer_dark = 1;
constexpr std::uint32_t prefer_light = 2;

// A dark variant names itself so: "Adwaita-dark", "Adwaita:dark" (GTK_THEME's form),
// "Mint-Y-Dark-Aqua". A word is a run of letters and digits.
bool dark_theme(std::string_view name) {
  const auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  const auto is_dark = [](std::string_view word) {
    constexpr std::string_view dark = "dark";
    if (word.size() != dark.size()) return false;
    for (std::size_t i = 0; i < dark.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(word[i])) != dark[i]) return false;
    }
    return true;
  };
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t end = start;
    while (end < name.size() && is_word(name[end])) ++end;
    if (is_dark(name.substr(start, end - start))) return true;
    // Skips the separator at end: "Adwaita:dark" splits into "Adwaita" and "dark", which matches
    // case-insensitively; an empty run between two separators fails the size check.
    start = end + 1;
  }
  return false;
}

}  // namespace

Shade tray_shade(const Appearance& appearance) {
  if (appearance.portal_scheme == prefer_dark) return Shade::Light;
  if (appearance.portal_scheme == prefer_light) return Shade::Dark;
  if (appearance.gtk_prefer_dark || dark_theme(appearance.gtk_theme)) return Shade::Light;
  return Shade::Dark;
}

std::string_view shade_name(Shade shade) { return shade == Shade::Light ? "light" : "dark"; }

std::string tray_icon_name(std::string_view bundle_id, std::string_view tray_id, Shade shade,
                           IconStyle style) {
  std::string name(bundle_id);
  name += "-tray-";
  name += tray_id;
  name += '-';
  name += shade_name(shade);
  // For example, bundle "a.b", tray "main", Light and Symbolic give
  // "a.b-tray-main-light-symbolic".
  if (style == IconStyle::Symbolic) name += "-symbolic";
  return name;
}

std::string tray_icon_file(Shade shade, IconStyle style) {
  std::string name = "tray-";
  name += shade_name(shade);
  if (style == IconStyle::Symbolic) name += "-symbolic";
  return name + ".svg";
}

}  // namespace velmora::shell
