#include "cli/json_line.hpp"

#include <unordered_set>

#include <nlohmann/json.hpp>

namespace velmora::json_line {

namespace {

using Json = nlohmann::json;

// Keeps the top-level values of the asked keys; nested values are only counted in depth.
class Handler {
 public:
  Handler(std::span<const std::string_view> keys, Fields& fields) : keys_(keys), fields_(fields) {}

  bool null() { return scalar(of(Kind::Null)); }
  bool boolean(bool value) {
    Value v = of(Kind::Bool);
    v.boolean = value;
    return scalar(std::move(v));
  }
  bool number_integer(Json::number_integer_t) { return scalar(of(Kind::Number)); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(of(Kind::Number)); }
  bool number_float(Json::number_float_t, const Json::string_t&) {
    return scalar(of(Kind::Number));
  }
  bool string(Json::string_t& value) {
    Value v = of(Kind::String);
    v.text = std::move(value);
    return scalar(std::move(v));
  }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Kind::Object); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& name) {
    if (depth_ != 1) return true;
    if (!seen_.insert(name).second) fields_.repeated = true;
    field_ = -1;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == name) field_ = static_cast<int>(i);
    }
    if (field_ >= 0) ++fields_.counts[static_cast<std::size_t>(field_)];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  static Value of(Kind kind) {
    Value value;
    value.kind = kind;
    return value;
  }

  bool scalar(Value value) {
    if (depth_ == 0) return false;  // a bare scalar is no object
    if (depth_ == 1 && field_ >= 0) fields_.values[static_cast<std::size_t>(field_)] = std::move(value);
    return true;
  }

  bool open(Kind kind) {
    if (depth_ == 0 && kind != Kind::Object) return false;
    if (depth_ == 1 && field_ >= 0) fields_.values[static_cast<std::size_t>(field_)] = of(kind);
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  std::span<const std::string_view> keys_;
  Fields& fields_;
  std::unordered_set<std::string> seen_;
  std::size_t depth_ = 0;
  int field_ = -1;
};

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<Fields> read_object(std::string_view line, std::span<const std::string_view> keys) {
  // The parser skips a leading byte order mark, which is no JSON white space, and would treat
  // a NUL byte as the end of the text; neither belongs in a JSON line.
  if (line.starts_with("\xEF\xBB\xBF") || line.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  Fields fields;
  fields.values.resize(keys.size());
  fields.counts.resize(keys.size());
  Handler handler(keys, fields);
  try {
    if (!Json::sax_parse(line.begin(), line.end(), &handler, Json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false)) {
      return std::nullopt;
    }
  } catch (...) {
    // Only allocation can throw here; a line too large to hold is no answer either.
    return std::nullopt;
  }
  return fields;
}

}  // namespace velmora::json_line
