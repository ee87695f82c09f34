// The CLI's JSON lines on arbitrary bytes: its one-line answers read by key, the sign-in reports
// and state, and the watch's tab-select requests. Nothing may crash, and what each reader takes
// from a line must agree with the line's value as the strict parser gives it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cli/json_line.hpp"
#include "follow/tabs.hpp"
#include "kit/json.hpp"
#include "workflows/account.hpp"

namespace {

using Json = nlohmann::json;
namespace json_line = velmora::cli::json_line;
namespace account = velmora::workflows::account;

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const json_line::Value& value, const Json& json) {
  switch (value.kind) {
    case json_line::Kind::Null:
      return json.is_null();
    case json_line::Kind::Bool:
      return json.is_boolean() && json.get<bool>() == value.boolean;
    case json_line::Kind::Number:
      return json.is_number();
    case json_line::Kind::String:
      return json.is_string() && json.get_ref<const std::string&>() == value.text;
    case json_line::Kind::Object:
      return json.is_object();
    case json_line::Kind::Array:
      return json.is_array();
  }
  return false;
}

void answers(std::string_view line, const std::optional<Json>& parsed) {
  static constexpr std::array<std::string_view, 6> keys = {"type",   "url",  "message",
                                                           "status", "code", "loggedIn"};
  const auto fields = json_line::read_object(line, keys);
  if (!fields) return;
  // The strict parser refuses a repeated key anywhere; the line reader counts those on top.
  if (fields->repeated) check(!parsed);
  if (!parsed) return;
  check(parsed->is_object());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto found = parsed->find(std::string(keys[i]));
    check((found != parsed->end()) == (fields->counts[i] == 1));
    if (found != parsed->end()) check(fields->values[i] && same(*fields->values[i], *found));
  }
}

// Below, a line with a key twice inside a skipped value reads, but has no value to compare with.
void sign_in(std::string_view line, const std::optional<Json>& parsed) {
  if (!parsed) return;
  if (const auto report = account::read_line(line)) {
    check(parsed->is_object() && parsed->at("type").is_string());
    const std::string& type = parsed->at("type").get_ref<const std::string&>();
    if (const auto* url = std::get_if<account::Line::AuthorizeUrl>(&report->value)) {
      check(type == "authorize_url" && parsed->at("url") == url->url);
    } else if (const auto* waiting = std::get_if<account::Line::Waiting>(&report->value)) {
      check(type == "waiting" && parsed->at("message") == waiting->message);
    } else {
      check(type == "result" &&
            parsed->at("status") == std::get<account::Line::Result>(report->value).status);
    }
  }
  if (const auto signed_in = account::read_status(line)) {
    check(parsed->at("loggedIn") == *signed_in);
  }
}

void select(std::string_view line, const std::optional<Json>& parsed) {
  const auto request = velmora::follow::tabs::select_of(line);
  if (!request || !parsed) return;
  const Json& select = parsed->at("select");
  check(select.at("app") == velmora::follow::tabs::json_id(request->app));
  check(select.at("tty") == request->tty && velmora::follow::tabs::tty_ok(request->tty));
  check(select.value("raise", false) == request->raise);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto parsed = velmora::kit::json::parse(line);
  answers(line, parsed);
  sign_in(line, parsed);
  select(line, parsed);
  return 0;
}
