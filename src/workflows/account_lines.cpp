// The sign-in's JSON lines: the reports of "login --json" and the state of "auth status --json",
// read by their rules; apart from the attempt's threads, so that a fuzz target takes them alone.

#include <array>

#include "cli/json_line.hpp"
#include "workflows/account.hpp"

namespace velmora::workflows {

namespace account {

namespace {

constexpr std::array<std::string_view, 5> line_keys = {"type", "url", "message", "status", "code"};
enum LineKey : std::size_t { Type, Url, Message, Status, Code };

// A required string; nothing when absent or of another type.
std::optional<std::string> required_text(const cli::json_line::Fields& fields, LineKey key) {
  const auto& value = fields.values[key];
  if (!value || value->kind != cli::json_line::Kind::String) return std::nullopt;
  return value->text;
}

// An optional string or null: false when given with another type.
bool optional_text(const cli::json_line::Fields& fields, LineKey key,
                   std::optional<std::string>& out) {
  const auto& value = fields.values[key];
  if (!value || value->kind == cli::json_line::Kind::Null) return true;
  if (value->kind != cli::json_line::Kind::String) return false;
  out = value->text;
  return true;
}

}  // namespace

std::optional<Line> read_line(std::string_view text) {
  const auto fields = cli::json_line::read_object(text, line_keys);
  if (!fields || fields->repeated) return std::nullopt;
  const auto type = required_text(*fields, Type);
  if (!type) return std::nullopt;
  if (*type == "authorize_url") {
    auto url = required_text(*fields, Url);
    if (!url) return std::nullopt;
    return Line{Line::AuthorizeUrl{std::move(*url)}};
  }
  if (*type == "waiting") {
    auto message = required_text(*fields, Message);
    if (!message) return std::nullopt;
    return Line{Line::Waiting{std::move(*message)}};
  }
  if (*type == "result") {
    Line::Result result;
    auto status = required_text(*fields, Status);
    if (!status) return std::nullopt;
    result.status = std::move(*status);
    if (!optional_text(*fields, Code, result.code)) return std::nullopt;
    if (!optional_text(*fields, Message, result.message)) return std::nullopt;
    return Line{std::move(result)};
  }
  return std::nullopt;
}

std::optional<bool> read_status(std::string_view line) {
  static constexpr std::array<std::string_view, 1> keys = {"loggedIn"};
  const auto fields = cli::json_line::read_object(line, keys);
  if (!fields || fields->counts[0] != 1) return std::nullopt;
  const auto& value = fields->values[0];
  if (!value || value->kind != cli::json_line::Kind::Bool) return std::nullopt;
  return value->boolean;
}

}  // namespace account
}  // namespace velmora::workflows
