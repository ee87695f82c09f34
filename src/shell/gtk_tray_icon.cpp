// The tray item's icon as the host reads it: files in a folder of the app's own, named to the
// host through the item's icon theme path. A template image is the app's symbolic icon, given in
// the shade that reads on the desktop's scheme; any other image is its pixels as a PNG.
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "kit/fd.hpp"
#include "kit/files.hpp"
#include "link/gtk_icons.hpp"
#include "shell/appearance.hpp"
#include "shell/gtk_shell.hpp"

namespace velmora::shell::gtk {

namespace {

// The icons lie as in an icon theme, in a folder named "icons" (where KDE's tray looks for them),
// under the hicolor theme that every icon theme falls back to: GNOME's tray asks for a name with
// fallbacks, and in a theme it finds this name before the shorter installed app icon's.
constexpr const char* theme_folder = "icons";

// Where the symbolic icons lie, below the runtime folder.
std::filesystem::path symbolic_folder() {
  return std::filesystem::path(theme_folder) / "hicolor" / "scalable" / "apps";
}

// One file of the tray's icons: its name in its folder and its bytes.
struct IconFile {
  std::string name;
  std::string content;
};

// Writes the files into the folder `sub` of the runtime folder (each part of it made as needed,
// each checked to be the user's own and no link), each only when it is missing or differs,
// through the folder's descriptor and never by a path. Without a data sync, since they are made
// again at each start; the host only ever reads a whole file (kit::refresh_file_at).
Result write_icon_files(const Config& config, const std::filesystem::path& sub,
                        const std::vector<IconFile>& files) {
  kit::Fd folder;
  int at = config.runtime_fd;
  std::filesystem::path shown = config.runtime_dir;
  for (const auto& part : sub) {
    shown /= part;
    auto opened = kit::own_folder(at, part, true);
    if (!opened) {
      return std::unexpected("cannot use the folder " + shown.string() + ": " + opened.error());
    }
    folder = std::move(*opened);
    at = folder.get();
  }
  for (const auto& file : files) {
    if (const int error = kit::refresh_file_at(at, file.name, file.content, 0644); error != 0) {
      return std::unexpected("cannot write " + (shown / file.name).string() + ": " +
                             std::strerror(error));
    }
  }
  return {};
}

// Both shades and both styles from the start: a change of scheme or of tray is then a change of
// name, which every host reads afresh.
std::expected<std::vector<IconFile>, std::string> symbolic_files(const std::string& bundle_id,
                                                                 const std::string& tray_id) {
  std::vector<IconFile> files;
  for (const Shade shade : {Shade::Dark, Shade::Light}) {
    for (const IconStyle style : {IconStyle::Symbolic, IconStyle::FullColour}) {
      const std::string file = tray_icon_file(shade, style);
      auto svg = link::tray_icon_file(file);
      if (!svg) return std::unexpected("no built-in icon " + file);
      files.push_back({tray_icon_name(bundle_id, tray_id, shade, style) + ".svg", std::move(*svg)});
    }
  }
  return files;
}

std::expected<std::string, std::string> png_of(const TrayOptions& options) {
  GdkPixbuf* pixbuf = link::pixbuf_from_rgba(options.rgba, options.width, options.height);
  if (pixbuf == nullptr)
    return std::unexpected(std::string("the tray icon does not match its size"));
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool saved =
      gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr) != FALSE;
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = "cannot make the tray icon: ";
    text += error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(text);
  }
  std::string png(buffer, size);
  g_free(buffer);
  return png;
}

}  // namespace

TrayIcon GtkDesktop::tray_icon(const TrayOptions& options) {
  // Without a file the tray still works: the icon the install puts into the icon theme, named by
  // the bundle id, stands in.
  Result written = std::unexpected(std::string("no private folder for it"));
  if (config_.runtime_fd >= 0 && options.template_image) {
    auto files = symbolic_files(config_.bundle_id, options.id);
    written = files ? write_icon_files(config_, symbolic_folder(), *files)
                    : Result(std::unexpected(files.error()));
    if (written) {
      if (!appearance_) {
        appearance_ = std::make_unique<AppearanceWatch>(bus_, [this] { appearance_changed(); });
      }
      const Shade shade = tray_shade(appearance_->now());
      return {tray_icon_name(config_.bundle_id, options.id, shade),
              (config_.runtime_dir / theme_folder).string(), true};
    }
  } else if (config_.runtime_fd >= 0) {
    const std::string name = config_.bundle_id + "-tray-" + options.id;
    auto png = png_of(options);
    written = png ? write_icon_files(config_, {}, {{name + ".png", std::move(*png)}})
                  : Result(std::unexpected(png.error()));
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
