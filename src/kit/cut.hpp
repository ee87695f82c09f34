#pragma once
// Long texts cut for one line of the log (or of standard error, or a notice meant for the log):
// a bounded prefix, and how many bytes were left out after it.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::kit {

struct Cut {
  std::string_view kept;     // a prefix of the text
  std::size_t left_out = 0;  // the bytes of the text after it
};

// The text cut to at most `limit` bytes; whole when it fits. A longer text also loses the word
// the cut falls in, back to the last white space, quote, comma or closing brace: what is kept of a
// secret or an address is then never a fragment too short for the redaction to know it (a token
// of 7 characters, half a mail address). The kept part ends at a character boundary, next to an
// ASCII character, or is empty.
Cut cut(std::string_view text, std::size_t limit);

// What follows the kept part of a cut text: " … (N bytes left out)"; empty when nothing was.
std::string left_out_words(std::size_t left_out);

// The kept part of the cut text with the words after it.
std::string cut_text(std::string_view text, std::size_t limit);

}  // namespace velmora::kit
