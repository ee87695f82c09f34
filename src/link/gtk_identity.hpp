#pragma once
// The app's identity on every window of both programs (the app's About panel, the window
// program's window), as Linux desktops match a window to its application (a switcher's name and
// icon, the taskbar, the front application): on Wayland the xdg-shell app_id, which GTK takes from
// the program name when there is no GtkApplication; on X11 the WM_CLASS, whose class and instance
// are the bundle identifier that the installed desktop entry names (its file name and its
// StartupWMClass), and the GTK application id on each window. No GtkApplication is made for that:
// it would claim the app's name on the session bus, and the one instance there is the app's.

#include <gtk/gtk.h>

namespace velmora::link {

// Before gtk_init: the program name is the bundle identifier (the Wayland app_id, the WM_CLASS
// instance, the prefix of GLib's own messages).
void name_program();
// After gtk_init (which sets its own), before any window: the class every window's WM_CLASS
// carries.
void take_app_class();
// The window's GTK application id, set on its X window once it is realized (X11 only: on Wayland
// the program name is the app_id).
void carry_app_id(GtkWidget* window);

}  // namespace velmora::link
