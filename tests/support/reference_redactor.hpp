#pragma once
// The log's redactions written plainly and applied with pcre2_substitute: the reference that the
// tuned patterns and their replacement loop must agree with on every text. Header-only, so that
// the fuzz target, built from a few sources with clang, compiles it too.

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::testing {

class ReferenceRedactor {
 public:
  // `home`: the home folder as a pattern, shown as "~".
  explicit ReferenceRedactor(const std::string& home) {
    add(R"((?i)(\bAuthorization\s*:\s*(?:Bearer|Basic|Digest|Token)\s+)[^\s"',;)\]}]+)",
        "${1}<redacted>");
    add(R"((?i)(Bearer\s+)[A-Za-z0-9._\-]{8,})", "${1}<redacted>");
    add(R"(\bsk-[A-Za-z0-9_\-]{8,})", "sk-<redacted>");
    add(R"((?i)(["']?\b\w*(?:token|secret|password|passphrase|credential|api[_-]?key)\w*\b["']?\s*[:=]\s*["']?)([^\s"',}]{6,}))",
        "${1}<redacted>");
    add(R"((?i)([?&][^=\s&]*(?:token|key|secret|sig|signature)[^=\s&]*=)[^\s&]+)",
        "${1}<redacted>");
    add(R"((?i)(\b[a-z][a-z0-9+.\-]*://[^\s?#"'<>]*)[?#][^\s"'<>]*)", "${1}");
    add(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})", "<email>");
    add(home + R"((\.*(?:[^A-Za-z0-9_.\-]|$)))", "~${1}");
  }
  ReferenceRedactor(const ReferenceRedactor&) = delete;
  ReferenceRedactor& operator=(const ReferenceRedactor&) = delete;
  ~ReferenceRedactor() {
    for (auto& [code, replacement] : rules_) pcre2_code_free(code);
  }

  // None when the engine gave up on the text.
  std::optional<std::string> apply(std::string text) const {
    for (const auto& [code, replacement] : rules_) {
      std::string out(text.size() * 4 + 64, '\0');
      PCRE2_SIZE length = out.size();
      const int rc = pcre2_substitute(
          code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_SUBSTITUTE_GLOBAL,
          nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
          reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
      if (rc < 0) return std::nullopt;
      out.resize(length);
      text = std::move(out);
    }
    return text;
  }

 private:
  // The patterns are fixed here, so one that does not compile is a fault of this file.
  void add(std::string_view pattern, std::string replacement) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
    if (code == nullptr) std::abort();
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    rules_.emplace_back(code, std::move(replacement));
  }

  std::vector<std::pair<pcre2_code*, std::string>> rules_;
};

}  // namespace velmora::testing
