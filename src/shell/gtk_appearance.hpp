#pragma once
// What the desktop says of its colours, followed as it changes: the Settings portal on the session
// bus ("color-scheme" of "org.freedesktop.appearance", read when the portal appears, followed
// through its SettingChanged), and GTK's settings (gtk-application-prefer-dark-theme, the theme's
// name, or GTK_THEME when set, which GTK itself draws with). Main thread only.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>

#include "shell/appearance.hpp"

namespace velmora::shell::gtk {

class AppearanceWatch {
 public:
  // on_change runs on the main thread whenever what is read changes. bus: the session bus, or
  // nullptr (then GTK's settings alone count).
  AppearanceWatch(GDBusConnection* bus, std::function<void()> on_change);
  AppearanceWatch(const AppearanceWatch&) = delete;
  AppearanceWatch& operator=(const AppearanceWatch&) = delete;
  ~AppearanceWatch();

  const Appearance& now() const { return appearance_; }

  // For the GLib callbacks.
  void portal_appeared();
  void portal_vanished();
  void portal_said(GVariant* value);
  void read_failed(bool read_one);
  void gtk_changed();

 private:
  void read_portal(bool read_one);
  void update(Appearance next);

  GDBusConnection* bus_ = nullptr;
  GCancellable* cancel_ = nullptr;
  guint portal_watch_ = 0;
  guint subscription_ = 0;
  GtkSettings* settings_ = nullptr;
  std::function<void()> on_change_;
  Appearance appearance_;
};

}  // namespace velmora::shell::gtk
