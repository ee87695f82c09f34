/*
 * Registers the built-in icon resource bundle once, then either puts its icon directory on GTK's
 * default theme search path or reads one tray SVG from it as text; both public calls register
 * first, so either may come first.
 */
#include "link/gtk_icons.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

// Made by glib-compile-resources from config/icons (cmake/parts/app.cmake).
extern "C" void velmora_icons_register_resource(void);

namespace velmora::link {
namespace {

constexpr const char* icons_path = "/velmora/icons";
constexpr const char* tray_path = "/velmora/tray/";

void register_icons() {
  static const bool registered = [] {
    velmora_icons_register_resource();
    return true;
  }();
  (void)registered;
}

}  // namespace

void add_icons_to_theme() {
  static const bool added = [] {
    register_icons();
    gtk_icon_theme_add_resource_path(gtk_icon_theme_get_default(), icons_path);
    return true;
  }();
  (void)added;
}

std::optional<std::string> tray_icon_file(std::string_view name) {
  // A name holding '/' could reach outside tray_path, so it is refused, as is an empty one.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  register_icons();
  const std::string path = tray_path + std::string(name);
  GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // Copied before the unref lets go of the resource's bytes.
  std::string text(data, size);
  g_bytes_unref(bytes);
  return text;
}

}  // namespace velmora::link
