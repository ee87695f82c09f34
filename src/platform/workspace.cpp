#include "platform/workspace.hpp"

namespace velmora::platform {

namespace {

class NoWorkspace final : public Workspace {
 public:
  std::optional<RunningApplication> frontmost_application() override { return std::nullopt; }
  // Nothing ever posts a notice here, so the handler is not kept.
  void on_activation(std::function<void(const Activation&)>) override {}
  std::vector<RunningApplication> running_applications(std::string_view) override { return {}; }
};

}  // namespace

std::shared_ptr<Workspace> system_workspace() {
  static const auto workspace = std::make_shared<NoWorkspace>();
  return workspace;
}

}  // namespace velmora::platform
