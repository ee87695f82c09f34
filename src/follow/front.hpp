#pragma once
// The frontmost application, told to the CLI as the front line {"front":"<bundle id>"}. The
// source reports bundle identifiers; the feed turns them into lines and keeps the last one, so
// the runner writes only changes and can replay the last line to a new watch child.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/env.hpp"
#include "kit/log_clock.hpp"

namespace velmora::follow {

class FrontSource {
 public:
  virtual ~FrontSource() = default;
  // Calls on_front once before returning, on the calling thread, with the current frontmost
  // application (the empty text when there is none), then once for every application that
  // becomes active, for the life of the process. Called once.
  virtual void start(std::function<void(std::string_view)> on_front) = 0;
};

struct FrontFeed {
  std::optional<std::string> last;

  // The front line for value when it differs from the last one returned.
  std::optional<std::string> changed(std::string_view value);

  bool operator==(const FrontFeed&) const = default;
};

namespace front {

// Values made only of ASCII letters, digits, space, "-", "." and "_" are shown (their first
// 128 characters); any other character makes the shown value empty.
std::string front_line(std::string_view value);

// The platform's front-application source: a `MacFront` (defined with it in front_macos) over
// the session's workspace (platform::shared_workspace, given the log and the environment). On
// X11 the notices come on the workspace's own thread.
std::shared_ptr<FrontSource> system(std::shared_ptr<kit::Log> log, const kit::EnvReader& var);

}  // namespace front
}  // namespace velmora::follow
