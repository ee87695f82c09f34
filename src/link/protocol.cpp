/*
 * Turns the messages between the app and its window program, and the page's commands, into
 * one-line JSON and back. Encoding fills an nlohmann::json object and dumps it compactly; a
 * payload that is already JSON text goes in through with_raw, spliced as its bytes rather than
 * parsed and dumped again. Decoding parses the line, reads "type", then reads each field that type
 * needs through small Read helpers, and typed puts the message type before any refusal. A raw
 * payload is taken back out of the line's own text by member_text, a scanner over the top-level
 * members, so it arrives exactly as it was sent.
 */
#include "link/protocol.hpp"

#include <limits>
#include <utility>

#include "kit/cut.hpp"
#include "kit/overloaded.hpp"

namespace velmora::link::protocol {

namespace {

using Json = nlohmann::json;
// A field as read, or why it was refused, as a phrase the callers put into a sentence.
template <class T>
using Read = std::expected<T, std::string>;

constexpr auto npos = std::string_view::npos;

std::string dump(const Json& value) {
  // Compact (no indent) and without escaping non-ASCII; ill-formed UTF-8 in a string becomes
  // U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// `fields` with one more member whose value is raw JSON text, spliced in as it is.
std::string with_raw(const Json& fields, std::string_view key, const kit::JsonText& raw) {
  // Example: {"type":"event","name":"n"} loses its '}', gains ,"payload": and the raw text, then
  // '}' again. The key goes in unescaped, so it must need no escaping.
  std::string line = dump(fields);
  line.pop_back();  // the closing brace
  // An empty object dumps as "{}", leaving "{" here, which takes no comma.
  if (line.size() > 1) line += ',';
  line += '"';
  line += key;
  line += "\":";
  line += raw.text();
  line += '}';
  return line;
}

// The four JSON whitespace characters.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && space(text[at])) ++at;
  return at;
}

// Just past the closing quote of the string whose opening quote is at `at`.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    // A backslash skips the character after it, so an escaped quote does not end the string; with
    // no closing quote the result is npos.
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return npos;
}

// Just past the value that begins at `at`.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return npos;
  if (text[at] == '"') return string_end(text, at);
  if (text[at] == '{' || text[at] == '[') {
    // Braces and square brackets are counted together, and strings are skipped whole so a bracket
    // inside one does not count: [1,"]"] ends after its last ']'.
    int depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        at = string_end(text, at);
        if (at == npos) return npos;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return at + 1;
      ++at;
    }
    return npos;
  }
  // A number, true, false or null runs to the next comma, closing bracket or space; a missing
  // value gives an empty text here rather than npos.
  while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' &&
         !space(text[at])) {
    ++at;
  }
  return at;
}

}  // namespace

// Scans the top-level members in order and gives the first whose key matches, as the exact text of
// its value: {"a": 1, "b": {"c":2}} with key b gives {"c":2}. Keys are compared as written between
// quotes, escapes not undone; anything not shaped as expected gives none.
std::optional<std::string_view> member_text(std::string_view object, std::string_view key) {
  std::size_t at = skip_space(object, 0);
  if (at >= object.size() || object[at] != '{') return std::nullopt;
  at = skip_space(object, at + 1);
  while (at < object.size() && object[at] == '"') {
    const std::size_t key_end = string_end(object, at);
    if (key_end == npos) return std::nullopt;
    // The key without its two quotes.
    const std::string_view name = object.substr(at + 1, key_end - at - 2);
    at = skip_space(object, key_end);
    if (at >= object.size() || object[at] != ':') return std::nullopt;
    const std::size_t start = skip_space(object, at + 1);
    const std::size_t end = value_end(object, start);
    if (end == npos) return std::nullopt;
    if (name == key) return object.substr(start, end - start);
    at = skip_space(object, end);
    // The comma is optional here; the loop ends at the first character that is no quote, such as
    // the closing brace.
    if (at < object.size() && object[at] == ',') at = skip_space(object, at + 1);
  }
  return std::nullopt;
}

