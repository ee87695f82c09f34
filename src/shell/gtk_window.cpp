// The window: hidden at start-up, and showing the embedded page in a web view from the module
// only while it is shown. The view is made at the first show and released after the window has
// stayed hidden a while, so that WebKit's processes and memory are a cost only then.
#include <malloc.h>

#include <string_view>

#include "shell/gtk_shell.hpp"

namespace velmora::shell::gtk {

namespace {

// How long a hidden window keeps its view: reopening within it is instant.
constexpr guint view_keep_seconds = 60;

gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->owner->request_close(*window);
  return TRUE;  // never destroyed: the app's hook hides it
}

gboolean release_view_cb(gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->release_timer = 0;
  window->owner->release_view(*window);
  return G_SOURCE_REMOVE;
}

int page_file_cb(void* data, const char* path, VelmoraPageFile* file) {
  const Config& config = static_cast<Window*>(data)->owner->config();
  const auto found = config.page.find(path == nullptr ? "" : path);
  if (found == config.page.end()) return 0;
  *file = {found->second.bytes.data(), found->second.bytes.size(),
           found->second.content_type.c_str()};
  return 1;
}

int page_message_cb(void* data, const char* message, char** answer) {
  auto* window = static_cast<Window*>(data);
  const CommandAnswer result = window->owner->page_message(*window, message);
  if (!result) {
    *answer = g_strdup(result.error().c_str());
    return 0;
  }
  *answer = g_strdup(
      result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 1;
}

void cancel_release(Window& window) {
  if (window.release_timer == 0) return;
  g_source_remove(window.release_timer);
  window.release_timer = 0;
}

}  // namespace

Window* GtkDesktop::find_window(std::string_view label) const {
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

bool GtkDesktop::has_window(std::string_view label) const { return find_window(label) != nullptr; }

Result GtkDesktop::create_window(const WindowOptions& options) {
  if (has_window(options.label)) return std::unexpected("window " + options.label + " exists already");
  auto window = std::make_unique<Window>();
  window->owner = this;
  window->label = options.label;
  window->start_uri = std::string(VELMORA_PAGE_ORIGIN) + "/" + options.start_page;

  window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(window->window);
  gtk_window_set_title(gtk_window, options.title.c_str());
  gtk_widget_set_size_request(window->window, options.width, options.height);
  gtk_window_set_default_size(gtk_window, options.width, options.height);
  gtk_window_set_resizable(gtk_window, FALSE);
  gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
  gtk_window_set_skip_taskbar_hint(gtk_window, accessory_ ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(gtk_window, accessory_ ? TRUE : FALSE);
  g_signal_connect(window->window, "delete-event", G_CALLBACK(delete_event), window.get());
  windows_.emplace(options.label, std::move(window));
  return {};
}

Result GtkDesktop::make_view(Window& window) {
  if (window.view != nullptr) return {};
  auto api = web_module_.load();
  if (!api) return std::unexpected(api.error());
  const VelmoraViewOptions options{window.start_uri.c_str(),
                                   config_.content_security_policy.c_str(),
                                   {&window, page_file_cb, page_message_cb}};
  // The page asks for the current view itself once it has loaded.
  window.view = (*api)->create(GTK_CONTAINER(window.window), &options);
  return {};
}

void GtkDesktop::release_view(Window& window) {
  cancel_release(window);
  if (window.view == nullptr) return;
  web_module_.loaded()->release(window.view);
  window.view = nullptr;
  // The view's pages, caches and JavaScript heap were freed: hand the memory back.
  malloc_trim(0);
}

void GtkDesktop::end_web_views() {
  for (auto& [label, window] : windows_) release_view(*window);
  end_webkit_children(std::chrono::seconds(1));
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
  if (!nlohmann::json::accept(payload)) {
    return std::unexpected("the payload of event " + std::string(event) + " is not JSON");
  }
  const std::string name =
      nlohmann::json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Without a view, or before the page's script has run, there is no one to tell: the page asks
  // for the view itself once it listens, so such an event may go unseen.
  if (window->view == nullptr) return {};
  const std::string script =
      "(() => { const dispatch = window.__velmoraDispatch;"
      " if (typeof dispatch === \"function\") dispatch(" +
      name + ", " + payload + "); })();";
  web_module_.loaded()->evaluate(window->view, script.c_str(), script.size());
  return {};
}

Result GtkDesktop::hide(std::string_view label) {
  Window* window = find_window(label);
  if (window == nullptr) return std::unexpected("no window " + std::string(label));
  gtk_widget_hide(window->window);
  cancel_release(*window);
  if (window->view != nullptr) {
    window->release_timer = g_timeout_add_seconds(view_keep_seconds, release_view_cb, window);
  }
  return {};
}

Result GtkDesktop::show(std::string_view label) {
  Window* window = find_window(label);
  if (window == nullptr) return std::unexpected("no window " + std::string(label));
  cancel_release(*window);
  if (auto made = make_view(*window); !made) {
    return std::unexpected("cannot show window " + std::string(label) + ": " + made.error());
  }
  gtk_widget_show(window->window);
  return {};
}

Result GtkDesktop::focus(std::string_view label) {
  Window* window = find_window(label);
  if (window == nullptr) return std::unexpected("no window " + std::string(label));
  gtk_window_present(GTK_WINDOW(window->window));
  if (window->view != nullptr) web_module_.loaded()->focus(window->view);
  return {};
}

}  // namespace velmora::shell::gtk
