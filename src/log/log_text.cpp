#include "log/log_text.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "kit/env.hpp"
#include "kit/text.hpp"

namespace velmora::log {

Pattern::~Pattern() { pcre2_code_free(code_); }

namespace {

// Compiles a pattern; null on failure. JIT where the machine allows it; the interpreter
// answers the same otherwise.
pcre2_code* compile(std::string_view pattern, std::uint32_t options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &error, &offset, nullptr);
  if (code != nullptr) {
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  }
  return code;
}

constexpr std::uint32_t text_options = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY;

// The fixed patterns are part of the program: one that does not compile is a build fault.
pcre2_code* compile_fixed(std::string_view pattern, std::uint32_t options) {
  pcre2_code* code = compile(pattern, options);
  if (code == nullptr) {
    std::fprintf(stderr, "log: fixed pattern does not compile: %.*s\n",
                 static_cast<int>(pattern.size()), pattern.data());
    std::abort();
  }
  return code;
}

struct Rule {
  pcre2_code* pattern;
  std::string_view replacement;
};

// The redactions in the order they apply. Each pattern matches exactly what its plain form
// (in the comment above it) matches, leftmost first; possessive and atomic parts and (*SKIP)
// only drop retries that cannot succeed, so the work stays linear in the text's length with
// or without JIT. The plain forms need up to seconds on 64 KiB lines such as "tokentoken…",
// "?token?token…=" or, without JIT, "a.a.a…://x" and "aaa…@b.b.b…".
struct Rules {
  pcre2_code* escapes;
  std::array<Rule, 7> redactions;
};

const Rules& rules() {
  // Built once and never destroyed: detached threads may log while the process exits.
  static const Rules* const built = new Rules{
      // Bytes, not characters: every byte of an ANSI sequence is ASCII, which never occurs
      // inside a multi-byte UTF-8 sequence, so this is exact on any input.
      compile_fixed(R"(\x1b\[[0-?]*[ -/]*[@-~])", 0),
      {{
          // An Authorization header's value is a credential however short it is.
          {compile_fixed(
               R"((?i)(\bAuthorization\s*:\s*(?:Bearer|Basic|Digest|Token)\s+)[^\s"',;)\]}]+)",
               text_options),
           "${1}<redacted>"},
          {compile_fixed(R"((?i)(Bearer\s+)[A-Za-z0-9._\-]{8,})", text_options), "${1}<redacted>"},
          // Secret keys of the AI service behind ChatGPT begin with "sk-".
          {compile_fixed(R"(\bsk-[A-Za-z0-9_\-]{8,})", text_options), "sk-<redacted>"},
          // (?i)(["']?\b\w*(?:token|secret|password|passphrase|credential|api[_-]?key)\w*\b
          //   ["']?\s*[:=]\s*["']?)([^\s"',}]{6,})
          // The part before the keyword (the rest of its word, a quote) always matches and is
          // kept as it is, so the match may as well begin at the keyword. From there the key
          // runs to the end of its word, and on through "-key" after a word ending in "api";
          // a start that fails fails for every later keyword up to that end.
          {compile_fixed(
               R"((?i)((?:token|secret|password|passphrase|credential|api[_-]?key)\w*+(?:(?<=api)-key\w*+)*+(*SKIP)\b["']?\s*[:=]\s*["']?)([^\s"',}]{6,}))",
               text_options),
           "${1}<redacted>"},
          // (?i)([?&][^=\s&]*(?:token|key|secret|sig|signature)[^=\s&]*=)[^\s&]+
          // A start that fails fails for every later start inside the same parameter name.
          {compile_fixed(
               R"((?i)([?&](?:[^=\s&]*?(?:token|key|secret|sig|signature)|[^=\s&]*+(*SKIP)(*FAIL))[^=\s&]*+(*SKIP)=)[^\s&]+)",
               text_options),
           "${1}<redacted>"},
          // (?i)(\b[a-z][a-z0-9+.\-]*://[^\s?#"'<>]*)[?#][^\s"'<>]*
          // A start that fails fails for every later start inside the same scheme or path.
          {compile_fixed(
               R"((?i)(\b[a-z][a-z0-9+.\-]*+(*SKIP)://[^\s?#"'<>]*+(*SKIP))[?#][^\s"'<>]*)",
               text_options),
           "${1}"},
          // [A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}
          {compile_fixed(R"([A-Za-z0-9._%+\-]++(*SKIP)@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})",
                         text_options),
           "<email>"},
      }},
  };
  return *built;
}

