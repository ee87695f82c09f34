#pragma once
// Cleaning and redacting text before it reaches the log: no terminal codes or control
// characters, no secrets, no query strings, no mail addresses, the home directory as "~".
// Kept free of the shared records so that the fuzz target builds it alone with clang.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct pcre2_real_code_8;

namespace velmora::log {

// One compiled regular expression (PCRE2 with UTF and Unicode properties, JIT where possible).
class Pattern {
 public:
  explicit Pattern(pcre2_real_code_8* code) : code_(code) {}
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern();
  pcre2_real_code_8* code() const { return code_; }

 private:
  pcre2_real_code_8* code_;
};

// Shown in place of the rest of a text the regular-expression engine gave up on, so that
// nothing it could not check reaches the log.
inline constexpr std::string_view unchecked = "<unchecked>";

// Removes ANSI control sequences, the control characters U+0000-U+001F and U+007F-U+009F, and
// the line and paragraph separators U+2028 and U+2029 (kit::control_or_line_separator).
// Bytes that are not UTF-8 become U+FFFD, so the result is always valid UTF-8.
std::string printable(std::string_view text);

// Masks secrets, cuts URL queries and fragments, replaces mail addresses and, when a home
// pattern is given, shows the home directory as "~". Never fails open: see `unchecked`.
std::string redact_with(std::string_view text, const Pattern* home);

// The home-directory pattern for a value of HOME; none when it is absent, not UTF-8, empty
// or made only of "/".
std::unique_ptr<const Pattern> home_pattern_for(std::optional<std::string_view> home);

// The pattern for this process's HOME, built on first use and kept for the life of the
// process; null when there is none.
const Pattern* home_pattern();

namespace detail {
// redact_with under a given PCRE2 match limit; lets tests make the engine give up.
std::string redact_with_limit(std::string_view text, const Pattern* home,
                              std::uint32_t match_limit);
}  // namespace detail

}  // namespace velmora::log
