/*
 * Writes the window view and the saved flags as JSON, and reads watch-stream status lines, the
 * state file and action names. The record readers share TopObject, an event handler for
 * kit::json::read. It maps each top-level key to its index in a Record's keys table, passes
 * scalars to take and compound openings to take_compound, and sets one bit per seen key. A record
 * is returned only when the read succeeds and the Record's complete accepts that bit mask.
 */
#include "core/types_json.hpp"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "kit/json.hpp"

namespace velmora::core {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

using Scalar = kit::json::Scalar;

// A reader of a text that must be one JSON object. Keys of the top level that the record
// knows go to its `take` hooks; a repeated one of them ends the read; every other key is
// skipped with its value, however deep.
template <class Record>
class TopObject final : public kit::json::Events {
 public:
  // Holds the record by reference, so the record must outlive the reader.
  explicit TopObject(Record& record) : record_(record) {}

  // Resetting field_ on every top-level key keeps a value after an unknown key from being credited
  // to the previous known one. Only repeats of known keys are refused.
  bool key(std::size_t depth, std::string& name, bool repeated) override {
    if (depth != 1) return true;
    field_ = -1;
    for (std::size_t i = 0; i < Record::keys.size(); ++i) {
      if (Record::keys[i] == name) field_ = static_cast<int>(i);
    }
    if (field_ < 0) return true;
    if (repeated) return false;
    // The bit is the key's index: "fw", at index 2, sets 0b100.
    seen_ |= std::uint32_t{1} << field_;
    return true;
  }

  // Scalars nested deeper than the top level, or belonging to unknown keys, are ignored.
  bool scalar(std::size_t depth, const Scalar& value) override {
    if (depth > 1 || field_ < 0) return true;
    return record_.take(field_, value);
  }

  // Opening a compound fails only as the value of a known top-level key whose record refuses
  // compounds.
  bool open(std::size_t depth, bool) override {
    return depth != 1 || field_ < 0 || record_.take_compound(field_);
  }

  std::uint32_t seen() const { return seen_; }

 private:
  Record& record_;
  int field_ = -1;
  std::uint32_t seen_ = 0;
};

template <class Record>
bool read_object(std::string_view text, Record& record) {
  TopObject<Record> reader(record);
  return kit::json::read(text, reader, kit::json::Top::object) && record.complete(reader.seen());
}

struct StatusRecord {
  static constexpr std::array<std::string_view, 8> keys = {
      "attached", "updating", "fw", "hw", "board", "problem", "muted", "notify"};
  DialStatus status;

  // Indexes 1–5 are the string fields. 0, 6 and 7 give nullptr, so take handles them itself.
  std::optional<std::string>* text_field(int field) {
    switch (field) {
      case 1:
        return &status.updating;
      case 2:
        return &status.fw;
      case 3:
        return &status.hw;
      case 4:
        return &status.board;
      case 5:
        return &status.problem;
      default:
        return nullptr;
    }
  }

  bool take(int field, const Scalar& value) {
    using Kind = Scalar::Kind;
    if (field == 0) {
      if (value.kind != Kind::Bool) return false;
      status.attached = value.boolean;
      return true;
    }
    if (auto* text = text_field(field)) {
      // null leaves the field empty.
      if (value.kind == Kind::Null) return true;
      if (value.kind != Kind::String) return false;
      *text = *value.string;
      return true;
    }
    if (field == 6) {
      if (value.kind == Kind::Null) return true;
      if (value.kind != Kind::Bool) return false;
      status.muted = value.boolean;
      return true;
    }
    // Reached only for "notify", index 7. "full" gives Full, while "loud", 3 or false give
    // Unknown.
    status.notify = NotifyMode::Unknown;
    if (value.kind == Kind::String) {
      status.notify = kit::value_of(notify_names, *value.string).value_or(NotifyMode::Unknown);
    }
    return true;
  }

  // Only "notify" may hold an array or an object (and then means no mode).
  bool take_compound(int field) const { return field == 7; }

