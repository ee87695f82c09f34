#pragma once
// The app's identity on the window program's windows, as Linux desktops match a window to its
// application (a switcher's name and icon, the front application): the WM_CLASS class is the
// bundle identifier, which the installed desktop entry names as its StartupWMClass, and each
// window carries it as its GTK application id. No GtkApplication is made for that: it would claim
// the app's name on the session bus, and the one instance there is the app's.

#include <gtk/gtk.h>

namespace velmora::window {

// After gtk_init (which sets its own), before any window: the class every window's WM_CLASS
// carries.
void take_app_class();
// The window's GTK application id, set on its X window once it is realized (X11 only).
void carry_app_id(GtkWidget* window);

}  // namespace velmora::window
