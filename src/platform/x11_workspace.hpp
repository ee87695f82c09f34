#pragma once
// The workspace of an X11 session, asked through EWMH: the window manager names the active
// window (_NET_ACTIVE_WINDOW) and the managed ones (_NET_CLIENT_LIST) on the root window, and each
// window tells which application it belongs to (platform/app_id.hpp).
//
// One connection of its own and one thread ("workspace") that sleeps until the X server reports
// a change of those root properties or of a listed window's own (WM_CLASS, _GTK_APPLICATION_ID,
// _KDE_NET_WM_DESKTOP_FILE): an activation notice is posted, on that thread, whenever another
// application becomes the active one, also when the active window becomes another application;
// the running applications are kept from the client list, so that asking for them costs no round
// trip. A moment without an active window (some window managers set none between two windows) is
// told only once it has lasted a while. Bad input (a window gone before it is read, a property of
// the wrong type or too long, no window manager or another one starting, a window rewriting its
// id all the time, a window's process whose files cannot be read at once) reads as no
// application or is read at a bounded pace, with a line in the log where it matters; when the X
// server goes away it says so once, answers none from then on, and the thread ends. The thread
// makes no call it cannot be woken from once it is connected, so its owner can always stop it
// (while it connects, the owner lets it end on its own).

#include <chrono>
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

// How long no window may be active before that is told: longer than the moment some window
// managers leave between two windows.
inline constexpr auto no_window_grace = std::chrono::milliseconds(150);
// The least time between two readings of the windows whose application may have changed.
inline constexpr auto reread_pause = std::chrono::milliseconds(100);
// The least time between two scans of the desktop entries, which a changing folder asks for.
inline constexpr auto rescan_pause = std::chrono::seconds(5);

// Connects and reads the current state (the desktop entries, the window manager, the client
// list, the active window) on its thread, which the last owner of the workspace stops and joins,
// so that the caller never waits on the X server. Until that first reading is done nothing is in
// front and nothing runs. The thread says in the log where the front application comes from, or
// why the display cannot be reached; the workspace then answers as the stand-in does (none, and
// nothing running).
std::shared_ptr<Workspace> x11_workspace(X11Options options, std::shared_ptr<kit::Log> log);

}  // namespace velmora::platform
