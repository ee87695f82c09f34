#include "window/page_view.hpp"

#include <memory>
#include <string>
#include <utility>

namespace velmora::window {

namespace {

// The page's origin: velmora://app/index.html.
constexpr const char* page_scheme = "velmora";
constexpr std::string_view page_origin = "velmora://app";
constexpr const char* handler_name = "velmora";

bool is_page_uri(const char* uri) {
  const std::string_view text = uri == nullptr ? "" : uri;
  return text.starts_with(page_origin) && text.size() > page_origin.size() &&
         text[page_origin.size()] == '/';
}

void finish_not_found(WebKitURISchemeRequest* request, const char* uri) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file: %s", uri);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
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

}  // namespace

// What the context's scheme handler serves, owned by the context (freed with it).
struct PageView::Serving {
  const PageFiles* files;
  std::string content_security_policy;

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto* serving = static_cast<const Serving*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto found = serving->files->find(std::string_view(path == nullptr ? "" : path));
    if (!is_page_uri(uri) || found == serving->files->end()) {
      finish_not_found(request, uri);
      return;
    }
    const PageFile& page = found->second;
    // The bytes live as long as the view: no copy.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        page.bytes.data(), static_cast<gssize>(page.bytes.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.bytes.size()));
    const std::string mime = page.content_type.substr(0, page.content_type.find(';'));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", page.content_type.c_str());
    if (!serving->content_security_policy.empty()) {
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  serving->content_security_policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }
};

Reply::Reply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))) {}

Reply::Reply(Reply&& other) noexcept
    : reply_(std::exchange(other.reply_, nullptr)),
      context_(std::exchange(other.context_, nullptr)) {}

Reply::~Reply() {
  // Unanswered (the view or the app went first): the page's promise is left to WebKit.
  if (reply_ != nullptr) webkit_script_message_reply_unref(reply_);
  if (context_ != nullptr) g_object_unref(context_);
}

void Reply::value(const std::string& json) {
  if (reply_ == nullptr) return;
  JSCValue* result = jsc_value_new_from_json(context_, json.c_str());
  webkit_script_message_reply_return_value(reply_, result);
  g_object_unref(result);
}

void Reply::error(const std::string& text) {
  if (reply_ != nullptr) webkit_script_message_reply_return_error_message(reply_, text.c_str());
}

namespace {

gboolean script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                        gpointer data) {
  const auto& on_message = *static_cast<const PageView::OnMessage*>(data);
  gchar* message = jsc_value_to_json(value, 0);
  std::string text = message == nullptr ? "" : message;
  g_free(message);
  on_message(std::move(text), Reply(reply, jsc_value_get_context(value)));
  return TRUE;
}

std::string termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed or was killed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it went over its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "it was ended on request";
  }
  return "reason " + std::to_string(static_cast<int>(reason));
}

}  // namespace

// One evaluation under way; it may finish after the view is gone.
struct PageView::Evaluation {
  std::weak_ptr<char> alive;
  OnScriptError on_error;

  static void finished(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) g_object_unref(value);
    if (error == nullptr) return;
    // Only a script that ran and threw is the page's failure. One that never finished (the page's
    // process ended meanwhile: no result came back) is told by that end.
    const bool threw = error->domain == WEBKIT_JAVASCRIPT_ERROR &&
                       error->code == WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED;
    const std::string text = error->message == nullptr ? "" : error->message;
    g_error_free(error);
    if (threw && !evaluation->alive.expired() && evaluation->on_error) evaluation->on_error(text);
  }
};

PageView::PageView(GtkContainer* container, const PageFiles& files, std::string_view start_page,
                   const std::string& content_security_policy, OnMessage on_message,
                   OnPageEnded on_page_ended)
    : start_uri_(std::string(page_origin) + "/" + std::string(start_page)),
      on_message_(std::move(on_message)),
      on_page_ended_(std::move(on_page_ended)) {
  // A context of its own, so that releasing the view ends its processes too. The page is
  // served from memory and keeps nothing: no website data or cache on disk.
  context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_, page_scheme, Serving::serve,
                                         new Serving{&files, content_security_policy},
                                         [](gpointer data) { delete static_cast<Serving*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name,
                                                                         nullptr);
  // The view (and with it this handler) goes before on_message_ does.
  g_signal_connect(content, "script-message-with-reply-received::velmora",
                   G_CALLBACK(script_message), &on_message_);
  widget_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                    "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_add_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
  WebKitWebView* web_view = WEBKIT_WEB_VIEW(widget_);
  WebKitSettings* settings = webkit_web_view_get_settings(web_view);
  // The page's console (and any policy violation) shows up in the output.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(web_view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(web_view, "context-menu", G_CALLBACK(no_context_menu), nullptr);
  g_signal_connect(web_view, "web-process-terminated", G_CALLBACK(web_process_terminated), this);
  gtk_container_add(container, widget_);
  gtk_widget_show(widget_);
  // The page takes the keys (Escape closes).
  gtk_widget_grab_focus(widget_);
  webkit_web_view_load_uri(web_view, start_uri_.c_str());
}

void PageView::web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                      gpointer data) {
  auto* view = static_cast<PageView*>(data);
  if (view->on_page_ended_) view->on_page_ended_(termination_text(reason));
}

PageView::~PageView() {
  // Evaluations cut short by the view's end are not reported.
  alive_.reset();
  if (widget_ != nullptr) {
    WebKitUserContentManager* content =
        webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(widget_));
    g_signal_handlers_disconnect_by_data(content, &on_message_);
    // Its process ends with it: that is no page ending to tell.
    g_signal_handlers_disconnect_by_data(widget_, this);
    g_object_remove_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
    gtk_widget_destroy(widget_);
  }
  // The view held the context too; with both gone WebKit ends the context's processes.
  g_object_unref(context_);
}

void PageView::evaluate(const std::string& script, OnScriptError on_error) {
  if (widget_ == nullptr) return;
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(widget_), script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
      nullptr, Evaluation::finished, new Evaluation{alive_, std::move(on_error)});
}

void PageView::reload() {
  if (widget_ != nullptr) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(widget_), start_uri_.c_str());
}

void PageView::focus() {
  if (widget_ != nullptr) gtk_widget_grab_focus(widget_);
}

}  // namespace velmora::window
