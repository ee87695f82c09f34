// The tray: an Ayatana AppIndicator (a StatusNotifierItem with its menu exported over dbusmenu).
// The item has no click callback, so the opening of its menu is read off the session bus.
#include <libayatana-appindicator/app-indicator-enum-types.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "log/error_output.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/gtk_xembed.hpp"
#include "shell/menu_text.hpp"

namespace velmora::shell::gtk {

namespace {

constexpr const char* id_key = "velmora-menu-id";
constexpr const char* key_key = "velmora-menu-key";
constexpr const char* tray_key = "velmora-tray";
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

// The time a tray host gave with a click on an item (Event or EventGroup): 0 when none.
guint32 click_time(GDBusMessage* message) {
  if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return 0;
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  GVariant* body = g_dbus_message_get_body(message);
  if (interface == nullptr || member == nullptr || body == nullptr ||
      std::string_view(interface) != "com.canonical.dbusmenu") {
    return 0;
  }
  const auto of_event = [](GVariant* event) -> guint32 {
    gint32 id = 0;
    const char* name = nullptr;
    guint32 time = 0;
    g_variant_get(event, "(i&svu)", &id, &name, nullptr, &time);
    return id != 0 && std::string_view(name) == "clicked" ? time : 0;
  };
  const std::string_view name = member;
  if (name == "Event" && g_variant_is_of_type(body, G_VARIANT_TYPE("(isvu)"))) {
    return of_event(body);
  }
  guint32 time = 0;
  if (name == "EventGroup" && g_variant_is_of_type(body, G_VARIANT_TYPE("(a(isvu))"))) {
    GVariant* events = g_variant_get_child_value(body, 0);
    const gsize count = g_variant_n_children(events);
    for (gsize i = 0; i < count; ++i) {
      GVariant* event = g_variant_get_child_value(events, i);
      if (const guint32 given = of_event(event); given != 0) time = given;
      g_variant_unref(event);
    }
    g_variant_unref(events);
  }
  return time;
}

// Runs on a GDBus thread for every message of the session connection: only hand over.
GDBusMessage* bus_filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                         gpointer data) {
  if (incoming == FALSE) return message;
  const auto& openings = *static_cast<std::shared_ptr<MenuOpenings>*>(data);
  // Before the call reaches the menu on the main thread, where it activates the item.
  if (const guint32 time = click_time(message); time != 0) openings->click_time = time;
  const MenuSignal signal = menu_signal(message);
  if (signal != MenuSignal::None) {
    auto* opening = new Opening{openings, signal};
    g_idle_add_full(G_PRIORITY_DEFAULT, handle_opening, opening,
                    [](gpointer p) { delete static_cast<Opening*>(p); });
  }
  return message;
}

void bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  static_cast<GtkDesktop*>(data)->end_requested();
}

// The tray library's item, whose fallback to an XEmbed status icon (when no StatusNotifierWatcher
// takes the item) and way back are the tray's own. The library's names the status icon after GTK
// made and mapped it, which GTK can only do by unmaking and remaking its window while a frame is
// pending: a GDK critical at every start in that mode. The program name, which is the item's id,
// names it already. On Wayland it does not fall back: there is no XEmbed tray, and a status icon
// there has nowhere to draw and says so in GTK criticals.
Tray* tray_of(AppIndicator* indicator) {
  return static_cast<Tray*>(g_object_get_data(G_OBJECT(indicator), tray_key));
}

// A click on the status icon (either button) opens the menu, as a tray host does.
void status_icon_clicked(Tray& tray) {
  tray.owner->menu_opened();
  gtk_menu_popup_at_pointer(GTK_MENU(tray.menu), nullptr);
}
void status_icon_activated(GtkStatusIcon*, gpointer data) {
  status_icon_clicked(*static_cast<Tray*>(data));
}
void status_icon_menu(GtkStatusIcon*, guint, guint, gpointer data) {
  status_icon_clicked(*static_cast<Tray*>(data));
}
void embedded_changed(GObject*, GParamSpec*, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  tray->owner->embedding_changed(*tray);
}

