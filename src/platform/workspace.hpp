#pragma once
// The running applications of the desktop session, as the macOS workspace reports them: the
// frontmost one, the activation notices, and the running instances of a bundle identifier. On an
// X11 desktop the window manager tells them (platform/x11_workspace.hpp), with the freedesktop
// application id in the place of the bundle identifier; elsewhere a stand-in answers as a
// session with none.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/env.hpp"
#include "kit/log_clock.hpp"

namespace velmora::platform {

struct RunningApplication {
  std::optional<std::string> bundle_identifier;
  int process_identifier = -1;
  std::optional<std::filesystem::path> bundle_url;
  bool operator==(const RunningApplication&) const = default;
};

// Any object in a notification's user info that is not a running application.
struct OtherObject {
  bool operator==(const OtherObject&) const = default;
};

inline constexpr std::string_view application_key = "NSWorkspaceApplicationKey";

// An application-activated notification, as far as it is read.
struct Activation {
  using Value = std::variant<RunningApplication, OtherObject>;
  std::optional<std::map<std::string, Value, std::less<>>> user_info;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual std::optional<RunningApplication> frontmost_application() = 0;
  // The handler runs on the thread that posts each notice; the registration lasts for the
  // process.
  virtual void on_activation(std::function<void(const Activation&)> handler) = 0;
  virtual std::vector<RunningApplication> running_applications(std::string_view bundle_id) = 0;
};

// The stand-in, process-wide: no frontmost application, no notices, nothing running. The terminal
// tabs and the window follow keep it: their applications have no counterpart here.
std::shared_ptr<Workspace> system_workspace();

// The session's workspace as the environment says, with one line in the log saying what it is:
// the X11 workspace when DISPLAY names a display (its thread connects, and where the display
// cannot be reached it answers as the stand-in does); the stand-in without a display and in a
// Wayland session (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland"), where XWayland sees only
// the X11 programs and would mislead.
std::shared_ptr<Workspace> session_workspace(const std::shared_ptr<kit::Log>& log,
                                             const kit::EnvReader& var);

// The session's workspace, shared by the process: the first call makes it (session_workspace);
// later calls get the same one while anyone holds it, their arguments unused. Its thread ends
// with its last holder.
std::shared_ptr<Workspace> shared_workspace(std::shared_ptr<kit::Log> log,
                                            const kit::EnvReader& var);

}  // namespace velmora::platform
