#include "shell/gtk_appearance.hpp"

#include <optional>
#include <string>
#include <utility>

namespace velmora::shell::gtk {
namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* appearance_namespace = "org.freedesktop.appearance";
constexpr const char* scheme_key = "color-scheme";

// The scheme inside a setting's value, however deep in variants (Read wraps it once more than
// ReadOne); none when it is not a number.
std::optional<std::uint32_t> scheme_of(GVariant* value) {
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  std::optional<std::uint32_t> scheme;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(inner);
  g_variant_unref(inner);
  return scheme;
}

void appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  static_cast<AppearanceWatch*>(data)->portal_appeared();
}

void vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<AppearanceWatch*>(data)->portal_vanished();
}

void setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const char* space = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  if (std::string_view(space) == appearance_namespace && std::string_view(key) == scheme_key) {
    static_cast<AppearanceWatch*>(data)->portal_said(value);
  }
  g_variant_unref(value);
}

// After the watch is gone its reads end as cancelled, and then touch nothing.
template <bool read_one>
void answered(GObject* bus, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply == nullptr) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (!cancelled) static_cast<AppearanceWatch*>(data)->read_failed(read_one);
    return;
  }
  GVariant* value = g_variant_get_child_value(reply, 0);
  static_cast<AppearanceWatch*>(data)->portal_said(value);
  g_variant_unref(value);
  g_variant_unref(reply);
}

void gtk_setting(GObject*, GParamSpec*, gpointer data) {
  static_cast<AppearanceWatch*>(data)->gtk_changed();
}

}  // namespace

AppearanceWatch::AppearanceWatch(GDBusConnection* bus, std::function<void()> on_change) {
  settings_ = gtk_settings_get_default();
  if (settings_ != nullptr) {
    g_object_ref(settings_);
    g_signal_connect(settings_, "notify::gtk-application-prefer-dark-theme",
                     G_CALLBACK(gtk_setting), this);
    g_signal_connect(settings_, "notify::gtk-theme-name", G_CALLBACK(gtk_setting), this);
  }
  gtk_changed();
  // Told from now on: what was read so far is what the owner starts with.
  on_change_ = std::move(on_change);
  if (bus == nullptr) return;
  bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  cancel_ = g_cancellable_new();
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, portal_name, settings_interface, "SettingChanged", portal_path, appearance_namespace,
      G_DBUS_SIGNAL_FLAGS_NONE, setting_changed, this, nullptr);
  // A desktop's portal is started on demand, as GTK 4 and Qt start it.
  portal_watch_ = g_bus_watch_name_on_connection(
      bus_, portal_name, G_BUS_NAME_WATCHER_FLAGS_AUTO_START, appeared, vanished, this, nullptr);
}

AppearanceWatch::~AppearanceWatch() {
  if (settings_ != nullptr) {
    g_signal_handlers_disconnect_by_data(settings_, this);
    g_object_unref(settings_);
  }
  if (bus_ == nullptr) return;
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  if (portal_watch_ != 0) g_bus_unwatch_name(portal_watch_);
  if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  g_object_unref(bus_);
}

void AppearanceWatch::portal_appeared() { read_portal(true); }

void AppearanceWatch::portal_vanished() {
  Appearance next = appearance_;
  next.portal_scheme.reset();
  update(std::move(next));
}

void AppearanceWatch::portal_said(GVariant* value) {
  Appearance next = appearance_;
  next.portal_scheme = scheme_of(value);
  update(std::move(next));
}

// ReadOne since version 2 of the interface; Read before it. As long as the portal takes (not
// GDBus's default 25 s): nothing waits on the answer, and a slow portal's answer is still the
// desktop's scheme. A reply comes before any later SettingChanged of the portal, so it never
// undoes a newer value.
void AppearanceWatch::read_portal(bool read_one) {
  g_dbus_connection_call(
      bus_, portal_name, portal_path, settings_interface, read_one ? "ReadOne" : "Read",
      g_variant_new("(ss)", appearance_namespace, scheme_key), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, G_MAXINT, cancel_, read_one ? answered<true> : answered<false>, this);
}

void AppearanceWatch::read_failed(bool read_one) {
  if (read_one) read_portal(false);
}

void AppearanceWatch::gtk_changed() {
  Appearance next = appearance_;
  next.gtk_prefer_dark = false;
  next.gtk_theme.clear();
  if (settings_ != nullptr) {
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings_, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme, nullptr);
    next.gtk_prefer_dark = prefer_dark != FALSE;
    if (theme != nullptr) next.gtk_theme = theme;
    g_free(theme);
  }
  if (const char* forced = g_getenv("GTK_THEME"); forced != nullptr && *forced != '\0') {
    next.gtk_theme = forced;
  }
  update(std::move(next));
}

void AppearanceWatch::update(Appearance next) {
  if (next == appearance_) return;
  appearance_ = std::move(next);
  if (on_change_) on_change_();
}

}  // namespace velmora::shell::gtk
