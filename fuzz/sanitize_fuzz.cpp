// libFuzzer target for the log sanitiser. Besides crashes it checks what the log relies on:
// the result is valid UTF-8 without control characters, printable is idempotent, and on
// short texts the tuned redactions agree with the plain patterns applied by pcre2_substitute.

#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log_text.hpp"
#include "reference_redactor.hpp"

namespace {

using velmora::log::Pattern;

void check(bool ok, const char* what, std::string_view text) {
  if (!ok) {
    std::fprintf(stderr, "sanitize_fuzz: %s (%zu bytes)\n", what, text.size());
    std::abort();
  }
}

bool utf8(std::string_view text, bool allow_controls) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int64_t n = static_cast<std::int64_t>(text.size());
  std::int64_t i = 0;
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c < 0 || (!allow_controls && (c < 0x20 || (c >= 0x7f && c <= 0x9f)))) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const velmora::testing::ReferenceRedactor* const plain =
      new velmora::testing::ReferenceRedactor("/home/fuzz");
  static const Pattern* const home = velmora::log::home_pattern_for("/home/fuzz").release();

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string clean = velmora::log::printable(input);
  check(utf8(clean, false), "printable left a control character or bad UTF-8", input);
  check(velmora::log::printable(clean) == clean, "printable is not idempotent", input);

  const std::string redacted = velmora::log::redact_with(clean, home);
  check(utf8(redacted, false), "redaction made the text unprintable", input);

  // Raw bytes too: redaction alone must cope with anything and answer in UTF-8.
  check(utf8(velmora::log::redact_with(input, home), true), "redaction left bad UTF-8", input);

  if (clean.size() <= 512) {
    if (const auto expected = plain->apply(clean)) {
      check(redacted == *expected, "tuned and plain redactions differ", input);
    }
  }
  return 0;
}
