#include "kit/json.hpp"

#include <unordered_set>
#include <vector>

namespace velmora::kit::json {

namespace {

using Json = nlohmann::json;

// The parser's SAX interface over Events: depth counted, the keys of each open object kept.
class Handler {
 public:
  Handler(Events& events, Top top) : events_(events), top_(top) {}

  bool null() { return scalar({Scalar::Kind::Null}); }
  bool boolean(bool value) { return scalar({Scalar::Kind::Bool, value}); }
  bool number_integer(Json::number_integer_t value) {
    return scalar({Scalar::Kind::Int, false, value});
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    return scalar({Scalar::Kind::Unsigned, false, 0, value});
  }
  bool number_float(Json::number_float_t, const Json::string_t&) {
    return scalar({Scalar::Kind::Float});
  }
  bool string(Json::string_t& value) { return scalar({Scalar::Kind::String, false, 0, 0, &value}); }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() {
    keys_.pop_back();
    return close();
  }
  bool end_array() { return close(); }

  bool key(Json::string_t& name) {
    const bool repeated = !keys_.back().insert(name).second;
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
  std::size_t depth_ = 0;
  std::vector<std::unordered_set<std::string>> keys_;  // one per open object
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

bool read(std::string_view text, Events& events, Top top) {
  if (misread(text)) return false;
  Handler handler(events, top);
  try {
    return Json::sax_parse(text.data(), text.data() + text.size(), &handler,
                           Json::input_format_t::json, /*strict=*/true,
                           /*ignore_comments=*/false);
  } catch (...) {
    // Only allocation can throw here; a text too large to hold is refused as well.
    return false;
  }
}

std::optional<nlohmann::json> parse(std::string_view text) {
  NoRepeats no_repeats;
  if (!read(text, no_repeats)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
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
