// The web view module: a WebKit view of the embedded page, served from memory under our own
// scheme with the security policy as a response header, and the page's messages answered through
// a script message handler with reply. Built as velmora-webview.so, the only part of the app
// that links WebKit; the executable reaches it through the table of shell/gtk_webview.hpp.
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>

#include "shell/gtk_webview.hpp"

struct VelmoraWebView {
  GtkWidget* widget = nullptr;  // the container owns it; cleared when it is destroyed
  WebKitWebContext* context = nullptr;
};

namespace {

constexpr const char* handler_name = "velmora";

// What a context's scheme handler serves, owned by the context (freed with it).
struct Serving {
  VelmoraWebHost host;
  std::string content_security_policy;
};

bool is_page_uri(const char* uri) {
  const std::string_view text = uri == nullptr ? "" : uri;
  const std::string_view origin = VELMORA_PAGE_ORIGIN;
  return text.starts_with(origin) && text.size() > origin.size() && text[origin.size()] == '/';
}

void finish_not_found(WebKitURISchemeRequest* request, const char* uri) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file: %s", uri);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
  const auto* serving = static_cast<const Serving*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  VelmoraPageFile page{};
  if (!is_page_uri(uri) ||
      serving->host.page_file(serving->host.data, webkit_uri_scheme_request_get_path(request),
                              &page) == 0) {
    finish_not_found(request, uri);
    return;
  }
  // The bytes live in the desktop's configuration for the whole run: no copy.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(page.bytes, static_cast<gssize>(page.size), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.size));
  const std::string_view content_type = page.content_type;
  const std::string mime(content_type.substr(0, content_type.find(';')));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", page.content_type);
  if (!serving->content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                serving->content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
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

gboolean script_message(WebKitUserContentManager*, JSCValue* value,
                        WebKitScriptMessageReply* reply, gpointer data) {
  const auto* host = static_cast<const VelmoraWebHost*>(data);
  gchar* message = jsc_value_to_json(value, 0);
  char* answer = nullptr;
  const int ok = host->page_message(host->data, message == nullptr ? "" : message, &answer);
  g_free(message);
  if (ok != 0) {
    JSCValue* result =
        jsc_value_new_from_json(jsc_value_get_context(value), answer == nullptr ? "null" : answer);
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  } else {
    webkit_script_message_reply_return_error_message(reply, answer == nullptr ? "" : answer);
  }
  g_free(answer);
  return TRUE;
}

// A context of its own per view, so that releasing the view ends its processes too.
WebKitWebContext* page_context(const VelmoraViewOptions& options) {
  // The page is served from memory and keeps nothing: no website data or cache on disk.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  auto serving = std::make_unique<Serving>(options.host, options.content_security_policy);
  webkit_web_context_register_uri_scheme(
      context, VELMORA_PAGE_SCHEME, serve_page_file, serving.release(),
      [](gpointer data) { std::unique_ptr<Serving>(static_cast<Serving*>(data)); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, VELMORA_PAGE_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, VELMORA_PAGE_SCHEME);
  return context;
}

VelmoraWebView* create(GtkContainer* container, const VelmoraViewOptions* options) {
  auto view = std::make_unique<VelmoraWebView>();
  view->context = page_context(*options);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name,
                                                                         nullptr);
  g_signal_connect_data(
      content, "script-message-with-reply-received::velmora", G_CALLBACK(script_message),
      std::make_unique<VelmoraWebHost>(options->host).release(),
      [](gpointer data, GClosure*) {
        std::unique_ptr<VelmoraWebHost>(static_cast<VelmoraWebHost*>(data));
      },
      GConnectFlags(0));
  view->widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", view->context,
                                         "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_add_weak_pointer(G_OBJECT(view->widget), reinterpret_cast<gpointer*>(&view->widget));
  WebKitWebView* web_view = WEBKIT_WEB_VIEW(view->widget);
  WebKitSettings* settings = webkit_web_view_get_settings(web_view);
  // The page's console (and any policy violation) shows up in the app's output.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(web_view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(web_view, "context-menu", G_CALLBACK(no_context_menu), nullptr);
  gtk_container_add(container, view->widget);
  gtk_widget_show(view->widget);
  // The page takes the keys (Escape closes).
  gtk_widget_grab_focus(view->widget);
  webkit_web_view_load_uri(web_view, options->start_uri);
  return view.release();
}

void release(VelmoraWebView* released) {
  const std::unique_ptr<VelmoraWebView> view(released);
  if (!view) return;
  if (view->widget != nullptr) {
    g_object_remove_weak_pointer(G_OBJECT(view->widget),
                                 reinterpret_cast<gpointer*>(&view->widget));
    gtk_widget_destroy(view->widget);
  }
  // The view held the context too; with both gone WebKit ends the context's processes.
  g_object_unref(view->context);
}

void evaluate(VelmoraWebView* view, const char* script, size_t size) {
  if (view == nullptr || view->widget == nullptr) return;
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view->widget), script,
                                      static_cast<gssize>(size), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void focus(VelmoraWebView* view) {
  if (view != nullptr && view->widget != nullptr) gtk_widget_grab_focus(view->widget);
}

constexpr VelmoraWebViewApi api{velmora_webview_abi, create, release, evaluate, focus};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VelmoraWebViewApi* velmora_webview_api() {
  return &api;
}
