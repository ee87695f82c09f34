#pragma once
// The window host's side of the link with the app (shell/window_protocol.hpp): the window and
// its page as the app's messages say, the page's commands and the close button back to it.

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "kit/fd.hpp"
#include "shell/gtk_channel.hpp"
#include "window/page_view.hpp"

namespace velmora::window {

class Host {
 public:
  // Says it is ready at once. The loop should end at on_end: the app closed the input, or is
  // gone, or sent a configuration of another version.
  Host(kit::Fd input, kit::Fd output, std::function<void()> on_end);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  // The view, its web context and the window go: WebKit's processes end (see main.cpp).
  void release();

 private:
  void message(const nlohmann::json& message);
  void configure(const nlohmann::json& config);
  void page_message(std::string message, Reply reply);
  void answer(const nlohmann::json& message);
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data);

  std::function<void()> on_end_;
  std::unique_ptr<shell::gtk::LineChannel> channel_;
  PageFiles files_;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<PageView> view_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Reply> replies_;
};

}  // namespace velmora::window
