/*
 * Decides from a desktop entry's text whether it names a live application, reading its lines once
 * and keeping nothing after the call.
 */
#include "workflows/desktop_entry.hpp"

#include <string>
#include <string_view>

namespace velmora::workflows::desktop {

namespace {

// Leading spaces and tabs go, and trailing carriage returns go too, so CRLF files read like LF
// ones.
std::string_view trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

bool live_application(std::istream& in) {
  std::string line;
  bool in_group = false;
  bool application = false;
  bool hidden = false;
  while (std::getline(in, line)) {
    const std::string_view text = trimmed(line);
    if (text.empty() || text.starts_with('#')) continue;
    if (text.starts_with('[')) {
      if (in_group) break;  // only the first group counts
      // A different group seen first is skipped without stopping, so the scan ends only at the
      // header after the Desktop Entry group.
      in_group = text == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trimmed(text.substr(0, equals));
    const std::string_view value = trimmed(text.substr(equals + 1));
    if (key == "Type") application = value == "Application";
    if (key == "Hidden") hidden = value == "true";
  }
  return application && !hidden;
}

}  // namespace velmora::workflows::desktop
