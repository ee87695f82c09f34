// The window: a WebKit view of the embedded page, served from memory under our own scheme, with
// the page's commands coming in through a script message handler with reply.
#include <cstdio>
#include <string_view>

#include "shell/gtk_shell.hpp"

namespace velmora::shell::gtk {

namespace {

constexpr const char* handler_name = "velmora";

GtkDesktop* scheme_owner = nullptr;  // the one desktop whose page the scheme serves
WebKitWebContext* page_context = nullptr;

void finish_not_found(WebKitURISchemeRequest* request, const char* uri) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file: %s", uri);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string_view origin = page_origin;
  const std::string_view full = uri;
  if (scheme_owner == nullptr || !full.starts_with(origin) || full.size() == origin.size() ||
      full[origin.size()] != '/') {
    finish_not_found(request, uri);
    return;
  }
  const Config& config = scheme_owner->config();
  const auto file = config.page.find(webkit_uri_scheme_request_get_path(request));
  if (file == config.page.end()) {
    finish_not_found(request, uri);
    return;
  }
  const PageFile& page = file->second;
  // The bytes live in the desktop's configuration for the whole run.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      page.bytes.data(), static_cast<gssize>(page.bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.bytes.size()));
  const std::string mime = page.content_type.substr(0, page.content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", page.content_type.c_str());
  if (!config.content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                config.content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

bool is_page_uri(const char* uri) {
  const std::string_view text = uri == nullptr ? "" : uri;
  const std::string_view origin = page_origin;
  return text.starts_with(origin) && text.size() > origin.size() && text[origin.size()] == '/';
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The page never leaves our files, and never opens another window.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_page_uri(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean no_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  return TRUE;
}

gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->owner->request_close(*window);
  return TRUE;  // never destroyed: the app's hook hides it
}

gboolean script_message(WebKitUserContentManager*, JSCValue* value,
                        WebKitScriptMessageReply* reply, gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->owner->page_message(*window, value, reply);
  return TRUE;
}

gboolean load_pages_cb(gpointer data) {
  static_cast<GtkDesktop*>(data)->load_pages();
  return G_SOURCE_REMOVE;
}

void reply_error(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

// The web context of our page, made once per process.
WebKitWebContext* page_web_context(GtkDesktop* owner) {
  scheme_owner = owner;
  if (page_context != nullptr) return page_context;
  // The page is served from memory and keeps nothing: no website data or cache on disk.
  page_context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(page_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(page_context, page_scheme, serve_page_file, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(page_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);
  return page_context;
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
  window->start_uri = std::string(page_origin) + "/" + options.start_page;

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
  // Starting WebKit blocks the loop for a few tenths of a second: the page is loaded after the
  // app's first drawing (see run_posted), or after a second should the app draw nothing.
  g_timeout_add_full(G_PRIORITY_LOW, 1000, load_pages_cb, this, nullptr);
  return {};
}

void GtkDesktop::schedule_pages() {
  if (pages_scheduled_) return;
  pages_scheduled_ = true;
  g_idle_add_full(G_PRIORITY_LOW, load_pages_cb, this, nullptr);
}

void GtkDesktop::load_pages() {
  pages_scheduled_ = true;
  for (auto& [label, window] : windows_) {
    if (window->view == nullptr) load_page(*window);
  }
}

void GtkDesktop::load_page(Window& window) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name,
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::velmora",
                   G_CALLBACK(script_message), &window);
  window.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                              page_web_context(this), "user-content-manager",
                                              content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(window.view);
  // The page's console (and any policy violation) shows up in the app's output.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(window.view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(window.view, "context-menu", G_CALLBACK(no_context_menu), nullptr);
  gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(window.view));
  gtk_widget_show(GTK_WIDGET(window.view));
  // The page takes the keys (Escape closes), also when the window was shown before it existed.
  gtk_widget_grab_focus(GTK_WIDGET(window.view));
  webkit_web_view_load_uri(window.view, window.start_uri.c_str());
}

void GtkDesktop::request_close(Window& window) {
  if (window_hook_) window_hook_(window.label, WindowEvent::CloseRequested);
}

void GtkDesktop::page_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply) {
  gchar* text = jsc_value_to_json(value, 0);
  nlohmann::json message =
      text == nullptr ? nlohmann::json() : nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    reply_error(reply, "malformed message: expected {cmd, args}");
    return;
  }
  const std::string name = message["cmd"].get<std::string>();
  nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
  if (!args.is_object()) {
    reply_error(reply, "malformed message: args must be an object");
    return;
  }

  std::optional<CommandAnswer> answer;
  if (name == "shell:close") {
    request_close(window);
    answer = nlohmann::json(nullptr);
  } else if (!name.starts_with("shell:") && router_) {
    answer = router_(name, args);
  }
  if (!answer) {
    reply_error(reply, "unknown command: " + name);
    return;
  }
  if (!*answer) {
    reply_error(reply, answer->error());
    return;
  }
  const std::string json =
      answer->value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  JSCValue* result = jsc_value_new_from_json(jsc_value_get_context(value), json.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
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
  // Before the page's script has run there is no dispatcher yet: the page asks for the view
  // itself once it listens, so such an event may go unseen.
  if (window->view == nullptr) return {};
  const std::string script =
      "(() => { const dispatch = window.__velmoraDispatch;"
      " if (typeof dispatch === \"function\") dispatch(" +
      name + ", " + payload + "); })();";
  webkit_web_view_evaluate_javascript(window->view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

Result GtkDesktop::hide(std::string_view label) {
  Window* window = find_window(label);
  if (window == nullptr) return std::unexpected("no window " + std::string(label));
  gtk_widget_hide(window->window);
  return {};
}

Result GtkDesktop::show(std::string_view label) {
  Window* window = find_window(label);
  if (window == nullptr) return std::unexpected("no window " + std::string(label));
  gtk_widget_show(window->window);
  return {};
}

Result GtkDesktop::focus(std::string_view label) {
  Window* window = find_window(label);
  if (window == nullptr) return std::unexpected("no window " + std::string(label));
  gtk_window_present(GTK_WINDOW(window->window));
  if (window->view != nullptr) gtk_widget_grab_focus(GTK_WIDGET(window->view));
  return {};
}

}  // namespace velmora::shell::gtk
