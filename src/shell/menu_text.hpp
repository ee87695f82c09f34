#pragma once
// Menu texts as the tray can draw them. The core's menu carries what the CLI said (a problem, a
// path) as it was said; the tray shows every menu it is given, each text with the smallest
// change that makes it drawable: a control character (C0, DEL, C1, U+2028, U+2029) becomes a
// space, bytes that are not UTF-8 become U+FFFD, and a text over the limit is cut at a character
// boundary and ends with "…". Both shells use it, so tests see the labels the desktop shows.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/desktop.hpp"

namespace velmora::shell {

// The most characters (code points) a label shows, its "…" included.
inline constexpr std::size_t label_limit = 120;

// What was changed to make texts drawable.
struct TextChanges {
  std::size_t texts = 0;     // texts that changed
  std::size_t controls = 0;  // control characters shown as spaces
  std::size_t not_utf8 = 0;  // ill-formed UTF-8 sequences shown as U+FFFD
  std::size_t cut = 0;       // texts cut to label_limit characters
  bool operator==(const TextChanges&) const = default;
};

// The text as a label shows it; what was changed is added to changes. Only the part shown is
// looked at: a cut text's changes are counted up to the cut.
std::string drawable_text(std::string_view text, TextChanges& changes);

// Every label of the menu, submenus included, made drawable in place. Returns one line in plain
// words of what was changed, for the log; nothing when every text could be shown as it was.
std::optional<std::string> make_drawable(std::vector<MenuEntry>& entries);

// The line of make_drawable for these changes; nothing when there were none.
std::optional<std::string> changes_line(const TextChanges& changes);

}  // namespace velmora::shell