namespace {

// One line read as a JSON object with no key twice.
Read<Json> object_of(std::string_view line) {
  auto value = kit::json::parse(line);
  if (!value) return std::unexpected(std::string("not one JSON value"));
  if (!value->is_object()) return std::unexpected(std::string("not a JSON object"));
  return std::move(*value);
}

Read<std::string> text_field(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::unexpected(std::string("no \"") + key + "\"");
  if (!found->is_string()) return std::unexpected(std::string("\"") + key + "\" is not a string");
  return found->get<std::string>();
}

Read<int> version_field(const Json& object) {
  const auto found = object.find("version");
  if (found == object.end()) return std::unexpected(std::string("no \"version\""));
  // Checked against int's range before get<int>, so a value like 3000000000 is refused rather than
  // handed on.
  if (!found->is_number_integer() || *found < std::numeric_limits<int>::min() ||
      *found > std::numeric_limits<int>::max()) {
    return std::unexpected(std::string("\"version\" is not a whole number"));
  }
  return found->get<int>();
}

Read<bool> flag_field(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::unexpected(std::string("no \"") + key + "\"");
  if (!found->is_boolean())
    return std::unexpected(std::string("\"") + key + "\" is not true or false");
  return found->get<bool>();
}

Read<std::uint64_t> id_field(const Json& object) {
  const auto found = object.find("id");
  if (found == object.end()) return std::unexpected(std::string("no \"id\""));
  // Only a non-negative whole number, which nlohmann parses as unsigned, passes; -1 and 1.5 are
  // refused.
  if (!found->is_number_unsigned()) return std::unexpected(std::string("\"id\" is not a count"));
  return found->get<std::uint64_t>();
}

// An X server time: 32 bits, when given.
Read<std::optional<std::uint32_t>> time_field(const Json& object) {
  const auto found = object.find("time");
  // An absent time is no error: the read succeeds with none.
  if (found == object.end()) return std::nullopt;
  // More than 32 bits, such as 4294967296, is refused.
  if (!found->is_number_unsigned() || *found > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::string("\"time\" is not a server time"));
  }
  return found->get<std::uint32_t>();
}

Read<kit::JsonText> raw_field(const Json& object, std::string_view line, const char* key) {
  // The parsed object settles that the key exists; its value is then taken from the line's own
  // bytes so it goes on as sent. A refusal comes when member_text cannot find it there or
  // JsonText::of gives none.
  if (!object.contains(key)) return std::unexpected(std::string("no \"") + key + "\"");
  const auto text = member_text(line, key);
  auto raw = text ? kit::JsonText::of(std::string(*text)) : std::nullopt;
  if (!raw) return std::unexpected(std::string("\"") + key + "\" cannot be read as it was sent");
  return std::move(*raw);
}

// Adds the message's type to a refusal.
template <class T>
Read<T> typed(const std::string& type, Read<T> read) {
  // Example: no "version" becomes: a hello message with no "version".
  if (!read) return std::unexpected("a " + type + " message with " + read.error());
  return read;
}

Json typed_object(std::string_view type) { return Json{{"type", type}}; }

Json with_time(std::string_view type, const std::optional<std::uint32_t>& time) {
  Json object = typed_object(type);
  // Left out when not given; time_field reads an absent time back as none.
  if (time) object["time"] = *time;
  return object;
}

}  // namespace

std::string encode(const ToWindow& message) {
  return std::visit(kit::Overloaded{
                        [](const Hello& hello) {
                          // The member names are the ones decode_to_window reads: version and
                          // skipTaskbar.
                          Json object = typed_object("hello");
                          object["version"] = hello.version;
                          object["skipTaskbar"] = hello.skip_taskbar;
                          return dump(object);
                        },
                        [](const Show& show) { return dump(with_time("show", show.time)); },
                        [](const Hide&) { return dump(typed_object("hide")); },
                        [](const Focus& focus) { return dump(with_time("focus", focus.time)); },
                        [](const Event& event) {
                          Json object = typed_object("event");
                          object["name"] = event.name;
                          return with_raw(object, "payload", event.payload);
                        },
                        [](const Answer& answer) {
                          Json object = typed_object("answer");
                          object["id"] = answer.id;
                          // An answer holds a value or an error, never both, matching the
                          // decoder's demand for exactly one.
                          if (!answer.value) {
                            object["error"] = answer.value.error();
                            return dump(object);
                          }
                          return with_raw(object, "value", *answer.value);
                        },
                    },
                    message);
}

std::string encode(const ToApp& message) {
  return std::visit(kit::Overloaded{
                        [](const Ready& ready) {
                          Json object = typed_object("ready");
                          object["version"] = ready.version;
                          return dump(object);
                        },
                        [](const Command& command) {
                          Json object = typed_object("command");
                          object["id"] = command.id;
                          object["name"] = command.name;
                          return with_raw(object, "args", command.args);
                        },
                        [](const Close&) { return dump(typed_object("close")); },
                        [](const Notice& notice) {
                          Json object = typed_object("notice");
                          object["text"] = notice.text;
                          return dump(object);
                        },
                    },
                    message);
}

