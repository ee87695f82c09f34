#include "link/lines.hpp"

namespace velmora::link {

LineSplitter::Fed LineSplitter::feed(std::string_view bytes, const OnLine& on_line) {
  const std::size_t scanned = in_.size();
  in_.append(bytes);
  std::size_t start = 0;
  for (std::size_t at = in_.find('\n', scanned); at != std::string::npos;
       at = in_.find('\n', start)) {
    // Its line feed may come in the very bytes that take it past the limit.
    if (at - start > max_line_) return Fed::too_long;
    // A copy: the callback may end the splitter and its buffer with it.
    const std::string line = in_.substr(start, at - start);
    start = at + 1;
    if (!on_line(line)) return Fed::stopped;
  }
  in_.erase(0, start);
  return in_.size() > max_line_ ? Fed::too_long : Fed::more;
}

}  // namespace velmora::link