  // Only "attached" is required: {"fw":"1.0"} alone is rejected.
  bool complete(std::uint32_t seen) const { return (seen & 1u) != 0; }
};

struct SavedRecord {
  static constexpr std::array<std::string_view, 6> keys = {
      "version", "cliSeen", "askedSignIn", "loginItem", "askedFollow", "askedAx"};
  Saved saved;

  bool take(int field, const Scalar& value) {
    using Kind = Scalar::Kind;
    // 4294967295 is accepted, 4294967296 is refused, and negative integers other than zero are
    // refused. The value itself is judged by JsonStateFile::load, which takes only 1.
    constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
    if (field == 0) {
      // "-0" arrives as a signed zero; every other integer of the range as unsigned.
      if (value.kind == Kind::Unsigned && value.unsigned_integer <= max) {
        saved.version = static_cast<std::uint32_t>(value.unsigned_integer);
        return true;
      }
      if (value.kind == Kind::Int && value.integer == 0) {
        saved.version = 0;
        return true;
      }
      return false;
    }
    // The flag slots follow the order of keys. Slot 0 is null because version returned above.
    if (value.kind != Kind::Bool) return false;
    bool* flags[] = {nullptr,           &saved.cli_seen,     &saved.asked_sign_in,
                     &saved.login_item, &saved.asked_follow, &saved.asked_ax};
    *flags[field] = value.boolean;
    return true;
  }

  // An array or object under any known key refuses the file; unknown keys' compounds are still
  // skipped.
  bool take_compound(int) const { return false; }

  // version, cliSeen, askedSignIn and loginItem are required.
  bool complete(std::uint32_t seen) const { return (seen & 0b1111u) == 0b1111u; }
};

// The Action reader's text form: one JSON string and nothing else.
struct ActionText final : kit::json::Events {
  std::optional<std::string> text;
  // Any object is refused, so only a bare top-level string can fill text.
  bool key(std::size_t, std::string&, bool) override { return false; }
  bool scalar(std::size_t, const Scalar& value) override {
    if (value.kind != Scalar::Kind::String) return false;
    text = *value.string;
    return true;
  }
  bool open(std::size_t, bool) override { return false; }
};

}  // namespace

// No view writes the JSON literal null.
std::string write_view(const std::optional<View>& view) {
  if (!view) return "null";
  OrderedJson out = OrderedJson::object();
  out["screen"] = screen_name(view->screen);
  out["phase"] = phase_name(view->phase);
  out["lines"] = view->lines;
  // Compact, raw UTF-8; replacing stray bytes keeps the writer from failing.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ordered_json keeps insertion order, so the output follows the keys order in the header. dump()
// with no arguments is compact.
std::string write_saved(const Saved& saved) {
  OrderedJson out = OrderedJson::object();
  out["version"] = saved.version;
  out["cliSeen"] = saved.cli_seen;
  out["askedSignIn"] = saved.asked_sign_in;
  out["loginItem"] = saved.login_item;
  out["askedFollow"] = saved.asked_follow;
  out["askedAx"] = saved.asked_ax;
  return out.dump();
}

std::optional<DialStatus> read_status(std::string_view line) {
  StatusRecord record;
  if (!read_object(line, record)) return std::nullopt;
  return record.status;
}

// Any version within 32 bits is returned unjudged.
std::optional<Saved> read_saved(std::string_view text) {
  SavedRecord record;
  if (!read_object(text, record)) return std::nullopt;
  return record.saved;
}

// Non-strings give nothing. The lookup is an exact match in action_names.
std::optional<Action> read_action(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return kit::value_of(action_names, value.get_ref<const std::string&>());
}

std::optional<Action> read_action_text(std::string_view text) {
  ActionText handler;
  if (!kit::json::read(text, handler) || !handler.text) return std::nullopt;
  return kit::value_of(action_names, *handler.text);
}

}  // namespace velmora::core