std::string remove_escapes(std::string_view text) {
  std::string out(text.size() + 1, '\0');
  PCRE2_SIZE length = out.size();
  const int rc =
      pcre2_substitute(rules().escapes, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                       PCRE2_SUBSTITUTE_GLOBAL, nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(""),
                       0, reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
  if (rc < 0) {
    // Nothing secret hangs on this step; the control filter still drops the escape bytes.
    return std::string(text);
  }
  out.resize(length);
  return out;
}

struct MatchData {
  explicit MatchData(pcre2_match_data* data) : data(data) {}
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  ~MatchData() { pcre2_match_data_free(data); }
  pcre2_match_data* data;
};

enum class Replaced { None, Some, GaveUp };

// Replaces every match of `rule` in `in`, left to right, into `out`. When the engine gives
// up (match or depth limit, JIT stack, memory), `out` holds the text up to where the search
// was resumed, fully handled, followed by `unchecked`; the rest is dropped.
Replaced replace_all(const Rule& rule, std::string_view in, std::string& out,
                     pcre2_match_data* match, pcre2_match_context* context) {
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(in.data());
  PCRE2_SIZE offset = 0;
  bool any = false;
  out.clear();
  for (;;) {
    const int rc =
        pcre2_match(rule.pattern, subject, in.size(), offset, PCRE2_NO_UTF_CHECK, match, context);
    if (rc == PCRE2_ERROR_NOMATCH) {
      if (!any) {
        return Replaced::None;
      }
      out.append(in.substr(offset));
      return Replaced::Some;
    }
    if (rc <= 0) {
      out.append(unchecked);
      return Replaced::GaveUp;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
    const PCRE2_SIZE begin = ovector[0];
    const PCRE2_SIZE end = ovector[1];
    out.append(in.substr(offset, begin - offset));
    // The library expands "${1}" from the match just found.
    const std::size_t before = out.size();
    PCRE2_SIZE length = rule.replacement.size() + (end - begin) + 1;
    out.resize(before + length);
    const int sub = pcre2_substitute(
        rule.pattern, subject, in.size(), offset,
        PCRE2_SUBSTITUTE_MATCHED | PCRE2_SUBSTITUTE_REPLACEMENT_ONLY | PCRE2_NO_UTF_CHECK, match,
        context, reinterpret_cast<PCRE2_SPTR>(rule.replacement.data()), rule.replacement.size(),
        reinterpret_cast<PCRE2_UCHAR*>(out.data() + before), &length);
    if (sub < 0) {
      out.resize(before);
      out.append(unchecked);
      return Replaced::GaveUp;
    }
    out.resize(before + length);
    any = true;
    if (end > begin) {
      offset = end;
    } else if (end < in.size()) {
      // No redaction matches the empty text; stepping one character keeps the loop finite.
      std::int64_t next = static_cast<std::int64_t>(end);
      U8_FWD_1(in.data(), next, static_cast<std::int64_t>(in.size()));
      out.append(in.substr(end, static_cast<std::size_t>(next) - end));
      offset = static_cast<PCRE2_SIZE>(next);
    } else {
      return Replaced::Some;
    }
  }
}

std::string redact(std::string_view text, const Pattern* home, pcre2_match_context* context) {
  std::string current;
  if (kit::valid_utf8(text)) {
    current.assign(text);
  } else {
    kit::append_lossy(current, text);
  }
  MatchData match(pcre2_match_data_create(4, nullptr));
  if (match.data == nullptr) {
    return std::string(unchecked);
  }
  std::string next;
  auto apply = [&](const Rule& rule) {
    if (replace_all(rule, current, next, match.data, context) != Replaced::None) {
      current.swap(next);
    }
  };
  for (const Rule& rule : rules().redactions) {
    apply(rule);
  }
  if (home != nullptr) {
    apply(Rule{home->code(), "~${1}"});
  }
  return current;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string stripped;
  if (text.find('\x1b') != std::string_view::npos) {
    stripped = remove_escapes(text);
    text = stripped;
  }
  std::string out;
  out.reserve(text.size());
  kit::append_lossy(out, text, kit::Drop::controls);
  return out;
}

std::string redact_with(std::string_view text, const Pattern* home) {
  return redact(text, home, nullptr);
}

namespace detail {
std::string redact_with_limit(std::string_view text, const Pattern* home,
                              std::uint32_t match_limit) {
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  if (context == nullptr) {
    return std::string(unchecked);
  }
  pcre2_set_match_limit(context, match_limit);
  pcre2_set_depth_limit(context, match_limit);
  std::string out = redact(text, home, context);
  pcre2_match_context_free(context);
  return out;
}
}  // namespace detail

std::unique_ptr<const Pattern> home_pattern_for(std::optional<std::string_view> home) {
  if (!home || !kit::valid_utf8(*home)) {
    return nullptr;
  }
  std::string_view path = *home;
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path.empty()) {
    return nullptr;
  }
  // Every ASCII character but letters and digits is escaped, so the path matches literally.
  std::string pattern;
  pattern.reserve(path.size() * 2 + 32);
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    const bool alnum = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
    if (u < 0x80 && !alnum) {
      pattern.push_back('\\');
    }
    pattern.push_back(c);
  }
  pattern.append(R"((\.*(?:[^A-Za-z0-9_.\-]|$)))");
  pcre2_code* code = compile(pattern, text_options);
  if (code == nullptr) {
    return nullptr;
  }
  return std::make_unique<const Pattern>(code);
}

const Pattern* home_pattern() {
  static const Pattern* const pattern = [] {
    const auto value = kit::process_env("HOME");
    return home_pattern_for(value ? std::optional<std::string_view>(*value) : std::nullopt)
        .release();
  }();
  return pattern;
}

}  // namespace velmora::log
