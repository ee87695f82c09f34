// The window: a record from start-up on, shown by a window host (gtk_window_host.cpp) that
// starts at the first show and is ended once the window has stayed hidden a while, so that
// WebKit's processes and memory are a cost only then.
#include <string_view>

#include "shell/gtk_shell.hpp"
#include "shell/window_protocol.hpp"

namespace velmora::shell::gtk {

namespace protocol = window_protocol;

namespace {

// How long a hidden window keeps its host: reopening within it is instant.
constexpr guint host_keep_seconds = 60;

gboolean stop_host_cb(gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->stop_timer = 0;
  if (window->host != nullptr) window->owner->stop_host(*window->host);
  return G_SOURCE_REMOVE;
}

void cancel_stop(Window& window) {
  if (window.stop_timer == 0) return;
  g_source_remove(window.stop_timer);
  window.stop_timer = 0;
}

nlohmann::json message_of(std::string_view type) { return nlohmann::json{{"type", type}}; }

}  // namespace

Window* GtkDesktop::find_window(std::string_view label) const {
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

bool GtkDesktop::has_window(std::string_view label) const { return find_window(label) != nullptr; }

Result GtkDesktop::create_window(const WindowOptions& options) {
  if (has_window(options.label))
    return std::unexpected("window " + options.label + " exists already");
  auto window = std::make_unique<Window>();
  window->owner = this;
  window->label = options.label;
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
  // Without a host there is no page to tell: the page asks for the view itself once it listens.
  if (window->host == nullptr) return {};
  nlohmann::json message = message_of(protocol::event);
  message["name"] = event;
  message["payload"] = std::move(value);
  send_to_host(*window->host, std::move(message));
  return {};
}

Result GtkDesktop::hide(std::string_view label) {
  Window* window = find_window(label);
  if (window == nullptr) return std::unexpected("no window " + std::string(label));
  window->shown = false;
  cancel_stop(*window);
  if (window->host != nullptr) {
    send_to_host(*window->host, message_of(protocol::hide));
    window->stop_timer = g_timeout_add_seconds(host_keep_seconds, stop_host_cb, window);
  }
  return {};
}

Result GtkDesktop::show(std::string_view label) {
  Window* window = find_window(label);
  if (window == nullptr) return std::unexpected("no window " + std::string(label));
  cancel_stop(*window);
  if (window->host == nullptr) {
    if (auto started = start_host(*window); !started) {
      return std::unexpected("cannot show window " + std::string(label) + ": " + started.error());
    }
  }
  window->shown = true;
  send_to_host(*window->host, message_of(protocol::show));
  return {};
}

Result GtkDesktop::focus(std::string_view label) {
  Window* window = find_window(label);
  if (window == nullptr) return std::unexpected("no window " + std::string(label));
  if (window->host != nullptr) send_to_host(*window->host, message_of(protocol::focus));
  return {};
}

}  // namespace velmora::shell::gtk
