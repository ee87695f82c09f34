#include "platform/workspace.hpp"

#include <mutex>

#include "platform/desktop_entries.hpp"
#include "platform/x11_workspace.hpp"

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

std::shared_ptr<Workspace> session_workspace(const std::shared_ptr<kit::Log>& log,
                                             const kit::EnvReader& var) {
  const auto wayland = var("WAYLAND_DISPLAY");
  if ((wayland && !wayland->empty()) || var("XDG_SESSION_TYPE") == "wayland") {
    log->line(
        "workspace: a Wayland session, where XWayland sees only X11 programs: no front "
        "application and no running one are reported");
    return system_workspace();
  }
  const auto display = var("DISPLAY");
  if (!display || display->empty()) {
    log->line("workspace: no display: no front application and no running one are reported");
    return system_workspace();
  }
  // Its own thread connects, and says in the log what it found.
  return x11_workspace({*display, application_dirs(var)}, log);
}

std::shared_ptr<Workspace> system_workspace() {
  static const auto workspace = std::make_shared<NoWorkspace>();
  return workspace;
}

std::shared_ptr<Workspace> shared_workspace(std::shared_ptr<kit::Log> log,
                                            const kit::EnvReader& var) {
  // Never destroyed: a detached thread may still ask at the process's end.
  static auto* const mutex = new std::mutex;
  static auto* const current = new std::weak_ptr<Workspace>;
  std::lock_guard lock(*mutex);
  if (auto workspace = current->lock()) return workspace;
  auto workspace = session_workspace(log, var);
  *current = workspace;
  return workspace;
}

}  // namespace velmora::platform
