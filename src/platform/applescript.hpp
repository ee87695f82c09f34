#pragma once
// AppleScript: scripts made from source text, compiled, and called through a handler-call Apple
// event. This OS has no scripting component: `system_applescript` answers as when a script
// cannot be compiled.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::platform {

using FourCharCode = std::uint32_t;

constexpr FourCharCode four_cc(const char (&code)[5]) {
  return (FourCharCode(static_cast<unsigned char>(code[0])) << 24) |
         (FourCharCode(static_cast<unsigned char>(code[1])) << 16) |
         (FourCharCode(static_cast<unsigned char>(code[2])) << 8) |
         FourCharCode(static_cast<unsigned char>(code[3]));
}

// One item of a list descriptor.
using EventValue = std::variant<std::string, bool>;

struct EventParam {
  FourCharCode keyword = 0;
  // A string descriptor or a list descriptor (items at positions 1, 2, ... in order).
  std::variant<std::string, std::vector<EventValue>> value;
  bool operator==(const EventParam&) const = default;
};

struct AppleEvent {
  FourCharCode event_class = 0;
  FourCharCode event_id = 0;
  bool to_current_process = false;
  std::int32_t return_id = 0;
  std::int32_t transaction_id = 0;
  std::vector<EventParam> params;
  bool operator==(const AppleEvent&) const = default;
};

// A result descriptor.
class Descriptor {
 public:
  virtual ~Descriptor() = default;
  virtual bool boolean_value() const = 0;
  // None when the descriptor has no string value.
  virtual std::optional<std::string> string_value() const = 0;
};

// An error dictionary: the value under its error-number key, none when absent or not a number.
struct ScriptError {
  std::optional<std::int64_t> number;
  bool operator==(const ScriptError&) const = default;
};

// A failure, with the error dictionary when one was given.
using ScriptFailure = std::optional<ScriptError>;

class Script {
 public:
  virtual ~Script() = default;
  virtual std::expected<void, ScriptFailure> compile() = 0;
  // The result descriptor (never null), or the failure.
  virtual std::expected<std::unique_ptr<Descriptor>, ScriptFailure> execute(
      const AppleEvent& event) = 0;
};

class AppleScript {
 public:
  virtual ~AppleScript() = default;
  // Null when no script can be made from the text.
  virtual std::unique_ptr<Script> create(std::string_view source) = 0;
};

std::shared_ptr<AppleScript> system_applescript();

}  // namespace velmora::platform
