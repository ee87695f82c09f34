// The tray: an Ayatana AppIndicator (a StatusNotifierItem with its menu exported over dbusmenu).
// The item has no click callback, so the opening of its menu is read off the session bus.
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "shell/gtk_shell.hpp"

namespace velmora::shell::gtk {

namespace {

constexpr const char* id_key = "velmora-menu-id";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
// A host often asks twice for one opening (AboutToShow and Event "opened").
constexpr gint64 same_opening_us = 300 * 1000;

enum class MenuSignal : std::uint8_t { None, Opened, Closed };

// Which of the tray host's calls tell that the root menu opens or closes.
MenuSignal menu_signal(GDBusMessage* message) {
  if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    return MenuSignal::None;
  }
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  GVariant* body = g_dbus_message_get_body(message);
  if (interface == nullptr || member == nullptr) return MenuSignal::None;
  const std::string_view iface = interface;
  const std::string_view name = member;
  if (iface == "org.kde.StatusNotifierItem") {
    return name == "SecondaryActivate" ? MenuSignal::Opened : MenuSignal::None;
  }
  if (iface != "com.canonical.dbusmenu" || body == nullptr) return MenuSignal::None;
  if (name == "AboutToShow" && g_variant_is_of_type(body, G_VARIANT_TYPE("(i)"))) {
    gint32 id = -1;
    g_variant_get(body, "(i)", &id);
    return id == 0 ? MenuSignal::Opened : MenuSignal::None;
  }
  if (name == "Event" && g_variant_is_of_type(body, G_VARIANT_TYPE("(isvu)"))) {
    gint32 id = -1;
    const char* event = nullptr;
    g_variant_get(body, "(i&svu)", &id, &event, nullptr, nullptr);
    if (id != 0) return MenuSignal::None;
    const std::string_view what = event;
    if (what == "opened") return MenuSignal::Opened;
    if (what == "closed") return MenuSignal::Closed;
  }
  return MenuSignal::None;
}

struct Opening {
  std::shared_ptr<MenuOpenings> openings;
  MenuSignal signal;
};

gboolean handle_opening(gpointer data) {
  const auto* opening = static_cast<Opening*>(data);
  if (GtkDesktop* owner = opening->openings->owner) {
    if (opening->signal == MenuSignal::Opened) {
      owner->menu_opened();
    } else {
      owner->menu_closed();
    }
  }
  return G_SOURCE_REMOVE;
}

// Runs on a GDBus thread for every message of the session connection: only hand over.
GDBusMessage* bus_filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                         gpointer data) {
  if (incoming == FALSE) return message;
  const MenuSignal signal = menu_signal(message);
  if (signal != MenuSignal::None) {
    auto* opening = new Opening{*static_cast<std::shared_ptr<MenuOpenings>*>(data), signal};
    g_idle_add_full(G_PRIORITY_DEFAULT, handle_opening, opening,
                    [](gpointer p) { delete static_cast<Opening*>(p); });
  }
  return message;
}

void host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer) {}

void host_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<GtkDesktop*>(data)->notice(
      "tray icon not shown: no StatusNotifierWatcher on the session bus (the desktop shows no "
      "tray icons; on GNOME the AppIndicator extension is needed); it appears when a tray host "
      "starts");
}

void menu_activated(GtkMenuItem* item, gpointer data) {
  const auto* tray = static_cast<Tray*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), id_key));
  if (id != nullptr && tray->options.on_menu) {
    const std::string copy = id;  // the hook may replace this menu
    tray->options.on_menu(copy);
  }
}

bool valid_entries(const std::vector<MenuEntry>& entries) {
  for (const MenuEntry& entry : entries) {
    if (g_utf8_validate(entry.label.data(), static_cast<gssize>(entry.label.size()), nullptr) ==
        FALSE) {
      return false;
    }
    if (!valid_entries(entry.children)) return false;
  }
  return true;
}

