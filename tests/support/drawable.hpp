#pragma once
// What the tray can draw: every label of a core menu, and whether a text is one the tray shows
// as it is (UTF-8, no control character, at most the label limit).

#include <string>
#include <variant>
#include <vector>

#include "core/types.hpp"
#include "kit/text.hpp"
#include "shell/menu_text.hpp"

namespace velmora::testing {

// The labels of the menu, submenus' children after their submenu, in order.
inline void menu_labels(const std::vector<core::MenuItem>& items, std::vector<std::string>& out) {
  for (const auto& item : items) {
    std::visit(
        [&](const auto& entry) {
          using Entry = std::decay_t<decltype(entry)>;
          if constexpr (std::is_same_v<Entry, core::MenuItem::Label>) {
            out.push_back(entry.text);
          } else if constexpr (std::is_same_v<Entry, core::MenuItem::Submenu>) {
            out.push_back(entry.label);
            menu_labels(entry.items, out);
          } else if constexpr (!std::is_same_v<Entry, core::MenuItem::Separator>) {
            out.push_back(entry.label);
          }
        },
        item.value);
  }
}

inline std::vector<std::string> menu_labels(const std::vector<core::MenuItem>& items) {
  std::vector<std::string> out;
  menu_labels(items, out);
  return out;
}

inline bool drawable(std::string_view text) {
  if (!kit::valid_utf8(text)) return false;
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size(); ++chars) {
    const auto cp = kit::next_code_point(text, at);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) return false;
  }
  return chars <= shell::label_limit;
}

// The label the tray shows for a text.
inline std::string shown(std::string_view text) {
  shell::TextChanges changes;
  return shell::drawable_text(text, changes);
}

}  // namespace velmora::testing
