#pragma once
// The page's web view: the embedded files served from memory under our own scheme with the
// security policy as a response header, the page's messages through a script message handler
// with reply, no way off our files, no context menu, the page's console in the output, and the
// end of the page's web process told to its owner.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::window {

// One page file, by path ("/index.html").
struct PageFile {
  std::string content_type;  // with its parameters: "text/html; charset=utf-8"
  std::string bytes;
};
using PageFiles = std::map<std::string, PageFile, std::less<>>;

// The promise a page message waits on: answered once, from the main thread, maybe later.
class Reply {
 public:
  Reply(WebKitScriptMessageReply* reply, JSCContext* context);
  Reply(Reply&& other) noexcept;
  Reply& operator=(Reply&&) = delete;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void value(const std::string& json);
  void error(const std::string& text);

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

class PageView {
 public:
  // The page's message as JSON text ({cmd, args}) and its reply.
  using OnMessage = std::function<void(std::string message, Reply reply)>;
  // The page's web process ended (a crash, a kill, its memory limit), in words: the view shows
  // its last picture and takes no input until reload().
  using OnPageEnded = std::function<void(std::string why)>;
  // What a script threw.
  using OnScriptError = std::function<void(std::string error)>;

  // Adds the view to the container (shown, with the keyboard focus) and loads the start page.
  // The files are served from where they lie: they must outlive the view.
  PageView(GtkContainer* container, const PageFiles& files, std::string_view start_page,
           const std::string& content_security_policy, OnMessage on_message,
           OnPageEnded on_page_ended);
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;
  // Destroys the view and drops its web context: WebKit's processes for it end.
  ~PageView();

  // Runs a script in the page's main world; its result is ignored, what it throws goes to
  // on_error (not called once the view is gone).
  void evaluate(const std::string& script, OnScriptError on_error);
  // Loads the start page anew: after its web process ended, in a new one.
  void reload();
  void focus();

 private:
  struct Serving;
  struct Evaluation;
  static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                     gpointer data);

  GtkWidget* widget_ = nullptr;  // the container owns it; cleared when it is destroyed
  WebKitWebContext* context_ = nullptr;
  std::string start_uri_;
  OnMessage on_message_;
  OnPageEnded on_page_ended_;
  // Lets an evaluation that finishes later see that the view is gone.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace velmora::window
