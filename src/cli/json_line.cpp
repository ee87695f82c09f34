/*
 * Reads one JSON line through the kit's event reader, keeping for each asked key the last
 * top-level value and how often that key came. It also notes any repeated top-level key. The
 * reader gets key, scalar and open events in document order: key picks the slot, and the scalar or
 * open that follows fills it. Nested values give only their kind, not their content.
 */
#include "cli/json_line.hpp"

#include <utility>

#include "kit/json.hpp"

namespace velmora::cli::json_line {

namespace {

using kit::json::Scalar;

// Every scalar kind other than null, bool and string is taken as a number.
Kind kind_of(Scalar::Kind kind) {
  switch (kind) {
    case Scalar::Kind::Null:
      return Kind::Null;
    case Scalar::Kind::Bool:
      return Kind::Bool;
    case Scalar::Kind::String:
      return Kind::String;
    default:
      return Kind::Number;
  }
}

// Keeps the top-level values of the asked keys and notes every repeated top-level key.
class Reader final : public kit::json::Events {
 public:
  Reader(std::span<const std::string_view> keys, Fields& fields) : keys_(keys), fields_(fields) {}

  bool key(std::size_t depth, std::string& name, bool repeated) override {
    if (depth != 1) return true;
    if (repeated) fields_.repeated = true;
    // A key that was not asked resets field_, so its value is ignored.
    field_ = -1;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      // When a key is listed twice in keys, the later index wins.
      if (keys_[i] == name) field_ = static_cast<int>(i);
    }
    if (field_ >= 0) ++fields_.counts[static_cast<std::size_t>(field_)];
    return true;
  }

  bool scalar(std::size_t depth, const Scalar& scalar) override {
    if (depth != 1 || field_ < 0) return true;
    Value value;
    value.kind = kind_of(scalar.kind);
    value.boolean = scalar.boolean;
    if (scalar.string != nullptr) value.text = std::move(*scalar.string);
    fields_.values[static_cast<std::size_t>(field_)] = std::move(value);
    return true;
  }

  bool open(std::size_t depth, bool object) override {
    // An object or array under an asked key is kept only as its kind; the depth checks skip the
    // events inside it.
    if (depth == 1 && field_ >= 0) {
      Value value;
      value.kind = object ? Kind::Object : Kind::Array;
      fields_.values[static_cast<std::size_t>(field_)] = std::move(value);
    }
    return true;
  }

 private:
  std::span<const std::string_view> keys_;
  Fields& fields_;
  int field_ = -1;
};

}  // namespace

std::optional<Fields> read_object(std::string_view line, std::span<const std::string_view> keys) {
  Fields fields;
  fields.values.resize(keys.size());
  fields.counts.resize(keys.size());
  Reader reader(keys, fields);
  if (!kit::json::read(line, reader, kit::json::Top::object)) return std::nullopt;
  return fields;
}

}  // namespace velmora::cli::json_line
