#pragma once
// The page's web view: the embedded files served from memory under our own scheme with the
// security policy as a response header, the page's messages through a script message handler
// with reply, no way off our files, no context menu, and the page's console in the output.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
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

  // Adds the view to the container (shown, with the keyboard focus) and loads the start page.
  // The files are served from where they lie: they must outlive the view.
  PageView(GtkContainer* container, const PageFiles& files, std::string_view start_page,
           const std::string& content_security_policy, OnMessage on_message);
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;
  // Destroys the view and drops its web context: WebKit's processes for it end.
  ~PageView();

  // Runs a script in the page's main world; the result and any failure are ignored.
  void evaluate(const std::string& script);
  void focus();

 private:
  struct Serving;
  GtkWidget* widget_ = nullptr;  // the container owns it; cleared when it is destroyed
  WebKitWebContext* context_ = nullptr;
  OnMessage on_message_;
};

}  // namespace velmora::window
