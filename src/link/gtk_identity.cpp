/*
 * Sets the bundle id as GLib's program name and GDK's program class, and writes it as
 * _GTK_APPLICATION_ID on each window once realized, which is the first moment the window has a
 * GdkWindow.
 */
#include "link/gtk_identity.hpp"

#include <gdk/gdkx.h>

#include <cstring>

#include "velmora/config.hpp"

namespace velmora::link {

namespace {

void realized(GtkWidget* widget, gpointer) {
  GdkWindow* window = gtk_widget_get_window(widget);
  // Not yet realized, or not an X window (Wayland): nothing is written.
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return;
  gdk_property_change(window, gdk_atom_intern_static_string("_GTK_APPLICATION_ID"),
                      gdk_atom_intern_static_string("UTF8_STRING"), 8, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(config::bundle_id),
                      static_cast<gint>(std::strlen(config::bundle_id)));
}

}  // namespace

void name_program() { g_set_prgname(config::bundle_id); }

void take_app_class() { gdk_set_program_class(config::bundle_id); }

void carry_app_id(GtkWidget* window) {
  g_signal_connect(window, "realize", G_CALLBACK(realized), nullptr);
}

}  // namespace velmora::link
