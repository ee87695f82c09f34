#pragma once
// Replays the core from JSON lines: the start-up arguments, then one event per line; each line
// gives the JSON of the effects it produced. The format is described in tests/README.md.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app.hpp"

namespace velmora::replay {

// The arguments of App::create.
struct Start {
  core::Saved saved;
  bool cli_found = false;
  bool desktop_installed = false;
  std::uint64_t now = 0;
};

using Input = std::variant<Start, core::Event>;

std::expected<Input, std::string> decode(const nlohmann::json& line);
nlohmann::ordered_json encode(const core::Effect& effect);
nlohmann::ordered_json encode(const core::Effects& effects);

class Replay {
 public:
  // One input line in, the compact JSON line of its effects out. A start line builds a new
  // App; an event before any start line is an error.
  std::expected<std::string, std::string> feed(std::string_view line);
  const std::optional<core::App>& app() const { return app_; }

 private:
  std::optional<core::App> app_;
};

// A scenario file: input lines, each followed by an "=>" line with the effects expected.
// Blank lines and lines starting with "#" are comments.
struct Step {
  std::size_t line = 0;
  std::string input;
  std::optional<std::string> expected;
  std::size_t expected_line = 0;
};
std::expected<std::vector<Step>, std::string> parse_scenario(std::string_view text);

// Expectations name build-time settings by placeholder ("@device_page@") so they hold for
// any configuration; this puts the configured values in.
std::string with_settings(std::string expected);

// The outcome of one step: what it produced (or why it could not run) and whether that
// equals the expectation (compared as JSON values, so spacing and key order do not matter).
struct Checked {
  const Step* step = nullptr;
  std::string actual;
  bool ok = false;
};
std::vector<Checked> run(const std::vector<Step>& steps);

}  // namespace velmora::replay
