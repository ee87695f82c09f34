#include "window/display.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <unistd.h>

namespace velmora::window {

namespace {

int display_lost(Display*) {
  static constexpr char text[] = "velmora-window: ending: its connection to the display was lost\n";
  const ssize_t written = ::write(STDERR_FILENO, text, sizeof text - 1);
  static_cast<void>(written);
  // As GDK's handler does: nothing of the toolkit can run any more.
  ::_exit(1);
}

}  // namespace

void say_why_at_display_loss() {
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(display_lost);
}

}  // namespace velmora::window
