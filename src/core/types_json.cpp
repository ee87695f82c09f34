#include "core/types_json.hpp"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

namespace velmora {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// One scalar JSON value as the SAX parser reports it.
struct Scalar {
  enum class Kind { Null, Bool, Int, Unsigned, Float, String } kind;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  std::string* string = nullptr;
};

// SAX handler for a text that must be one JSON object. Keys of the top level that the record
// knows go to its `take` hooks; a repeated one of them ends the read; every other key is
// skipped with its value, however deep. Nesting is only counted, so depth costs no stack.
template <class Record>
class TopObject {
 public:
  explicit TopObject(Record& record) : record_(record) {}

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
  bool string(Json::string_t& value) {
    return scalar({Scalar::Kind::String, false, 0, 0, &value});
  }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& name) {
    if (depth_ != 1) return true;
    field_ = -1;
    for (std::size_t i = 0; i < Record::keys.size(); ++i) {
      if (Record::keys[i] == name) field_ = static_cast<int>(i);
    }
    if (field_ < 0) return true;
    const auto bit = std::uint32_t{1} << field_;
    if (seen_ & bit) return false;
    seen_ |= bit;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  std::uint32_t seen() const { return seen_; }

 private:
  bool scalar(const Scalar& value) {
    if (depth_ == 0) return false;  // a bare scalar is not a record
    if (depth_ > 1 || field_ < 0) return true;
    return record_.take(field_, value);
  }

  bool open(bool object) {
    if (depth_ == 0) {
      if (!object) return false;
    } else if (depth_ == 1 && field_ >= 0 && !record_.take_compound(field_)) {
      return false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  Record& record_;
  std::size_t depth_ = 0;
  int field_ = -1;
  std::uint32_t seen_ = 0;
};

// The parser skips a leading byte order mark, which is not JSON whitespace, and stops at a NUL
// byte as if the text ended there, which would let anything after it pass. Neither can be
// part of a JSON text (a NUL is only ever written escaped), so both are refused up front.
bool parser_would_misread(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos;
}

template <class Record>
bool read_object(std::string_view text, Record& record) {
  if (parser_would_misread(text)) return false;
  TopObject<Record> handler(record);
  try {
    return Json::sax_parse(text.data(), text.data() + text.size(), &handler,
                           Json::input_format_t::json, /*strict=*/true,
                           /*ignore_comments=*/false) &&
           record.complete(handler.seen());
  } catch (...) {
    // Only allocation can throw here; an input too large to hold is not a record either.
    return false;
  }
}

struct StatusRecord {
  static constexpr std::array<std::string_view, 8> keys = {
      "attached", "updating", "fw", "hw", "board", "problem", "muted", "notify"};
  DialStatus status;

  std::optional<std::string>* text_field(int field) {
    switch (field) {
      case 1: return &status.updating;
      case 2: return &status.fw;
      case 3: return &status.hw;
      case 4: return &status.board;
      case 5: return &status.problem;
      default: return nullptr;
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
    status.notify = NotifyMode::Unknown;
    if (value.kind == Kind::String && *value.string == "full") status.notify = NotifyMode::Full;
    if (value.kind == Kind::String && *value.string == "you") status.notify = NotifyMode::You;
    return true;
  }

  // Only "notify" may hold an array or an object (and then means no mode).
  bool take_compound(int field) const { return field == 7; }

  bool complete(std::uint32_t seen) const { return (seen & 1u) != 0; }
};

struct SavedRecord {
  static constexpr std::array<std::string_view, 6> keys = {
      "version", "cliSeen", "askedSignIn", "loginItem", "askedFollow", "askedAx"};
  Saved saved;

  bool take(int field, const Scalar& value) {
    using Kind = Scalar::Kind;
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
    if (value.kind != Kind::Bool) return false;
    bool* flags[] = {nullptr,           &saved.cli_seen,     &saved.asked_sign_in,
                     &saved.login_item, &saved.asked_follow, &saved.asked_ax};
    *flags[field] = value.boolean;
    return true;
  }

  bool take_compound(int) const { return false; }

  // version, cliSeen, askedSignIn and loginItem are required.
  bool complete(std::uint32_t seen) const { return (seen & 0b1111u) == 0b1111u; }
};

// The Action reader's text form: one JSON string and nothing else.
struct ActionText {
  std::optional<std::string> text;
  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool number_integer(Json::number_integer_t) { return false; }
  bool number_unsigned(Json::number_unsigned_t) { return false; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return false; }
  bool string(Json::string_t& value) {
    text = value;
    return true;
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return false; }
  bool start_array(std::size_t) { return false; }
  bool end_object() { return false; }
  bool end_array() { return false; }
  bool key(Json::string_t&) { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

std::optional<Action> action_of(std::string_view name) {
  for (auto action : {Action::Retry, Action::SignIn, Action::Later, Action::Cancel,
                      Action::Allow}) {
    if (action_name(action) == name) return action;
  }
  return std::nullopt;
}

}  // namespace

std::string_view screen_name(Screen screen) {
  switch (screen) {
    case Screen::Install: return "install";
    case Screen::SignIn: return "sign_in";
    case Screen::Follow: return "follow";
  }
  return "";
}

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::Offer: return "offer";
    case Phase::Working: return "working";
    case Phase::Browser: return "browser";
    case Phase::Failed: return "failed";
  }
  return "";
}

std::string_view action_name(Action action) {
  switch (action) {
    case Action::Retry: return "retry";
    case Action::SignIn: return "sign_in";
    case Action::Later: return "later";
    case Action::Cancel: return "cancel";
    case Action::Allow: return "allow";
  }
  return "";
}

std::string write_view(const std::optional<View>& view) {
  if (!view) return "null";
  OrderedJson out = OrderedJson::object();
  out["screen"] = screen_name(view->screen);
  out["phase"] = phase_name(view->phase);
  out["lines"] = view->lines;
  // Compact, raw UTF-8; replacing stray bytes keeps the writer from failing.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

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

std::optional<Saved> read_saved(std::string_view text) {
  SavedRecord record;
  if (!read_object(text, record)) return std::nullopt;
  return record.saved;
}

std::optional<Action> read_action(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return action_of(value.get_ref<const std::string&>());
}

std::optional<Action> read_action_text(std::string_view text) {
  if (parser_would_misread(text)) return std::nullopt;
  ActionText handler;
  try {
    if (!Json::sax_parse(text.data(), text.data() + text.size(), &handler,
                         Json::input_format_t::json, true, false) ||
        !handler.text) {
      return std::nullopt;
    }
  } catch (...) {
    return std::nullopt;
  }
  return action_of(*handler.text);
}

}  // namespace velmora
