/*
 * Moves newline-ended lines both ways over two non-blocking descriptors on the GLib main loop. A
 * read source drains the input into the LineSplitter, at most read_per_turn bytes per wakeup, and
 * hands each line to on_line. send appends to out_ and writes at once, and only when the pipe is
 * full does a write source take over until out_ is empty. The alive_ token lets read_now tell
 * whether a callback destroyed the channel; read_now returns false, removing its source, once the
 * input ends or the channel is gone.
 */
#include "link/gtk_line_channel.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::link {

namespace {

// Non-blocking, read and write give EAGAIN instead of holding the loop; if F_GETFL fails the flags
// stay as they are.
void make_nonblocking(const kit::Fd& fd) {
  if (!fd) return;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

std::string too_long() {
  return "a line longer than " + std::to_string(LineChannel::max_line) + " bytes";
}

}  // namespace

LineChannel::LineChannel(kit::Fd input, kit::Fd output, OnLine on_line, OnEnd on_end)
    : input_(std::move(input)),
      output_(std::move(output)),
      on_line_(std::move(on_line)),
      on_end_(std::move(on_end)) {
  make_nonblocking(input_);
  make_nonblocking(output_);
  if (input_) {
    read_source_ = g_unix_fd_add(
        input_.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), readable, this);
  }
}

LineChannel::~LineChannel() {
  if (read_source_ != 0) g_source_remove(read_source_);
  if (write_source_ != 0) g_source_remove(write_source_);
}

gboolean LineChannel::readable(gint, GIOCondition, gpointer data) {
  return static_cast<LineChannel*>(data)->read_now() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

bool LineChannel::read_now() {
  // Taken before any callback: if on_line destroys the channel, alive_ dies with it, this copy
  // expires and the splitter stops, so nothing of the channel is touched after.
  const std::weak_ptr<char> alive = alive_;
  char buffer[read_per_turn];
  std::size_t taken = 0;
  // One full read fills the buffer and ends the turn; what is left in the descriptor wakes the
  // source again on the next turn.
  while (taken < read_per_turn) {
    const ssize_t n = ::read(input_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Drained for now: the source stays.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      end(n == 0 ? "end of input" : std::strerror(errno));
      return false;
    }
    taken += static_cast<std::size_t>(n);
    const auto fed =
        splitter_.feed({buffer, static_cast<std::size_t>(n)}, [&](std::string_view line) {
          on_line_(line);
          return !alive.expired();
        });
    // Only when alive expired: the channel is gone, so return at once.
    if (fed == LineSplitter::Fed::stopped) return false;
    if (fed == LineSplitter::Fed::too_long) {
      end(too_long());
      return false;
    }
  }
  return true;
}

void LineChannel::end(std::string_view why) {
  // Called from the read source, which ends with this call.
  read_source_ = 0;
  splitter_.clear();
  // Last, as on_end_ may destroy the channel.
  on_end_(why);
}

void LineChannel::send(std::string_view line) {
  if (!output_) return;
  out_ += line;
  out_ += '\n';
  // While a write source waits, the new bytes go out behind the older ones when it fires.
  if (write_source_ == 0) write_now();
}

gboolean LineChannel::writable(gint, GIOCondition, gpointer data) {
  auto* channel = static_cast<LineChannel*>(data);
  channel->write_now();
  // The source stays while bytes wait and the output is open; otherwise its id is cleared before
  // it is removed.
  if (channel->output_ && channel->waiting() > 0) return G_SOURCE_CONTINUE;
  channel->write_source_ = 0;
  return G_SOURCE_REMOVE;
}

void LineChannel::write_now() {
  while (out_at_ < out_.size()) {
    const ssize_t n = ::write(output_.get(), out_.data() + out_at_, out_.size() - out_at_);
    if (n > 0) {
      out_at_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Compacts once most of the buffer is taken: with 100 bytes queued and 60 written, those 60
      // go and out_at_ becomes 0.
      if (out_at_ > out_.size() / 2) {
        out_.erase(0, out_at_);
        out_at_ = 0;
      }
      if (write_source_ == 0) {
        write_source_ =
            g_unix_fd_add(output_.get(), static_cast<GIOCondition>(G_IO_OUT | G_IO_HUP | G_IO_ERR),
                          writable, this);
      }
      return;
    }
    // The other side is gone; its end shows on the input.
    close_output();
    return;
  }
  out_.clear();
  out_at_ = 0;
}

std::size_t LineChannel::unread() const {
  int in_pipe = 0;
  // FIONREAD on the output pipe counts bytes written but not yet read by the peer; a failure
  // counts as none.
  if (!output_ || ::ioctl(output_.get(), FIONREAD, &in_pipe) != 0 || in_pipe < 0) in_pipe = 0;
  return waiting() + static_cast<std::size_t>(in_pipe);
}

void LineChannel::close_output() {
  if (write_source_ != 0) g_source_remove(write_source_);
  write_source_ = 0;
  output_.reset();
  out_.clear();
  out_at_ = 0;
}

}  // namespace velmora::link
