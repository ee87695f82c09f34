#pragma once
// The front-application source over the platform workspace: the frontmost application at start,
// then every application-activated notice.

#include <memory>
#include <optional>
#include <string>

#include "follow/front.hpp"
#include "platform/workspace.hpp"

namespace velmora::follow {

class MacFront final : public FrontSource {
 public:
  explicit MacFront(std::shared_ptr<platform::Workspace> workspace);
  void start(std::function<void(std::string_view)> on_front) override;

 private:
  std::shared_ptr<platform::Workspace> workspace_;
};

namespace front_macos {

// The bundle identifier of an application; empty when it is absent or has none.
std::string app_value(const std::optional<platform::RunningApplication>& application);

// The application a notice names: absent without user info, or when the application key is
// missing or holds something else.
std::optional<platform::RunningApplication> application_of(const platform::Activation& notice);

}  // namespace front_macos
}  // namespace velmora::follow
