#include "follow/front_macos.hpp"

#include <mutex>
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

namespace {

// on_front, called by one thread at a time. The first report holds the lock from the reading of
// the frontmost application to its end, so that a notice posted meanwhile on another thread is
// reported after it, never overtaken by the older reading.
struct Reporter {
  std::mutex mutex;
  std::function<void(std::string_view)> on_front;
};

}  // namespace

void MacFront::start(std::function<void(std::string_view)> on_front) {
  auto shared = std::make_shared<Reporter>();
  shared->on_front = std::move(on_front);
  std::lock_guard first(shared->mutex);
  workspace_->on_activation([shared](const platform::Activation& notice) {
    const auto value = front_macos::app_value(front_macos::application_of(notice));
    std::lock_guard lock(shared->mutex);
    shared->on_front(value);
  });
  shared->on_front(front_macos::app_value(workspace_->frontmost_application()));
}

namespace front {

std::shared_ptr<FrontSource> system(std::shared_ptr<kit::Log> log, const kit::EnvReader& var) {
  return std::make_shared<MacFront>(platform::shared_workspace(std::move(log), var));
}

}  // namespace front
}  // namespace velmora::follow
