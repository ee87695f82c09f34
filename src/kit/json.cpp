#include "kit/json.hpp"

#include <locale.h>
#include <stdlib.h>
#include <unicode/utf8.h>

#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

namespace velmora::kit::json {

namespace {

using Json = nlohmann::json;

// What the parser would refuse in a JSON text, found in one pass over it (strings followed
// through their escapes, numbers taken whole) and mended in a copy made only when needed: a
// lone surrogate escape becomes \uFFFD, a number beyond a double's range becomes 0. Both kinds
// are noted by their order in the text, which is the order of the parser's events.
struct Mended {
  std::string text;  // the mended copy; empty when nothing needed mending
  bool changed = false;
  struct Huge {
    std::size_t number;  // which number of the text, from 0
    bool negative;
  };
  std::vector<Huge> huge;
  struct Lone {
    std::size_t string;    // which string of the text (keys and values), from 0
    std::string_view raw;  // its text between the quotes, as written
  };
  std::vector<Lone> lone;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \u escape at text[at], or -1.
int escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, the whole token.
bool number_token(std::string_view token) {
  std::size_t at = 0;
  const auto digits = [&] {
    const std::size_t from = at;
    while (at < token.size() && is_digit(token[at])) ++at;
    return at > from;
  };
  if (at < token.size() && token[at] == '-') ++at;
  if (at < token.size() && token[at] == '0') {
    ++at;
  } else if (!digits()) {
    return false;
  }
  if (at < token.size() && token[at] == '.') {
    ++at;
    if (!digits()) return false;
  }
  if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
    ++at;
    if (at < token.size() && (token[at] == '+' || token[at] == '-')) ++at;
    if (!digits()) return false;
  }
  return at == token.size();
}

// A number token the parser turns into an infinite double. Its conversion is the C library's,
// as the parser's; here in the "C" locale, which the parser matches by its own means.
bool beyond_double(std::string_view token) {
  // Below 309 digits only an exponent reaches DBL_MAX (about 1.8e308).
  if (token.find_first_of("eE") == std::string_view::npos && token.size() < 309) return false;
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  if (c_locale == nullptr) return false;  // the parser then refuses the text, as it always did
  const std::string copy(token);
  return std::isinf(strtod_l(copy.c_str(), nullptr, c_locale));
}

Mended mend(std::string_view text) {
  Mended mended;
  std::size_t copied = 0;  // text before this is in mended.text (once changed)
  const auto replace = [&](std::size_t at, std::size_t length, std::string_view with) {
    mended.text.append(text.substr(copied, at - copied));
    mended.text.append(with);
    copied = at + length;
    mended.changed = true;
  };
  std::size_t numbers = 0;
  std::size_t strings = 0;
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (c == '"') {
      const std::size_t begin = ++at;
      bool lone = false;
      while (at < text.size() && text[at] != '"') {
        if (text[at] != '\\') {
          ++at;
          continue;
        }
        const int unit = escaped_unit(text, at);
        if (unit < 0) {
          at += 2;  // any other escape; the parser judges it
        } else if (high_surrogate(unit) && low_surrogate(escaped_unit(text, at + 6))) {
          at += 12;
        } else if (high_surrogate(unit) || low_surrogate(unit)) {
          replace(at, 6, "\\uFFFD");
          lone = true;
          at += 6;
        } else {
          at += 6;
        }
      }
      if (lone) mended.lone.push_back({strings, text.substr(begin, at - begin)});
      ++strings;
      ++at;
    } else if (c == '-' || is_digit(c)) {
      const std::size_t begin = at;
      while (at < text.size() && (is_digit(text[at]) || text[at] == '-' || text[at] == '+' ||
                                  text[at] == '.' || text[at] == 'e' || text[at] == 'E')) {
        ++at;
      }
      // A run that is no number token makes the text no JSON: the parser says so.
      const std::string_view token = text.substr(begin, at - begin);
      if (number_token(token) && beyond_double(token)) {
        replace(begin, token.size(), "0");
        mended.huge.push_back({numbers, token.front() == '-'});
      }
      ++numbers;
    } else {
      ++at;
    }
  }
  if (mended.changed) mended.text.append(text.substr(copied));
  return mended;
}

// Also a surrogate, as its three bytes.
void append_code_point(std::string& out, std::uint32_t cp) {
  char bytes[U8_MAX_LENGTH];
  std::size_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, cp);
  out.append(bytes, length);
}

// Which key a string holding lone surrogates names, for telling repeated keys: its code units,
// a lone surrogate written as its three bytes (WTF-8). Such bytes are never UTF-8, so the key
// equals no key without one, and two such keys are equal only when their code units are. The
// string is one the parser has read, mended.
std::string exact_key(std::string_view raw) {
  std::string key;
  for (std::size_t at = 0; at < raw.size();) {
    if (raw[at] != '\\') {
      key += raw[at++];
      continue;
    }
    const int unit = escaped_unit(raw, at);
    if (unit < 0) {
      const char c = raw[at + 1];
      key += c == 'b'   ? '\b'
             : c == 'f' ? '\f'
             : c == 'n' ? '\n'
             : c == 'r' ? '\r'
             : c == 't' ? '\t'
                        : c;
      at += 2;
    } else if (high_surrogate(unit) && low_surrogate(escaped_unit(raw, at + 6))) {
      const int low = escaped_unit(raw, at + 6);
      append_code_point(key, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                                 (static_cast<std::uint32_t>(low) - 0xDC00));
      at += 12;
    } else {
      append_code_point(key, static_cast<std::uint32_t>(unit));
      at += 6;
    }
  }
  return key;
}

