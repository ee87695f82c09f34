#pragma once
// One compact JSON object per line, both ways, over a pair of descriptors, read and written from
// the GLib main loop without ever blocking it: what the other side does not take at once waits
// in a buffer. The app and its window host speak it over the host's standard input and output.
// Main thread only.

#include <glib.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kit/fd.hpp"

namespace velmora::shell::gtk {

class LineChannel {
 public:
  // A line that is not a JSON object is skipped.
  using OnMessage = std::function<void(const nlohmann::json& message)>;
  // Once: the input ended or failed, or a line outgrew max_line. No message follows.
  using OnEnd = std::function<void(std::string_view why)>;

  static constexpr std::size_t max_line = 8 << 20;

  // Both descriptors are made non-blocking. Either callback may destroy the channel.
  LineChannel(kit::Fd input, kit::Fd output, OnMessage on_message, OnEnd on_end);
  LineChannel(const LineChannel&) = delete;
  LineChannel& operator=(const LineChannel&) = delete;
  ~LineChannel();

  // Queues the message and writes what the other side takes now. After a failed write (the
  // other side gone) or close_output() messages are dropped: the end shows on the input.
  void send(const nlohmann::json& message);
  // Bytes written by send() that the other side has not taken yet.
  std::size_t waiting() const { return out_.size() - out_at_; }
  // The other side reads the end of its input; what still waits is dropped.
  void close_output();

 private:
  static gboolean readable(gint fd, GIOCondition condition, gpointer data);
  static gboolean writable(gint fd, GIOCondition condition, gpointer data);
  // True while the channel lives.
  bool read_now();
  void write_now();
  void end(std::string_view why);

  kit::Fd input_;
  kit::Fd output_;
  OnMessage on_message_;
  OnEnd on_end_;
  guint read_source_ = 0;
  guint write_source_ = 0;
  std::string in_;
  std::string out_;
  std::size_t out_at_ = 0;
  // Lets a callback's caller see that the callback destroyed the channel.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace velmora::shell::gtk
