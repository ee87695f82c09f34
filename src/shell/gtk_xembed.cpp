#include "shell/gtk_xembed.hpp"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>

#include <string>

namespace velmora::shell::gtk {

bool on_x11() { return GDK_IS_X11_DISPLAY(gdk_display_get_default()); }

std::optional<bool> xembed_tray_colours() {
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  // The tray of a screen owns its selection (the system tray protocol).
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
  const Window manager = XGetSelectionOwner(
      xdisplay, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str()));
  if (manager == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The tray may go meanwhile: its window is then an error, which is no colours.
  gdk_x11_display_error_trap_push(display);
  const int status = XGetWindowProperty(
      xdisplay, manager, gdk_x11_get_xatom_by_name_for_display(display, "_NET_SYSTEM_TRAY_COLORS"),
      0, 12, False, XA_CARDINAL, &type, &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(display);
  // Four colours (foreground, error, warning, success) of red, green and blue each.
  const bool given = status == Success && type == XA_CARDINAL && format == 32 && count == 12;
  if (data != nullptr) XFree(data);
  return given;
}

}  // namespace velmora::shell::gtk
