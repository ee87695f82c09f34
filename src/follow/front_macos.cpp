#include "follow/front_macos.hpp"

#include <utility>

namespace velmora::follow {

namespace front_macos {

std::string app_value(const std::optional<platform::RunningApplication>& application) {
  if (!application) return {};
  return application->bundle_identifier.value_or(std::string());
}

std::optional<platform::RunningApplication> application_of(const platform::Activation& notice) {
  if (!notice.user_info) return std::nullopt;
  const auto found = notice.user_info->find(platform::application_key);
  if (found == notice.user_info->end()) return std::nullopt;
  if (const auto* app = std::get_if<platform::RunningApplication>(&found->second)) return *app;
  return std::nullopt;
}

}  // namespace front_macos

MacFront::MacFront(std::shared_ptr<platform::Workspace> workspace)
    : workspace_(std::move(workspace)) {}

void MacFront::start(std::function<void(std::string_view)> on_front) {
  auto shared = std::make_shared<std::function<void(std::string_view)>>(std::move(on_front));
  workspace_->on_activation([shared](const platform::Activation& notice) {
    (*shared)(front_macos::app_value(front_macos::application_of(notice)));
  });
  (*shared)(front_macos::app_value(workspace_->frontmost_application()));
}

namespace front {

std::shared_ptr<FrontSource> system(std::shared_ptr<kit::Log>) {
  return std::make_shared<MacFront>(platform::system_workspace());
}

}  // namespace front
}  // namespace velmora::follow
