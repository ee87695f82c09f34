#pragma once
// Bytes in, whole lines out: the splitting of the line channel (link/gtk_line_channel.hpp),
// apart from its descriptors and its main loop.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::link {

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}

  enum class Fed : std::uint8_t {
    more,      // every whole line was handed over; a part line waits for more bytes
    too_long,  // a line outgrew max_line: nothing of it or after it was handed over
    stopped,   // on_line asked to stop
  };

  // One line, without its line feed; false to stop at once (the splitter may be gone then:
  // nothing of it is touched again).
  using OnLine = std::function<bool(std::string_view line)>;

  // Takes the bytes and hands over, in order, each line they end.
  Fed feed(std::string_view bytes, const OnLine& on_line);
  // Forgets a part line.
  void clear() { in_.clear(); }

 private:
  std::size_t max_line_;
  std::string in_;
};

}  // namespace velmora::link