GtkStatusIcon* fall_back(AppIndicator* indicator) {
  Tray* tray = tray_of(indicator);
  if (tray == nullptr) return nullptr;
  if (!on_x11()) {
    tray->owner->fell_back(*tray, nullptr);
    return nullptr;
  }
  // Named first: the status icon is drawn from the item's icon as it is made.
  tray->owner->falling_back(*tray);
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (const char* path = app_indicator_get_icon_theme_path(indicator); path != nullptr) {
    gchar** paths = nullptr;
    gtk_icon_theme_get_search_path(theme, &paths, nullptr);
    if (paths == nullptr || !g_strv_contains(paths, path)) {
      gtk_icon_theme_append_search_path(theme, path);
    }
    g_strfreev(paths);
  }
  auto* status_icon = static_cast<GtkStatusIcon*>(
      g_object_new(GTK_TYPE_STATUS_ICON, "icon-name", tray->icon_name.c_str(), "title",
                   tray->options.tooltip.c_str(), nullptr));
  g_signal_connect(status_icon, "activate", G_CALLBACK(status_icon_activated), tray);
  g_signal_connect(status_icon, "popup-menu", G_CALLBACK(status_icon_menu), tray);
  g_signal_connect(status_icon, "notify::embedded", G_CALLBACK(embedded_changed), tray);
  tray->owner->fell_back(*tray, status_icon);
  return status_icon;
}

void come_back(AppIndicator* indicator, GtkStatusIcon* status_icon) {
  for (const auto callback : {G_CALLBACK(status_icon_activated), G_CALLBACK(status_icon_menu),
                              G_CALLBACK(embedded_changed)}) {
    g_signal_handlers_disconnect_matched(status_icon, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(callback), nullptr);
  }
  g_object_set(status_icon, "visible", FALSE, nullptr);
  g_object_unref(status_icon);
  if (Tray* tray = tray_of(indicator)) tray->owner->came_back(*tray);
}

void indicator_class_init(gpointer klass, gpointer) {
  auto* indicator = static_cast<AppIndicatorClass*>(klass);
  indicator->fallback = fall_back;
  indicator->unfallback = come_back;
}

GType indicator_type() {
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "VelmoraTrayIndicator", sizeof(AppIndicatorClass), indicator_class_init,
      sizeof(AppIndicator), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

AppIndicator* new_indicator(const std::string& id, const std::string& icon_name) {
  auto* categories =
      static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
  const GEnumValue* category =
      g_enum_get_value(categories, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  auto* indicator = static_cast<AppIndicator*>(
      g_object_new(indicator_type(), "id", id.c_str(), "category", category->value_nick,
                   "icon-name", icon_name.c_str(), nullptr));
  g_type_class_unref(categories);
  return indicator;
}

void connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  // A lost watcher is followed by the fallback, which tells where the icon is then.
  if (connected != FALSE) {
    auto* tray = static_cast<Tray*>(data);
    tray->owner->tray_hosted(*tray);
  }
}

bool embedded(GtkStatusIcon* status_icon) {
  gboolean is = FALSE;
  g_object_get(status_icon, "embedded", &is, nullptr);
  return is != FALSE;
}

// Says where the icon is shown, once for each change: in the log, and on standard error too
// while it is not shown, where someone starting the app by hand looks for why.
void tell(Tray& tray, std::string text, bool shown) {
  if (auto placed = std::exchange(tray.options.on_placed, nullptr)) placed();
  if (text == tray.told) return;
  tray.told = std::move(text);
  tray.owner->notice(tray.told, !shown);
}

constexpr const char* gnome_hint =
    "the desktop shows no tray icons; on GNOME the AppIndicator extension is needed";

void menu_activated(GtkMenuItem* item, gpointer data) {
  const auto* tray = static_cast<Tray*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), id_key));
  if (id != nullptr && tray->options.on_menu) {
    tray->owner->menu_clicked();
    const std::string copy = id;  // the hook may replace this menu
    tray->options.on_menu(copy);
  }
}

