/*
 * Makes menu labels drawable by reading each one code point by code point, turning ill-formed
 * UTF-8 into U+FFFD and control characters into spaces, and cutting long labels to label_limit
 * characters ending in "…". Each label's findings go into one TextChanges shared across the menu
 * tree, and changes_line turns the totals into a single log sentence.
 */
#include "shell/menu_text.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "kit/text.hpp"

namespace velmora::shell {

namespace {

constexpr std::string_view ellipsis = "\u2026";

std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

void make_drawable(std::vector<MenuEntry>& entries, TextChanges& changes) {
  for (MenuEntry& entry : entries) {
    entry.label = drawable_text(entry.label, changes);
    // Submenus add to the same totals, so the log line counts every level of the menu.
    make_drawable(entry.children, changes);
  }
}

}  // namespace

std::string drawable_text(std::string_view text, TextChanges& changes) {
  TextChanges found;
  std::string shown;
  std::size_t chars = 0;
  // Where the text stands after label_limit - 1 characters: a cut goes back there.
  std::size_t before_last = 0;
  TextChanges found_before_last;
  for (std::size_t at = 0; at < text.size();) {
    // The snapshot is taken before the 120th character is read. A 120-character text is never cut,
    // because the loop ends first. With 121 or more, the 120th character gives way to "…", so 119
    // characters plus the ellipsis make 120.
    if (chars == label_limit - 1) {
      before_last = shown.size();
      found_before_last = found;
    }
    if (chars == label_limit) {
      // One more character than a label shows: the last one shown becomes "…".
      shown.resize(before_last);
      shown += ellipsis;
      // Changes inside the dropped 120th character are not counted.
      found = found_before_last;
      found.cut = 1;
      break;
    }
    const std::size_t begin = at;
    const std::int32_t cp = kit::next_code_point(text, at);
    ++chars;
    if (cp < 0) {
      shown += kit::replacement_character;
      ++found.not_utf8;
    } else if (kit::control_or_line_separator(cp)) {
      shown += ' ';
      ++found.controls;
    } else {
      shown.append(text.substr(begin, at - begin));
    }
  }
  // A text counts once in texts, however many changes it had.
  if (found != TextChanges{}) {
    ++changes.texts;
    changes.controls += found.controls;
    changes.not_utf8 += found.not_utf8;
    changes.cut += found.cut;
  }
  return shown;
}

std::optional<std::string> make_drawable(std::vector<MenuEntry>& entries) {
  TextChanges changes;
  make_drawable(entries, changes);
  return changes_line(changes);
}

std::optional<std::string> changes_line(const TextChanges& changes) {
  if (changes.texts == 0) return std::nullopt;
  const std::string limit = std::to_string(label_limit) + " characters";
  std::vector<std::string> had;
  if (changes.controls > 0) {
    had.push_back(counted(changes.controls, "control character shown as a space",
                          "control characters shown as spaces"));
  }
  if (changes.not_utf8 > 0) {
    had.push_back(counted(changes.not_utf8, "byte sequence that is not UTF-8 shown as U+FFFD",
                          "byte sequences that are not UTF-8 shown as U+FFFD"));
  }
  std::string line;
  // For example, one text with 2 controls that was also cut reads "a menu text had 2 control
  // characters shown as spaces, and was cut to 120 characters".
  if (changes.texts == 1) {
    line = "a menu text";
    if (!had.empty()) line += " had " + had.front();
    if (had.size() > 1) line += " and " + had.back();
    if (changes.cut > 0) line += (had.empty() ? " was cut to " : ", and was cut to ") + limit;
    return line;
  }
  // With several texts, the cut becomes one more listed item, such as "1 cut to 120 characters".
  if (changes.cut > 0) had.push_back(std::to_string(changes.cut) + " cut to " + limit);
  line = std::to_string(changes.texts) + " menu texts were changed to be shown: ";
  for (std::size_t i = 0; i < had.size(); ++i) line += (i > 0 ? ", " : "") + had[i];
  return line;
}

}  // namespace velmora::shell
