#pragma once
// The window program's side of the link with the app (link/protocol.hpp): the window and its page
// as the app's messages say, the page's commands and the user's close back to it. The window's
// settings and page are this program's own, built in.

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kit/fd.hpp"
#include "link/gtk_line_channel.hpp"
#include "link/protocol.hpp"
#include "window/page_view.hpp"

namespace velmora::window {

class Host {
 public:
  // Says it is ready at once. The loop should end at on_end: the app closed the input, or is
  // gone, or is of another version.
  Host(kit::Fd input, kit::Fd output, std::function<void()> on_end);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  // The view, its web context and the window go: WebKit's processes end (see main.cpp).
  void release();

 private:
  void line(std::string_view line);
  void hello(const link::protocol::Hello& hello);
  void handle(const link::protocol::ToWindow& message);
  void page_message(std::string message, Reply reply);
  void answer(const link::protocol::Answer& answer);
  void send(const link::protocol::ToApp& message);
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data);

  std::function<void()> on_end_;
  std::unique_ptr<link::LineChannel> channel_;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<PageView> view_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Reply> replies_;
};

}  // namespace velmora::window
