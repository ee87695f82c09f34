#pragma once
// Text chores shared by every module: checking and decoding UTF-8, splitting into lines and
// pieces, cutting to a number of characters.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::kit {

// U+FFFD REPLACEMENT CHARACTER in UTF-8, what every lossy decoder puts for ill-formed bytes.
inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view bytes);

// The code point of the sequence at bytes[at], and at moved past it; -1 for an ill-formed
// sequence, with at moved past its maximal subpart (at least one byte).
std::int32_t next_code_point(std::string_view bytes, std::size_t& at);

// A control character: C0 (U+0000-U+001F), DEL and C1 (U+007F-U+009F), Unicode's category Cc.
// Takes a code point; -1 (an ill-formed sequence, next_code_point) is none.
bool control_character(std::int32_t c);

// A control character or one of the separators U+2028 (line) and U+2029 (paragraph): what
// breaks a text that must show as one line (a menu label, a path told in a message).
bool control_or_line_separator(std::int32_t c);

// Whether a UTF-8 text holds a control_or_line_separator (ill-formed bytes are neither).
bool has_control_or_line_separator(std::string_view text);

// What a lossy decoding leaves out besides decoding.
enum class Drop : std::uint8_t {
  nothing,
  controls,     // every control_or_line_separator, as the log keeps them out
  tab_newline,  // "\t", "\n" and "\r", as the URL Standard strips them
};

// Appends bytes as valid UTF-8: every maximal ill-formed subsequence becomes one U+FFFD (the
// practice of the Unicode and WHATWG Encoding Standards), and the `drop` characters go.
void append_lossy(std::string& out, std::string_view bytes, Drop drop = Drop::nothing);

// append_lossy into a new string.
std::string lossy(std::string_view bytes);

// The lines of a text: each ends at "\n", a "\r" right before it goes with it, and a final
// "\n" starts no empty last line. A last line without "\n" counts.
std::vector<std::string_view> split_lines(std::string_view text);

// The pieces of a text between each occurrence of a separator (empty pieces kept).
std::vector<std::string_view> split(std::string_view text, char at);

// The first n characters of UTF-8 text (every byte that is no continuation byte starts one).
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace velmora::kit