// What makes an entry the same item from one menu to the next, so that it keeps its widget and
// with it the id the tray host knows it by: a click that races a redraw still reaches it. Check
// items are known by their label, since their command flips with their state (Sound on, off);
// other clickable items by their command; labels by their place among labels.
std::string entry_key(const MenuEntry& entry) {
  switch (entry.kind) {
    case MenuEntry::Kind::Separator:
      return "-";
    case MenuEntry::Kind::Submenu:
      return "s:" + entry.label;
    case MenuEntry::Kind::Check:
      return "c:" + entry.label;
    case MenuEntry::Kind::Plain:
      return entry.id ? "i:" + *entry.id : std::string("l");
  }
  return {};
}

std::string widget_key(GtkWidget* item) {
  const auto* key = static_cast<const char*>(g_object_get_data(G_OBJECT(item), key_key));
  return key != nullptr ? key : "";
}

GtkWidget* new_menu(Tray& tray, const std::vector<MenuEntry>& entries);

void set_id(GtkWidget* item, const std::optional<std::string>& id) {
  const auto* old = static_cast<const char*>(g_object_get_data(G_OBJECT(item), id_key));
  if (id && (old == nullptr || *id != old)) {
    g_object_set_data_full(G_OBJECT(item), id_key, g_strdup(id->c_str()), g_free);
  } else if (!id && old != nullptr) {
    g_object_set_data(G_OBJECT(item), id_key, nullptr);
  }
}

// Brings an item made for an entry of the same key up to date, touching only what changed: the
// tray host then hears of a property change, not of a new item.
void update_item(Tray& tray, GtkWidget* item, const MenuEntry& entry);

// The menu protocol reads "_" as the mark of an access key and "__" as one underscore. The
// exporter escapes the label of a new item whose GtkLabel does not use underlines, but sends a
// changed label as GTK holds it. So every item holds its text with each "_" doubled and uses
// underlines: new or changed, the host gets the same text escaped once, GTK draws it as written,
// and no item has an access key.
std::string item_label(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '_') escaped += '_';
    escaped += c;
  }
  return escaped;
}

GtkWidget* make_item(Tray& tray, const MenuEntry& entry) {
  GtkWidget* item = nullptr;
  switch (entry.kind) {
    case MenuEntry::Kind::Separator:
      item = gtk_separator_menu_item_new();
      break;
    case MenuEntry::Kind::Check:
      item = gtk_check_menu_item_new_with_mnemonic(item_label(entry.label).c_str());
      // Before the handler exists: setting the state emits "activate", which must not look like
      // a click.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked ? TRUE : FALSE);
      break;
    case MenuEntry::Kind::Submenu:
      item = gtk_menu_item_new_with_mnemonic(item_label(entry.label).c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), new_menu(tray, entry.children));
      break;
    case MenuEntry::Kind::Plain:
      item = gtk_menu_item_new_with_mnemonic(item_label(entry.label).c_str());
      break;
  }
  g_object_set_data_full(G_OBJECT(item), key_key, g_strdup(entry_key(entry).c_str()), g_free);
  if (entry.kind != MenuEntry::Kind::Separator) {
    gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
  }
  if (entry.kind == MenuEntry::Kind::Plain || entry.kind == MenuEntry::Kind::Check) {
    set_id(item, entry.id);
    // Every clickable kind gets the handler; one without an id ignores its clicks.
    g_signal_connect(item, "activate", G_CALLBACK(menu_activated), &tray);
  }
  gtk_widget_show(item);
  return item;
}

