#pragma once
// WebKit's processes among this process's children. The window host ends its own before it
// exits; the app takes in those of a host that was killed or crashed (it adopts orphans), since
// it starts none itself.

#include <chrono>
#include <cstddef>

namespace velmora::shell::gtk {

// Grace to end by themselves, then SIGKILL; each is reaped (by GLib when it watches them, or
// else here). Turns the main context meanwhile: WebKit takes a context down on the main loop.
// Other children are left alone.
void end_webkit_children(std::chrono::milliseconds grace);

// Without waiting: reaps those that have ended, and with kill SIGKILLs the others first. For
// children that GLib does not watch. How many are left.
std::size_t reap_webkit_children(bool kill);

}  // namespace velmora::shell::gtk
