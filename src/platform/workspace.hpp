#pragma once
// The running applications of the desktop session, as the macOS workspace reports them: the
// frontmost one, the activation notices, and the running instances of a bundle identifier.
// This OS has no such facility; `system_workspace` answers as a session with none.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// Process-wide; no frontmost application, no notices, nothing running.
std::shared_ptr<Workspace> system_workspace();

}  // namespace velmora::platform