// Makes the menu's items those of entries, in order, keeping every item whose key stays (matched
// as the longest common subsequence of keys, so nothing moves; dbusmenu exports inserts and
// removals but not reorders).
void reconcile(Tray& tray, GtkWidget* menu, const std::vector<MenuEntry>& entries) {
  std::vector<GtkWidget*> old;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* node = children; node != nullptr; node = node->next) {
    old.push_back(GTK_WIDGET(node->data));
  }
  g_list_free(children);
  std::vector<std::string> old_keys;
  for (GtkWidget* item : old) old_keys.push_back(widget_key(item));
  std::vector<std::string> new_keys;
  for (const MenuEntry& entry : entries) new_keys.push_back(entry_key(entry));

  // Longest common subsequence, by table: menus hold a dozen entries.
  const std::size_t n = old_keys.size();
  const std::size_t m = new_keys.size();
  std::vector<std::vector<std::uint16_t>> common(n + 1, std::vector<std::uint16_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      common[i][j] = old_keys[i] == new_keys[j]
                         ? static_cast<std::uint16_t>(common[i + 1][j + 1] + 1)
                         : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::vector<GtkWidget*> kept(m, nullptr);
  std::vector<bool> stays(n, false);
  for (std::size_t i = 0, j = 0; i < n && j < m;) {
    if (old_keys[i] == new_keys[j]) {
      kept[j] = old[i];
      stays[i] = true;
      ++i;
      ++j;
    } else if (common[i + 1][j] >= common[i][j + 1]) {
      ++i;
    } else {
      ++j;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!stays[i]) gtk_widget_destroy(old[i]);
  }
  for (std::size_t j = 0; j < m; ++j) {
    if (kept[j] != nullptr) {
      update_item(tray, kept[j], entries[j]);
    } else {
      gtk_menu_shell_insert(GTK_MENU_SHELL(menu), make_item(tray, entries[j]),
                            static_cast<gint>(j));
    }
  }
}

void update_item(Tray& tray, GtkWidget* item, const MenuEntry& entry) {
  if (entry.kind == MenuEntry::Kind::Separator) return;
  // Compared as the item holds it, escaped: an unchanged text is neither sent again nor escaped
  // twice.
  const std::string label = item_label(entry.label);
  const char* held = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  if (held == nullptr || label != held) gtk_menu_item_set_label(GTK_MENU_ITEM(item), label.c_str());
  if ((gtk_widget_get_sensitive(item) != FALSE) != entry.enabled) {
    gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
  }
  if (entry.kind == MenuEntry::Kind::Check) {
    auto* check = GTK_CHECK_MENU_ITEM(item);
    if ((gtk_check_menu_item_get_active(check) != FALSE) != entry.checked) {
      // Setting the state emits "activate": not a click.
      g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(menu_activated), &tray);
      gtk_check_menu_item_set_active(check, entry.checked ? TRUE : FALSE);
      g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(menu_activated), &tray);
    }
  }
  if (entry.kind == MenuEntry::Kind::Submenu) {
    reconcile(tray, gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)), entry.children);
  } else {
    set_id(item, entry.id);
  }
}

GtkWidget* new_menu(Tray& tray, const std::vector<MenuEntry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  reconcile(tray, menu, entries);
  return menu;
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

}  // namespace

void GtkDesktop::watch_tray_host(GDBusConnection* bus) {
  bus_ = bus;
  // The session ending takes the bus with it: the app ends as its Quit does, ending its CLI
  // children, rather than by GLib's own SIGTERM to itself.
  g_dbus_connection_set_exit_on_close(bus_, FALSE);
  g_signal_connect(bus_, "closed", G_CALLBACK(bus_closed), this);
  openings_ = std::make_shared<MenuOpenings>();
  openings_->owner = this;
  bus_filter_ = g_dbus_connection_add_filter(
      bus_, bus_filter, new std::shared_ptr<MenuOpenings>(openings_),
      [](gpointer p) { delete static_cast<std::shared_ptr<MenuOpenings>*>(p); });
}

