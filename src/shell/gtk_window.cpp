// The window: a record from start-up on, shown by its own program (gtk_window_program.hpp), which
// starts at the first show and is ended once the window has stayed hidden a while.
#include <string_view>

#include "shell/gtk_shell.hpp"
#include "shell/window_protocol.hpp"

namespace velmora::shell::gtk {

namespace protocol = window_protocol;

namespace {

// At the app's end: the time the window's program gets to end by itself before it is killed.
constexpr auto end_grace = std::chrono::seconds(1);

}  // namespace

nlohmann::json GtkDesktop::window_config() const {
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [path, file] : config_.page) {
    files[path] = {{"contentType", file.content_type}, {"text", file.bytes}};
  }
  nlohmann::json message = {{"type", protocol::config}};
  message["version"] = protocol::version;
  message["title"] = config_.window.title;
  message["width"] = config_.window.width;
  message["height"] = config_.window.height;
  message["skipTaskbar"] = accessory_;
  message["startPage"] = config_.window.start_page;
  message["csp"] = config_.content_security_policy;
  message["files"] = std::move(files);
  if (!config_.icon_rgba.empty()) {
    gchar* rgba = g_base64_encode(config_.icon_rgba.data(), config_.icon_rgba.size());
    message["icon"] = {{"size", config_.icon_size}, {"rgba", rgba}};
    g_free(rgba);
  }
  return message;
}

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
  hooks.command = [this, raw](std::string_view message) { return page_message(*raw, message); };
  hooks.close = [this, raw] { request_close(*raw); };
  hooks.notice = [this](const std::string& text) { notice(text); };
  window->program =
      std::make_unique<WindowProgram>(window_program_, window_config(), std::move(hooks));
  windows_.emplace(options.label, std::move(window));
  return {};
}

void GtkDesktop::request_close(Window& window) {
  if (window_hook_) window_hook_(window.label, WindowEvent::CloseRequested);
}

CommandAnswer GtkDesktop::page_message(Window& window, std::string_view text) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    return std::unexpected(std::string("malformed message: expected {cmd, args}"));
  }
  const std::string name = message["cmd"].get<std::string>();
  nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
  if (!args.is_object()) {
    return std::unexpected(std::string("malformed message: args must be an object"));
  }
  // The shell's own operations never reach the router.
  if (name == "shell:close") {
    request_close(window);
    return nlohmann::json(nullptr);
  }
  std::optional<CommandAnswer> answer;
  if (!name.starts_with("shell:") && router_) answer = router_(name, args);
  if (!answer) return std::unexpected("unknown command: " + name);
  return std::move(*answer);
}

Result GtkDesktop::emit(std::string_view label, std::string_view event,
                        const std::string& payload) {
  Window* window = find_window(label);
  if (window == nullptr) return std::unexpected("no window " + std::string(label));
  nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
  if (value.is_discarded()) {
    return std::unexpected("the payload of event " + std::string(event) + " is not JSON");
  }
  window->program->emit(event, std::move(value));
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

void GtkDesktop::end_window() {
  for (auto& [label, window] : windows_) window->program->end(end_grace);
}

}  // namespace velmora::shell::gtk