// The parser's SAX interface over Events: depth counted, the keys of each open object kept.
class Handler {
 public:
  Handler(Events& events, Top top, const Mended& mended)
      : events_(events), top_(top), mended_(mended) {}

  bool null() { return scalar({Scalar::Kind::Null}); }
  bool boolean(bool value) { return scalar({Scalar::Kind::Bool, value}); }
  bool number_integer(Json::number_integer_t value) {
    return number({Scalar::Kind::Int, false, value});
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    return number({Scalar::Kind::Unsigned, false, 0, value});
  }
  bool number_float(Json::number_float_t value, const Json::string_t&) {
    return number({Scalar::Kind::Float, false, 0, 0, nullptr, value});
  }
  bool string(Json::string_t& value) {
    lone_string();
    return scalar({Scalar::Kind::String, false, 0, 0, &value});
  }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() {
    keys_.pop_back();
    return close();
  }
  bool end_array() { return close(); }

  bool key(Json::string_t& name) {
    const auto* lone = lone_string();
    const bool repeated = !keys_.back().insert(lone ? exact_key(lone->raw) : name).second;
    return events_.key(depth_, name, repeated);
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  bool scalar(const Scalar& value) {
    if (depth_ == 0 && top_ == Top::object) return false;
    return events_.scalar(depth_, value);
  }

  // A number, as written unless it was mended: then the infinity it stands for.
  bool number(Scalar value) {
    const auto& huge = mended_.huge;
    if (next_huge_ < huge.size() && huge[next_huge_].number == numbers_) {
      constexpr double infinity = std::numeric_limits<double>::infinity();
      value = {Scalar::Kind::Float};
      value.floating = huge[next_huge_++].negative ? -infinity : infinity;
    }
    ++numbers_;
    return scalar(value);
  }

  // Counts one string of the text; the note on it when it held a lone surrogate.
  const Mended::Lone* lone_string() {
    const auto& lone = mended_.lone;
    const Mended::Lone* found = nullptr;
    if (next_lone_ < lone.size() && lone[next_lone_].string == strings_)
      found = &lone[next_lone_++];
    ++strings_;
    return found;
  }

  bool open(bool object) {
    if (depth_ == 0 && top_ == Top::object && !object) return false;
    if (!events_.open(depth_, object)) return false;
    if (object) keys_.emplace_back();
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    events_.close(depth_);
    return true;
  }

  Events& events_;
  Top top_;
  const Mended& mended_;
  std::size_t depth_ = 0;
  std::vector<std::unordered_set<std::string>> keys_;  // one per open object
  std::size_t numbers_ = 0;
  std::size_t strings_ = 0;
  std::size_t next_huge_ = 0;
  std::size_t next_lone_ = 0;
};

// Accepts everything but a repeated key.
class NoRepeats final : public Events {
 public:
  bool key(std::size_t, std::string&, bool repeated) override { return !repeated; }
  bool scalar(std::size_t, const Scalar&) override { return true; }
  bool open(std::size_t, bool) override { return true; }
};

}  // namespace

bool misread(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos;
}

namespace {

// text, already mended into `mended`, read with the parser.
bool read_mended(std::string_view text, const Mended& mended, Events& events, Top top) {
  const std::string_view parsed = mended.changed ? std::string_view(mended.text) : text;
  Handler handler(events, top, mended);
  return Json::sax_parse(parsed.data(), parsed.data() + parsed.size(), &handler,
                         Json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false);
}

}  // namespace

bool read(std::string_view text, Events& events, Top top) {
  if (misread(text)) return false;
  try {
    return read_mended(text, mend(text), events, top);
  } catch (...) {
    // Only allocation can throw here; a text too large to hold is refused as well.
    return false;
  }
}

std::optional<nlohmann::json> parse(std::string_view text) {
  if (misread(text)) return std::nullopt;
  try {
    const Mended mended = mend(text);
    NoRepeats no_repeats;
    if (!read_mended(text, mended, no_repeats, Top::any)) return std::nullopt;
    // The numbers that were mended become the infinities they stand for, in the text's order.
    std::size_t numbers = 0;
    std::size_t next = 0;
    const Json::parser_callback_t restore = [&](int, Json::parse_event_t event, Json& value) {
      if (event != Json::parse_event_t::value || !value.is_number()) return true;
      if (next < mended.huge.size() && mended.huge[next].number == numbers) {
        constexpr double infinity = std::numeric_limits<double>::infinity();
        value = mended.huge[next++].negative ? -infinity : infinity;
      }
      ++numbers;
      return true;
    };
    Json value = mended.changed
                     ? Json::parse(mended.text.begin(), mended.text.end(), restore, false)
                     : Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (...) {
    // The text was read once already: only allocation can fail here.
    return std::nullopt;
  }
}

}  // namespace velmora::kit::json

namespace velmora::kit {

std::optional<JsonText> JsonText::of(std::string text) {
  // A line feed may only stand as white space between tokens; none is ever needed there. White
  // space around the value would not survive being cut out of a line, nor a key twice a strict
  // reader.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  if (text.empty() || space(text.front()) || space(text.back()) ||
      text.find('\n') != std::string::npos || !json::parse(text)) {
    return std::nullopt;
  }
  return JsonText(std::move(text));
}

}  // namespace velmora::kit