void GtkDesktop::release_trays() {
  for (auto& [id, tray] : trays_) {
    if (tray->indicator == nullptr) continue;
    g_signal_handlers_disconnect_by_data(tray->indicator, tray.get());
    g_object_set_data(G_OBJECT(tray->indicator), tray_key, nullptr);
    // Hosts hide a passive item at once.
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(tray->indicator);
    tray->indicator = nullptr;
    tray->status_icon = nullptr;
    tray->xembed = false;
  }
}

void GtkDesktop::withdraw_trays() {
  // The items go while the connection is open: they leave the bus and drop their XEmbed icon,
  // and none is left to see its watcher go with the connection, fall back to a status icon and
  // speak on the closed connection.
  release_trays();
  if (bus_ == nullptr) return;
  // The connection's end is the app's own doing now: neither the app's end nor a missing host.
  g_signal_handlers_disconnect_by_func(bus_, reinterpret_cast<gpointer>(bus_closed), this);
  // What is queued (the answer to the click on Quit, the passive status) goes out first; every
  // watcher drops the items when their connection goes.
  g_dbus_connection_flush(
      bus_, nullptr,
      [](GObject* bus, GAsyncResult* result, gpointer) {
        g_dbus_connection_flush_finish(G_DBUS_CONNECTION(bus), result, nullptr);
        g_dbus_connection_close(G_DBUS_CONNECTION(bus), nullptr, nullptr, nullptr);
      },
      nullptr);
}

void GtkDesktop::show_icon(Tray& tray) {
  if (!tray.follows_scheme || tray.indicator == nullptr || !appearance_) return;
  // In an XEmbed tray GTK draws a symbolic icon in the tray's colours, or black when it gives
  // none: then the full-colour icon of the shade.
  const bool as_is = tray.xembed && !xembed_tray_colours().value_or(false);
  std::string name =
      tray_icon_name(config_.bundle_id, tray.options.id, tray_shade(appearance_->now()),
                     as_is ? IconStyle::FullColour : IconStyle::Symbolic);
  if (name == tray.icon_name) return;
  tray.icon_name = std::move(name);
  // A new name: the host hears of it (NewIcon) and reads that file; the status icon draws it.
  app_indicator_set_icon_full(tray.indicator, tray.icon_name.c_str(), tray.options.tooltip.c_str());
  if (tray.status_icon != nullptr) {
    g_object_set(tray.status_icon, "icon-name", tray.icon_name.c_str(), nullptr);
  }
}

void GtkDesktop::falling_back(Tray& tray) {
  tray.xembed = true;
  show_icon(tray);
}

void GtkDesktop::fell_back(Tray& tray, GtkStatusIcon* status_icon) {
  tray.status_icon = status_icon;
  if (status_icon == nullptr) {
    tray.xembed = false;
    show_icon(tray);
    tell(tray,
         std::string("tray icon not shown yet: no StatusNotifierWatcher on the session bus, "
                     "and a Wayland session has no XEmbed tray (") +
             gnome_hint + "); it appears when a tray host starts",
         false);
    return;
  }
  // With a tray on the screen the status icon is embedded in a moment, and the log says so then.
  if (embedded(status_icon) || !xembed_tray_colours().has_value()) embedding_changed(tray);
}

void GtkDesktop::came_back(Tray& tray) {
  tray.xembed = false;
  tray.status_icon = nullptr;
  show_icon(tray);
}

void GtkDesktop::tray_hosted(Tray& tray) {
  tell(tray, "tray icon shown by the desktop's StatusNotifierItem host", true);
}

void GtkDesktop::embedding_changed(Tray& tray) {
  if (tray.status_icon == nullptr) return;
  if (embedded(tray.status_icon)) {
    // The tray that took it may give colours of its own, or none.
    show_icon(tray);
    tell(tray,
         "tray icon shown in an XEmbed system tray (the session bus has no "
         "StatusNotifierWatcher)",
         true);
  } else {
    tell(tray,
         std::string("tray icon not shown yet: no StatusNotifierWatcher on the session bus "
                     "and no XEmbed system tray on the screen (") +
             gnome_hint + "); it appears when a tray starts",
         false);
  }
}

