// libFuzzer target for the log sanitiser. Besides crashes it checks what the log relies on:
// the result is valid UTF-8 without control characters, printable is idempotent, and on
// short texts the tuned redactions agree with the plain patterns applied by pcre2_substitute.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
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

struct Plain {
  std::vector<std::pair<pcre2_code*, std::string>> rules;

  Plain() {
    add(R"((?i)(Bearer\s+)[A-Za-z0-9._\-]{8,})", "${1}<redacted>");
    add(R"(\bsk-[A-Za-z0-9_\-]{8,})", "sk-<redacted>");
    add(R"((?i)(["']?\b\w*(?:token|secret|password|passphrase|credential|api[_-]?key)\w*\b["']?\s*[:=]\s*["']?)([^\s"',}]{6,}))",
        "${1}<redacted>");
    add(R"((?i)([?&][^=\s&]*(?:token|key|secret|sig|signature)[^=\s&]*=)[^\s&]+)",
        "${1}<redacted>");
    add(R"((?i)(\b[a-z][a-z0-9+.\-]*://[^\s?#"'<>]*)[?#][^\s"'<>]*)", "${1}");
    add(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})", "<email>");
    add(R"(/home/fuzz(\.*(?:[^A-Za-z0-9_.\-]|$)))", "~${1}");
  }

  void add(std::string_view pattern, std::string replacement) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
    if (code == nullptr) {
      std::abort();
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    rules.emplace_back(code, std::move(replacement));
  }

  // Empty when the engine gave up, so that the comparison is skipped.
  std::optional<std::string> apply(std::string text) const {
    for (const auto& [code, replacement] : rules) {
      std::string out(text.size() * 4 + 64, '\0');
      PCRE2_SIZE length = out.size();
      const int rc = pcre2_substitute(
          code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
          PCRE2_SUBSTITUTE_GLOBAL, nullptr, nullptr,
          reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
          reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
      if (rc < 0) {
        return std::nullopt;
      }
      out.resize(length);
      text = std::move(out);
    }
    return text;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Plain* const plain = new Plain;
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
