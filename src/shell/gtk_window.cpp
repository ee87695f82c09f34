// The window: a record from start-up on, shown by its own program (gtk_window_program.hpp), which
// starts at the first show and is ended once the window has stayed hidden a while.
#include <string_view>

#include "link/protocol.hpp"
#include "shell/gtk_shell.hpp"

namespace velmora::shell::gtk {

namespace {

// At the app's end: the time the window's program gets to end by itself, its window hidden at
// once, before its group is killed.
constexpr auto end_grace = std::chrono::seconds(1);

}  // namespace

std::optional<std::uint32_t> GtkDesktop::time_of(Origin origin) const {
  if (origin != Origin::User || user_time_ == 0) return std::nullopt;
  return user_time_;
}

Window* GtkDesktop::find_window(std::string_view label) const {
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

bool GtkDesktop::has_window(std::string_view label) const { return find_window(label) != nullptr; }

Result GtkDesktop::create_window(const WindowOptions& options) {
  if (has_window(options.label))
    return std::unexpected("window " + options.label + " exists already");
  auto window = std::make_unique<Window>();
  Window* const raw = window.get();
  window->label = options.label;
  WindowProgram::Hooks hooks;
  hooks.command = [this](std::string_view name, const kit::JsonText& args) {
    return page_command(name, args);
  };
  hooks.close = [this, raw] { request_close(*raw); };
  // The program's words, ends and restarts: for the log, under words of their own.
  hooks.notice = [this](const std::string& text) {
    if (notice_hook_) notice_hook_(Source::Window, text);
  };
  window->program = std::make_unique<WindowProgram>(
      window_program_, link::protocol::Hello{link::protocol::version, accessory_},
      std::move(hooks));
  windows_.emplace(options.label, std::move(window));
  return {};
}

void GtkDesktop::request_close(Window& window) {
  if (window_hook_) window_hook_(window.label, WindowEvent::CloseRequested);
}

CommandAnswer GtkDesktop::page_command(std::string_view name, const kit::JsonText& args) {
  // The shell's own operations never reach the router (the window program handles its close).
  std::optional<CommandAnswer> answer;
  if (!name.starts_with("shell:") && router_) answer = router_(name, args);
  if (!answer) return std::unexpected("unknown command: " + std::string(name));
  return std::move(*answer);
}

Result GtkDesktop::emit(std::string_view label, std::string_view event,
                        const kit::JsonText& payload) {
  Window* window = find_window(label);
  if (window == nullptr) return std::unexpected("no window " + std::string(label));
  window->program->emit(event, payload);
  return {};
}

Result GtkDesktop::hide(std::string_view label) {
  Window* window = find_window(label);
  if (window == nullptr) return std::unexpected("no window " + std::string(label));
  window->program->hide();
  return {};
}

Result GtkDesktop::show(std::string_view label, Origin origin) {
  Window* window = find_window(label);
  if (window == nullptr) return std::unexpected("no window " + std::string(label));
  if (auto shown = window->program->show(time_of(origin)); !shown) {
    return std::unexpected("cannot show window " + std::string(label) + ": " + shown.error());
  }
  return {};
}

Result GtkDesktop::focus(std::string_view label, Origin origin) {
  Window* window = find_window(label);
  if (window == nullptr) return std::unexpected("no window " + std::string(label));
  window->program->focus(time_of(origin));
  return {};
}

void GtkDesktop::withdraw_window() {
  for (auto& [label, window] : windows_) window->program->withdraw(end_grace);
}

void GtkDesktop::end_window() {
  for (auto& [label, window] : windows_) window->program->end(end_grace);
}

}  // namespace velmora::shell::gtk