void GtkDesktop::notice(const std::string& text, bool also_standard_error) {
  if (also_standard_error) log::standard_error().line("velmora-device: " + text);
  if (notice_hook_) notice_hook_(Source::Tray, text);
}

Result GtkDesktop::create_tray(TrayOptions options) {
  if (!built_) return std::unexpected(std::string("the desktop is not built"));
  if (!plain_name(options.id)) return std::unexpected("unusable tray id: " + options.id);
  if (has_tray(options.id)) return std::unexpected("tray " + options.id + " exists already");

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
  // After the bus: a template icon follows the desktop's scheme through it.
  const TrayIcon icon = tray_icon(options);

  auto tray = std::make_unique<Tray>();
  tray->owner = this;
  const std::string indicator_id =
      options.id == "main" ? config_.bundle_id : config_.bundle_id + "." + options.id;
  tray->indicator = new_indicator(indicator_id, icon.name);
  g_object_set_data(G_OBJECT(tray->indicator), tray_key, tray.get());
  g_signal_connect(tray->indicator, "connection-changed", G_CALLBACK(connection_changed),
                   tray.get());
  if (!icon.theme_path.empty()) {
    app_indicator_set_icon_theme_path(tray->indicator, icon.theme_path.c_str());
  }
  app_indicator_set_icon_full(tray->indicator, icon.name.c_str(), options.tooltip.c_str());
  tray->icon_name = icon.name;
  tray->follows_scheme = icon.follows_scheme;
  app_indicator_set_title(tray->indicator, options.tooltip.c_str());
  tray->options = std::move(options);
  tray->options.rgba.clear();
  // An empty menu until the app sets one: the item is then already there to be opened. The
  // menu stays for the tray's life; later menus change its items in place.
  tray->menu = GTK_WIDGET(g_object_ref_sink(new_menu(*tray, {})));
  app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  const std::string id = tray->options.id;
  trays_.emplace(id, std::move(tray));
  return {};
}

bool GtkDesktop::has_tray(std::string_view id) const { return trays_.contains(id); }

Result GtkDesktop::set_tray_menu(std::string_view id, const std::vector<MenuEntry>& entries) {
  const auto found = trays_.find(id);
  if (found == trays_.end()) return std::unexpected("no tray " + std::string(id));
  // Whatever a text holds, the menu is drawn: a text that cannot be shown as it is is changed
  // as little as can be, and the log says how when that is news (only the log: a flood of such
  // menus must not flood standard error too).
  std::vector<MenuEntry> drawable = entries;
  Tray& tray = *found->second;
  const auto note = tray.notes.next(make_drawable(drawable));
  reconcile(tray, tray.menu, drawable);
  if (note && notice_hook_) notice_hook_(Source::Drawing, *note);
  return {};
}

void GtkDesktop::menu_opened() {
  const gint64 now = g_get_monotonic_time();
  // Without a session bus only the XEmbed icon's clicks open the menu.
  if (openings_) {
    if (openings_->open && now - openings_->opened_at < same_opening_us) return;
    openings_->open = true;
    openings_->opened_at = now;
  }
  for (auto& [id, tray] : trays_) {
    if (tray->options.on_tray) tray->options.on_tray(TrayEvent::Pressed);
  }
}

void GtkDesktop::menu_closed() { openings_->open = false; }

void GtkDesktop::menu_clicked() {
  // A click in a menu GTK draws itself carries its time; one through the tray host came with the
  // host's call, or with 0, and then the server's time stands in: either is newer than whatever
  // the user did in another application before.
  guint32 time = gtk_get_current_event_time();
  if (time == GDK_CURRENT_TIME && openings_) time = openings_->click_time.exchange(0);
  if (time == GDK_CURRENT_TIME) time = server_time();
  user_time_ = time;
}

}  // namespace velmora::shell::gtk
