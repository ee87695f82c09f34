#pragma once
// The workspace of an X11 session, asked through EWMH: the window manager names the active
// window (_NET_ACTIVE_WINDOW) and the managed ones (_NET_CLIENT_LIST) on the root window, and each
// window tells which application it belongs to (platform/app_id.hpp).
//
// One connection of its own and one thread ("workspace") that sleeps until the X server reports
// a change of those root properties: an activation notice is posted, on that thread, whenever
// another application becomes the active one; the running applications are kept from the client
// list, so that asking for them costs no round trip. Bad input (a window gone before it is read,
// a property of the wrong type or too long, no window manager or another one starting) reads as
// no application, with a line in the log where it matters; when the X server goes away it says so
// once, answers none from then on, and the thread ends.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/log_clock.hpp"
#include "platform/workspace.hpp"

namespace velmora::platform {

struct X11Options {
  std::string display;  // as DISPLAY gives it
  std::vector<std::filesystem::path> application_dirs;
  std::filesystem::path proc = "/proc";
};

// Connects and reads the current state on the calling thread, then follows it on its thread,
// which the last owner of the workspace stops and joins. The reason when the display cannot be
// reached.
std::expected<std::shared_ptr<Workspace>, std::string> x11_workspace(X11Options options,
                                                                     std::shared_ptr<kit::Log> log);

}  // namespace velmora::platform
