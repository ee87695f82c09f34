#pragma once
// The note a menu's drawing writes (what make_drawable changed to draw its texts) is told when it
// says something new: when what was changed differs from what the last menu's drawing changed. A
// status that keeps a text the tray cannot show as it is writes its note once, not with every
// menu, and leaves the rest of its area's budget to other lines.

#include <optional>
#include <string>

namespace velmora::shell {

class DrawingNotes {
 public:
  // The note to tell for a menu drawn with these changes (none: nothing was changed); none when
  // it is the last menu's.
  std::optional<std::string> next(const std::optional<std::string>& changes) {
    if (changes == last_) return std::nullopt;
    last_ = changes;
    return changes;
  }

 private:
  std::optional<std::string> last_;
};

}  // namespace velmora::shell
