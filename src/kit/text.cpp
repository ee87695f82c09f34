/*
 * UTF-8 helpers built on ICU's U8_NEXT: decoding one code point, validation, control-character
 * tests, a lossy copy that replaces ill-formed bytes and drops a chosen class of characters, and
 * splitting and cutting text by lines, a separator or a character count.
 */
#include "kit/text.hpp"

#include <unicode/utf8.h>

namespace velmora::kit {

// Decodes the code point at position at and advances at past it, or past the maximal ill-formed
// subpart; a negative result marks ill-formed input. at must be below bytes.size().
std::int32_t next_code_point(std::string_view bytes, std::size_t& at) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  auto i = static_cast<std::int64_t>(at);
  const auto n = static_cast<std::int64_t>(bytes.size());
  UChar32 c = 0;
  // ICU steps over the maximal subpart of an ill-formed sequence.
  U8_NEXT(s, i, n, c);
  at = static_cast<std::size_t>(i);
  return c;
}

bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII bytes are always valid and skip the decoder.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    if (next_code_point(bytes, i) < 0) return false;
  }
  return true;
}

// C0 controls, DEL and the C1 range 0x80 to 0x9F.
bool control_character(std::int32_t c) { return (c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F); }

bool control_or_line_separator(std::int32_t c) {
  return control_character(c) || c == 0x2028 || c == 0x2029;
}

bool has_control_or_line_separator(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    // A negative result for ill-formed bytes is no control, so such bytes alone never make this
    // true.
    if (control_or_line_separator(next_code_point(text, at))) return true;
  }
  return false;
}

namespace {

bool dropped(Drop drop, std::int32_t c) {
  switch (drop) {
    case Drop::nothing:
      return false;
    case Drop::controls:
      return control_or_line_separator(c);
    case Drop::tab_newline:
      return c == '\t' || c == '\n' || c == '\r';
  }
  return false;
}

}  // namespace

void append_lossy(std::string& out, std::string_view bytes, Drop drop) {
  // Kept characters only extend the pending run; a dropped or ill-formed one flushes the run
  // before it, so for "a\tb" with Drop::tab_newline the output gets "a" and then "b", and each
  // ill-formed subpart becomes one replacement_character.
  std::size_t kept = 0;  // start of the run of bytes copied as they are
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // Printable ASCII is never dropped.
    if (b >= 0x20 && b < 0x7f) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    std::int32_t c = b;
    if (b < 0x80) {
      ++i;
    } else {
      c = next_code_point(bytes, i);
    }
    if (c >= 0 && !dropped(drop, c)) continue;
    out.append(bytes.substr(kept, start - kept));
    if (c < 0) out.append(replacement_character);
    kept = i;
  }
  out.append(bytes.substr(kept));
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_lossy(out, bytes);
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // A trailing newline gives no empty last line, and \r is removed only before \n: "a\r\nb\n"
    // gives "a" and "b", while a final "x\r" with no newline stays as it is.
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string_view> split(std::string_view text, char at) {
  // Unlike split_lines, an empty text gives one empty piece and a trailing separator an empty last
  // piece: "a,b," on ',' gives "a", "b" and "".
  std::vector<std::string_view> pieces;
  while (true) {
    const auto end = text.find(at);
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

std::string first_chars(std::string_view text, std::size_t n) {
  // Every byte that is not a UTF-8 continuation byte starts a character, and the text is cut
  // before the start of character n+1: first_chars("héllo", 2) keeps "hé", three bytes.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == n) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

}  // namespace velmora::kit