GtkWidget* build_menu(Tray& tray, const std::vector<MenuEntry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuEntry& entry : entries) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case MenuEntry::Kind::Separator:
        item = gtk_separator_menu_item_new();
        break;
      case MenuEntry::Kind::Check:
        item = gtk_check_menu_item_new_with_label(entry.label.c_str());
        // Before the handler exists: setting the state emits "activate", which must not
        // look like a click.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked ? TRUE : FALSE);
        break;
      case MenuEntry::Kind::Submenu:
        item = gtk_menu_item_new_with_label(entry.label.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(tray, entry.children));
        break;
      case MenuEntry::Kind::Plain:
        item = gtk_menu_item_new_with_label(entry.label.c_str());
        break;
    }
    if (entry.kind != MenuEntry::Kind::Separator) {
      gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
    }
    if (entry.id && entry.kind != MenuEntry::Kind::Separator &&
        entry.kind != MenuEntry::Kind::Submenu) {
      g_object_set_data_full(G_OBJECT(item), id_key, g_strdup(entry.id->c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(menu_activated), &tray);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// The indicator drops its reference to the old menu; ours keeps the old one alive until it
// is destroyed here.
void replace_menu(Tray& tray, GtkWidget* menu) {
  GtkWidget* old = tray.menu;
  tray.menu = GTK_WIDGET(g_object_ref_sink(menu));
  app_indicator_set_menu(tray.indicator, GTK_MENU(menu));
  if (old != nullptr) {
    gtk_widget_destroy(old);
    g_object_unref(old);
  }
}

bool plain_name(std::string_view id) {
  if (id.empty()) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return id != "." && id != "..";
}

Result write_icon(const TrayOptions& options, const std::filesystem::path& dir,
                  const std::string& name) {
  GdkPixbuf* pixbuf = pixbuf_from_rgba(options.rgba, options.width, options.height);
  if (pixbuf == nullptr) return std::unexpected(std::string("the tray icon does not match its size"));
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

void GtkDesktop::watch_tray_host(GDBusConnection* bus) {
  bus_ = bus;
  openings_ = std::make_shared<MenuOpenings>();
  openings_->owner = this;
  bus_filter_ = g_dbus_connection_add_filter(
      bus_, bus_filter, new std::shared_ptr<MenuOpenings>(openings_),
      [](gpointer p) { delete static_cast<std::shared_ptr<MenuOpenings>*>(p); });
  host_watch_ = g_bus_watch_name_on_connection(bus_, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               host_appeared, host_vanished, this, nullptr);
}

void GtkDesktop::notice(const std::string& text) {
  std::fprintf(stderr, "velmora-device: %s\n", text.c_str());
  if (notice_hook_) notice_hook_(text);
}

Result GtkDesktop::create_tray(TrayOptions options) {
  if (!built_) return std::unexpected(std::string("the desktop is not built"));
  if (!plain_name(options.id)) return std::unexpected("unusable tray id: " + options.id);
  if (has_tray(options.id)) return std::unexpected("tray " + options.id + " exists already");
  if (config_.runtime_dir.empty()) {
    return std::unexpected(std::string("no private folder for the tray icon"));
  }
  const std::string icon_name = config_.bundle_id + "-tray-" + options.id;
  if (Result written = write_icon(options, config_.runtime_dir, icon_name); !written) return written;

  if (bus_ == nullptr && trays_.empty()) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      notice(std::string("tray icon not shown: no session bus (") +
             (error != nullptr ? error->message : "unknown error") + ")");
      if (error != nullptr) g_error_free(error);
    } else {
      watch_tray_host(bus);
    }
  }

  auto tray = std::make_unique<Tray>();
  tray->owner = this;
  const std::string indicator_id =
      options.id == "main" ? config_.bundle_id : config_.bundle_id + "." + options.id;
  tray->indicator = app_indicator_new(indicator_id.c_str(), icon_name.c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_theme_path(tray->indicator, config_.runtime_dir.c_str());
  app_indicator_set_icon_full(tray->indicator, icon_name.c_str(), options.tooltip.c_str());
  app_indicator_set_title(tray->indicator, options.tooltip.c_str());
  tray->options = std::move(options);
  tray->options.rgba.clear();
  // An empty menu until the app sets one: the item is then already there to be opened.
  replace_menu(*tray, build_menu(*tray, {}));
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  const std::string id = tray->options.id;
  trays_.emplace(id, std::move(tray));
  return {};
}

bool GtkDesktop::has_tray(std::string_view id) const { return trays_.contains(id); }

Result GtkDesktop::set_tray_menu(std::string_view id, const std::vector<MenuEntry>& entries) {
  const auto found = trays_.find(id);
  if (found == trays_.end()) return std::unexpected("no tray " + std::string(id));
  if (!valid_entries(entries)) return std::unexpected(std::string("a menu text is not UTF-8"));
  Tray& tray = *found->second;
  replace_menu(tray, build_menu(tray, entries));
  return {};
}

void GtkDesktop::menu_opened() {
  const gint64 now = g_get_monotonic_time();
  if (openings_->open && now - openings_->opened_at < same_opening_us) return;
  openings_->open = true;
  openings_->opened_at = now;
  for (auto& [id, tray] : trays_) {
    if (tray->options.on_tray) tray->options.on_tray(TrayEvent::Pressed);
  }
}

void GtkDesktop::menu_closed() { openings_->open = false; }

}  // namespace velmora::shell::gtk
