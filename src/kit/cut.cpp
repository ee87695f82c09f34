#include "kit/cut.hpp"

namespace velmora::kit {

namespace {

// Where a redacted value, key or address cannot run on: ASCII white space, quotes, a comma, a
// closing brace (the characters that end a secret-looking value).
bool ends_a_word(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case '"':
    case '\'':
    case ',':
    case '}':
      return true;
    default:
      return false;
  }
}

}  // namespace

Cut cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return Cut{text, 0};
  std::size_t end = limit;
  // A word that ends right at the limit is whole.
  if (!ends_a_word(text[limit])) {
    while (end > 0 && !ends_a_word(text[end - 1])) --end;
  }
  return Cut{text.substr(0, end), text.size() - end};
}

std::string left_out_words(std::size_t left_out) {
  if (left_out == 0) return {};
  return " \u2026 (" + std::to_string(left_out) + " bytes left out)";
}

std::string cut_text(std::string_view text, std::size_t limit) {
  const Cut made = cut(text, limit);
  std::string out(made.kept);
  out += left_out_words(made.left_out);
  return out;
}

}  // namespace velmora::kit
