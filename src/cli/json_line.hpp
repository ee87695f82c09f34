#pragma once
// Strict reading of the one-line JSON answers of the companion CLI (sign-in reports, the
// sign-in state, the log export): the output split into lines, and one object read with every
// repeated key counted, which the library's own reader would silently collapse into the last.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::cli::json_line {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Object, Array };

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // the decoded string, for Kind::String
  bool operator==(const Value&) const = default;
};

// What one object held for the keys asked about (top level only).
struct Fields {
  std::vector<std::optional<Value>> values;  // per asked key: its value, the last when repeated
  std::vector<unsigned> counts;              // per asked key: how often it was given
  bool repeated = false;                     // some top-level key, asked or not, came twice
};

// Exactly one JSON object, with nothing but JSON white space around it; nothing otherwise
// (no JSON, another value, text after it, a byte order mark, a NUL byte).
std::optional<Fields> read_object(std::string_view line, std::span<const std::string_view> keys);

}  // namespace velmora::cli::json_line
