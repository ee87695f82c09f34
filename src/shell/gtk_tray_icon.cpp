// The tray item's icon as the host reads it: files in a folder of the app's own, named to the
// host through the item's icon theme path. A template image is the app's symbolic icon, given in
// the shade that reads on the desktop's scheme; any other image is its pixels as a PNG.
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "kit/files.hpp"
#include "link/gtk_icons.hpp"
#include "shell/appearance.hpp"
#include "shell/gtk_shell.hpp"

namespace velmora::shell::gtk {

namespace {

// The icons lie as in an icon theme, in a folder named "icons" (where KDE's tray looks for them),
// under the hicolor theme that every icon theme falls back to: GNOME's tray asks for a name with
// fallbacks, and in a theme it finds this name before the shorter installed app icon's.
std::filesystem::path theme_folder(const std::filesystem::path& runtime_dir) {
  return runtime_dir / "icons";
}

std::filesystem::path symbolic_folder(const std::filesystem::path& runtime_dir) {
  return theme_folder(runtime_dir) / "hicolor" / "scalable" / "apps";
}

Result write_symbolic(const std::filesystem::path& runtime_dir, const std::string& bundle_id,
                      const std::string& tray_id) {
  const std::filesystem::path folder = symbolic_folder(runtime_dir);
  if (const int error = kit::make_dirs(folder, 0700); error != 0) {
    return std::unexpected("cannot make the folder " + folder.string() + ": " +
                           std::strerror(error));
  }
  // Both shades and both styles from the start: a change of scheme or of tray is then a change
  // of name, which every host reads afresh.
  for (const Shade shade : {Shade::Dark, Shade::Light}) {
    for (const IconStyle style : {IconStyle::Symbolic, IconStyle::FullColour}) {
      const std::string file = tray_icon_file(shade, style);
      const auto svg = link::tray_icon_file(file);
      if (!svg) return std::unexpected("no built-in icon " + file);
      const auto path = folder / (tray_icon_name(bundle_id, tray_id, shade, style) + ".svg");
      if (const int error = kit::write_atomically(path, *svg, 0644); error != 0) {
        return std::unexpected("cannot write " + path.string() + ": " + std::strerror(error));
      }
    }
  }
  return {};
}

Result write_png(const TrayOptions& options, const std::filesystem::path& dir,
                 const std::string& name) {
  GdkPixbuf* pixbuf = link::pixbuf_from_rgba(options.rgba, options.width, options.height);
  if (pixbuf == nullptr)
    return std::unexpected(std::string("the tray icon does not match its size"));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  if (ec) {
    g_object_unref(pixbuf);
    return std::unexpected("cannot make the folder " + dir.string() + ": " + ec.message());
  }
  // The tray host may read the file at any time: it only ever sees a whole one.
  const std::filesystem::path path = dir / (name + ".png");
  const std::filesystem::path partial = dir / (name + ".png.part");
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, partial.c_str(), "png", &error, nullptr) != FALSE;
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = "cannot write the tray icon: ";
    text += error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(text);
  }
  std::filesystem::rename(partial, path, ec);
  if (ec) return std::unexpected("cannot write the tray icon: " + ec.message());
  return {};
}

}  // namespace

TrayIcon GtkDesktop::tray_icon(const TrayOptions& options) {
  // Without a file the tray still works: the icon the install puts into the icon theme, named by
  // the bundle id, stands in.
  Result written = std::unexpected(std::string("no private folder for it"));
  if (!config_.runtime_dir.empty() && options.template_image) {
    written = write_symbolic(config_.runtime_dir, config_.bundle_id, options.id);
    if (written) {
      if (!appearance_) {
        appearance_ = std::make_unique<AppearanceWatch>(bus_, [this] { appearance_changed(); });
      }
      const Shade shade = tray_shade(appearance_->now());
      return {tray_icon_name(config_.bundle_id, options.id, shade),
              theme_folder(config_.runtime_dir).string(), true};
    }
  } else if (!config_.runtime_dir.empty()) {
    const std::string name = config_.bundle_id + "-tray-" + options.id;
    written = write_png(options, config_.runtime_dir, name);
    if (written) return {name, config_.runtime_dir.string(), false};
  }
  notice("tray icon file not written: " + written.error() + "; the installed icon stands in");
  return {config_.bundle_id, "", false};
}

void GtkDesktop::appearance_changed() {
  if (!appearance_) return;
  for (auto& [id, tray] : trays_) show_icon(*tray);
}

}  // namespace velmora::shell::gtk
