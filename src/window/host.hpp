#pragma once
// The window program's side of the link with the app (link/protocol.hpp): the window and its page
// as the app's messages say, the page's commands and the user's close back to it, and what went
// wrong with the page for the app's log. The window's settings and page are this program's own,
// built in.

#include <gtk/gtk.h>

#include <cstddef>
#include <cstdint>
#include <deque>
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
  // Why the program should end, and its exit status.
  using OnEnd = std::function<void(std::string why, int status)>;
  // How often in a minute the page is loaded again after its web process ended; the next end
  // within the minute ends the program, and the app's rule for its window program takes over.
  static constexpr std::size_t page_reloads_a_minute = 3;

  // Says it is ready at once. The loop should end at on_end: the app closed the input, or is
  // gone, or is of another version, or the page's process keeps ending.
  Host(kit::Fd input, kit::Fd output, OnEnd on_end);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  // The view, its web context and the window go: WebKit's processes end (see main.cpp).
  void release();

 private:
  void line(std::string_view line);
  void hello(const link::protocol::Hello& hello);
  void handle(const link::protocol::ToWindow& message);
  void show(const link::protocol::Show& show);
  void focus(const link::protocol::Focus& focus);
  void dispatch(const link::protocol::Event& event);
  void page_message(std::string message, Reply reply);
  void page_ended(const std::string& why);
  // A line for the app's log.
  void report(std::string text);
  void answer(const link::protocol::Answer& answer);
  void send(const link::protocol::ToApp& message);
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data);

  OnEnd on_end_;
  std::unique_ptr<link::LineChannel> channel_;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<PageView> view_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Reply> replies_;
  std::deque<gint64> page_ends_;  // monotonic times within the last minute
};

}  // namespace velmora::window
