#pragma once

// Pieces shared by the URL parser's two sources (url.cpp, url_host.cpp); not an interface
// for other modules.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::url::detail {

inline constexpr int kEof = -1;

struct ByteSet {
  std::array<bool, 256> has{};
};

constexpr ByteSet c0_control_set() {
  ByteSet set;
  for (int b = 0; b < 256; ++b) set.has[static_cast<std::size_t>(b)] = b < 0x20 || b > 0x7E;
  return set;
}

constexpr ByteSet with(ByteSet set, std::string_view extra) {
  for (char c : extra) set.has[static_cast<unsigned char>(c)] = true;
  return set;
}

inline constexpr ByteSet kC0Control = c0_control_set();
inline constexpr ByteSet kFragment = with(kC0Control, " \"<>`");
inline constexpr ByteSet kQuery = with(kC0Control, " \"#<>");
inline constexpr ByteSet kSpecialQuery = with(kQuery, "'");
inline constexpr ByteSet kPath = with(kQuery, "?`{}");
inline constexpr ByteSet kUserinfo = with(kPath, "/:;=@[\\]^|");

inline bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

inline int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

inline bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Appends `in` with every byte of `set` written as "%XX", up to the first `stop` byte
// (which must be in `set`); returns where it stopped. Inline, so that each caller's loop
// is compiled for its own set (the query and path loops are the parser's hot spots).
inline std::size_t percent_encode(std::string& out, std::string_view in, const ByteSet& set,
                                  int stop = -1) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto in_set = [&](std::size_t i) {
    return static_cast<unsigned>(set.has[static_cast<unsigned char>(in[i])]);
  };
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t run = i;
    while (run + 4 <= in.size() &&
           (in_set(run) | in_set(run + 1) | in_set(run + 2) | in_set(run + 3)) == 0)
      run += 4;
    while (run < in.size() && !in_set(run)) ++run;
    out.append(in.data() + i, run - i);
    if (run == in.size()) break;
    const auto b = static_cast<unsigned char>(in[run]);
    if (b == stop) return run;
    const char escaped[3] = {'%', kHex[b >> 4], kHex[b & 0xF]};
    out.append(escaped, 3);
    i = run + 1;
  }
  return in.size();
}

// The host parser: the serialised host, or nullopt for failure. `opaque` for the hosts
// of non-special URLs.
std::optional<std::string> parse_host(std::string_view input, bool opaque);

}  // namespace velmora::url::detail
