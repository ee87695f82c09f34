#pragma once
// One line of text per message, both ways, over a pair of descriptors, read and written from the
// GLib main loop without ever blocking it: what the other side does not take at once waits in a
// buffer. The app and its window program speak their protocol (link/protocol.hpp) over it, on the
// program's standard input and output. Main thread only.

#include <glib.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kit/fd.hpp"
#include "link/lines.hpp"

namespace velmora::link {

class LineChannel {
 public:
  // One line, without its line feed.
  using OnLine = std::function<void(std::string_view line)>;
  // Once: the input ended or failed, or a line outgrew max_line. No line follows.
  using OnEnd = std::function<void(std::string_view why)>;

  static constexpr std::size_t max_line = 8 << 20;
  // What one turn of the loop reads at most, so that a chatty peer never holds the loop: the
  // other sources of the turn (a menu's D-Bus call) wait for a few hundred lines at most.
  static constexpr std::size_t read_per_turn = 16 << 10;

  // Both descriptors are made non-blocking. Either callback may destroy the channel.
  LineChannel(kit::Fd input, kit::Fd output, OnLine on_line, OnEnd on_end);
  LineChannel(const LineChannel&) = delete;
  LineChannel& operator=(const LineChannel&) = delete;
  ~LineChannel();

  // Queues the line (which holds no line feed) and writes what the other side takes now. After a
  // failed write (the other side gone) or close_output() lines are dropped: the end shows on the
  // input.
  void send(std::string_view line);
  // Bytes given to send() that the other side has not taken yet.
  std::size_t waiting() const { return out_.size() - out_at_; }
  // Those and what the other side has not read yet of what it was written (the bytes left in a
  // pipe): none once it has taken everything.
  std::size_t unread() const;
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
  OnLine on_line_;
  OnEnd on_end_;
  guint read_source_ = 0;
  guint write_source_ = 0;
  LineSplitter splitter_{max_line};
  std::string out_;
  std::size_t out_at_ = 0;
  // Lets a callback's caller see that the callback destroyed the channel.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace velmora::link
