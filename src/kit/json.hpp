#pragma once
// Strict JSON reading: one JSON text and nothing after it, read event by event so that nesting
// costs no stack, with every repeated key reported (the library's own reader keeps the last).
//
// Every JSON text of RFC 8259 is read, also the two things the library's parser refuses before
// a reader would see them: a number too large for a double (1e400) and a \u escape that is half
// of a surrogate pair on its own ("\ud800"). The lone surrogate reaches the reader as U+FFFD; the
// number as a Float of infinite value, which a reader that must hold a number refuses, while a
// reader that skips it reads the rest of the text.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::kit::json {

// One scalar value as the parser reports it.
struct Scalar {
  enum class Kind : std::uint8_t { Null, Bool, Int, Unsigned, Float, String };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  std::string* string = nullptr;  // for Kind::String; a reader may move from it
  // For Kind::Float: ±infinity for a number beyond the range of a double.
  double floating = 0;
};

// What a reader is told; each hook returns false to refuse the text. depth is the number of
// containers open around the event: 0 for the whole text, 1 inside the top-level value.
class Events {
 public:
  // A member's key; repeated when the same object already had it.
  virtual bool key(std::size_t depth, std::string& name, bool repeated) = 0;
  virtual bool scalar(std::size_t depth, const Scalar& value) = 0;
  // An object or array begins at depth (its members are at depth + 1).
  virtual bool open(std::size_t depth, bool object) = 0;
  // The container opened at depth ends.
  virtual void close(std::size_t /*depth*/) {}

 protected:
  ~Events() = default;
};

enum class Top : std::uint8_t { any, object };

// The parser skips a leading byte order mark, which is no JSON white space, and takes a NUL
// byte for the end of the text, which would let anything after it pass. Neither can be part of
// a JSON text (a NUL is only ever written escaped), so both are refused up front.
bool misread(std::string_view text);

// True when text is one JSON value (an object with Top::object), with nothing after it but
// white space, and every hook accepted it.
bool read(std::string_view text, Events& events, Top top = Top::any);

// The value of one JSON text with no key repeated in any object; nothing otherwise. A number
// beyond the range of a double is ±infinity there (a float, never an integer).
std::optional<nlohmann::json> parse(std::string_view text);

}  // namespace velmora::kit::json

namespace velmora::kit {

// One JSON value kept as the compact text its writer produced, to be passed on as it is: never
// decoded and encoded again on its way (a lone surrogate or a huge number stays as written).
// Always one valid JSON value on one line.
class JsonText {
 public:
  // Nothing when text is not exactly one JSON value or holds a line feed.
  static std::optional<JsonText> of(std::string text);
  static JsonText null() { return JsonText("null"); }
  static JsonText empty_object() { return JsonText("{}"); }

  const std::string& text() const { return text_; }
  bool operator==(const JsonText&) const = default;

 private:
  explicit JsonText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace velmora::kit