// Reads type first; each branch then reads only its own fields, ignoring any others, and the first
// refused field ends the read.
std::expected<ToWindow, std::string> decode_to_window(std::string_view line) {
  auto object = object_of(line);
  if (!object) return std::unexpected(object.error());
  auto type = text_field(*object, "type");
  if (!type) return std::unexpected(type.error());
  if (*type == "hello") {
    auto version = typed(*type, version_field(*object));
    if (!version) return std::unexpected(version.error());
    auto skip = typed(*type, flag_field(*object, "skipTaskbar"));
    if (!skip) return std::unexpected(skip.error());
    return Hello{*version, *skip};
  }
  // Show and focus share the optional time and differ only in the type returned.
  if (*type == "show" || *type == "focus") {
    auto time = typed(*type, time_field(*object));
    if (!time) return std::unexpected(time.error());
    if (*type == "show") return Show{*time};
    return Focus{*time};
  }
  if (*type == "hide") return Hide{};
  if (*type == "event") {
    auto name = typed(*type, text_field(*object, "name"));
    if (!name) return std::unexpected(name.error());
    auto payload = typed(*type, raw_field(*object, line, "payload"));
    if (!payload) return std::unexpected(payload.error());
    return Event{std::move(*name), std::move(*payload)};
  }
  if (*type == "answer") {
    auto id = typed(*type, id_field(*object));
    if (!id) return std::unexpected(id.error());
    const bool has_value = object->contains("value");
    // Exactly one of the two: both, or neither, is refused.
    if (has_value == object->contains("error")) {
      return std::unexpected(std::string("an answer message with not one of \"value\", \"error\""));
    }
    if (!has_value) {
      auto error = typed(*type, text_field(*object, "error"));
      if (!error) return std::unexpected(error.error());
      return Answer{*id, std::unexpected(std::move(*error))};
    }
    auto value = typed(*type, raw_field(*object, line, "value"));
    if (!value) return std::unexpected(value.error());
    return Answer{*id, std::move(*value)};
  }
  return std::unexpected("an unknown message type \"" + *type + "\"");
}

std::expected<ToApp, std::string> decode_to_app(std::string_view line) {
  // The length is checked before parsing, so an oversize line is refused without being parsed.
  if (line.size() > max_line_to_app) {
    return std::unexpected("a message of " + std::to_string(line.size()) + " bytes (more than " +
                           std::to_string(max_line_to_app) + ")");
  }
  auto object = object_of(line);
  if (!object) return std::unexpected(object.error());
  auto type = text_field(*object, "type");
  if (!type) return std::unexpected(type.error());
  if (*type == "ready") {
    auto version = typed(*type, version_field(*object));
    if (!version) return std::unexpected(version.error());
    return Ready{*version};
  }
  if (*type == "command") {
    auto id = typed(*type, id_field(*object));
    if (!id) return std::unexpected(id.error());
    auto name = typed(*type, text_field(*object, "name"));
    if (!name) return std::unexpected(name.error());
    // args must be an object in the parsed form before its raw text is taken.
    if (!object->contains("args") || !(*object)["args"].is_object()) {
      return std::unexpected(std::string("a command message with \"args\" that are no object"));
    }
    auto args = typed(*type, raw_field(*object, line, "args"));
    if (!args) return std::unexpected(args.error());
    return Command{*id, std::move(*name), std::move(*args)};
  }
  if (*type == "close") return Close{};
  if (*type == "notice") {
    auto text = typed(*type, text_field(*object, "text"));
    if (!text) return std::unexpected(text.error());
    // With the words the cut adds, still within the bound: a cut notice reads back as it is.
    if (text->size() > max_notice) return Notice{kit::cut_text(*text, max_notice - 64)};
    return Notice{std::move(*text)};
  }
  return std::unexpected("an unknown message type \"" + *type + "\"");
}

// The page's {cmd, args}: cmd must be a string; args may be left out, reading as an empty object,
// but when given must be an object, kept as its raw text. Every refusal starts with "malformed
// message".
std::expected<PageCommand, std::string> read_page_command(std::string_view message) {
  const auto object = kit::json::parse(message);
  if (!object || !object->is_object() || !object->contains("cmd") ||
      !(*object)["cmd"].is_string()) {
    return std::unexpected(std::string("malformed message: expected {cmd, args}"));
  }
  PageCommand command{(*object)["cmd"].get<std::string>(), kit::JsonText::empty_object()};
  if (!object->contains("args")) return command;
  if (!(*object)["args"].is_object()) {
    return std::unexpected(std::string("malformed message: args must be an object"));
  }
  auto args = raw_field(*object, message, "args");
  if (!args) return std::unexpected(std::string("malformed message: ") + args.error());
  command.args = std::move(*args);
  return command;
}

}  // namespace velmora::link::protocol
