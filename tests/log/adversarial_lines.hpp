#pragma once
// Lines of up to 64 KiB built to make a backtracking engine retry at every position: a
// keyword over and over, long runs of "?", "&", "@", "." or word characters, long URLs.
// Shared by the tests and the benchmark.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::log::samples {

inline std::string repeat(std::string_view piece, std::size_t size) {
  std::string out;
  while (out.size() + piece.size() <= size) {
    out += piece;
  }
  return out;
}

// (name, line)
inline std::vector<std::pair<std::string, std::string>> adversarial_lines() {
  constexpr std::size_t size = 64 * 1024;
  return {
      {"token", repeat("token", size)},
      {"token_space", repeat("token ", size)},
      {"token_equals", repeat("token=", size)},
      {"token_spaces_x", "token" + repeat(" ", size - 16) + "x"},
      {"quoted_token", repeat("\"token\" ", size)},
      {"api_hyphen", repeat("api-", size)},
      {"api_key", repeat("api-key", size)},
      {"questions", repeat("?", size)},
      {"questions_equals", repeat("?", size - 1) + "="},
      {"question_token", repeat("?token", size)},
      {"question_token_equals", repeat("?token", size - 8) + "="},
      {"ampersands", repeat("&", size)},
      {"ampersand_key", repeat("&key=", size)},
      {"ats", repeat("@", size)},
      {"a_at_b_dot", repeat("a@b.", size)},
      {"dotted_at", repeat("x.y@", size)},
      {"mail_long_domain", "a@" + repeat("b.", size - 8)},
      {"word_then_at", repeat("a", size - 8) + "@" + "b.c"},
      {"dots", repeat(".", size)},
      {"dots_scheme", repeat("a.", size - 8) + "://x"},
      {"word", repeat("a", size)},
      {"words", repeat("a ", size)},
      {"schemes", repeat("http://", size)},
      {"long_url", "https://example.com/" + repeat("a/", size - 32) + "?q=1"},
      {"long_url_no_query", "https://example.com/" + repeat("a/", size - 32)},
      {"bearers", repeat("Bearer ", size)},
      {"key_prefixes", repeat("sk-", size)},
      {"home_dots", repeat("/home/u.", size)},
  };
}

}  // namespace velmora::log::samples
