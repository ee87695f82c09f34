// Every scenario file under tests/core/scenarios, replayed through the core; each input's
// effects must equal the "=>" line after it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "replay.hpp"

using namespace velmora::core;

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Rooted at the VELMORA_SOURCE_DIR macro, so the scenario files are found in the source tree
// whatever the working directory of the test binary.
fs::path scenario_dir() { return fs::path(VELMORA_SOURCE_DIR) / "tests" / "core" / "scenarios"; }

std::vector<std::string> scenario_names() {
  std::vector<std::string> names;
  // With the error_code overload, a missing or unreadable folder yields no names instead of
  // throwing at instantiation. The Scenario suite then has no cases, and only
  // CoverEveryEventAndEffect's check for an empty list reports it.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(scenario_dir(), error)) {
    // A name is the file's stem, as "focus.jsonl" gives "focus"; steps_of adds the extension back.
    if (entry.path().extension() == ".jsonl") names.push_back(entry.path().stem().string());
  }
  // Directory order is unspecified, so sorting keeps test order and instance names the same on
  // every run.
  std::sort(names.begin(), names.end());
  return names;
}

std::string read(const fs::path& path) {
  // Binary mode hands the bytes to the parser without newline translation; a file that cannot be
  // opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<replay::Step> steps_of(const std::string& name) {
  auto steps = replay::parse_scenario(read(scenario_dir() / (name + ".jsonl")));
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. The
  // empty list returned on failure then stops the caller at its own empty check.
  EXPECT_TRUE(steps.has_value()) << name << ": " << steps.error();
  return steps ? *steps : std::vector<replay::Step>{};
}

class Scenario : public testing::TestWithParam<std::string> {};

TEST_P(Scenario, EffectsAsExpected) {
  const std::string file = GetParam() + ".jsonl";
  const auto steps = steps_of(GetParam());
  ASSERT_FALSE(steps.empty()) << file << " has no steps";
  for (const auto& result : replay::run(steps)) {
    const auto& step = *result.step;
    // Every input needs a "=>" line after it; the first that lacks one ends this file's test, as
    // there is nothing to compare its result with.
    ASSERT_TRUE(step.expected) << file << ":" << step.line << ": no \"=>\" line after "
                               << step.input;
    // The failure points at the "=>" line, the one to edit when an expectation changes.
    EXPECT_TRUE(result.ok) << file << ":" << step.expected_line << "\n  input:    " << step.input
                           << "\n  expected: " << replay::with_settings(*step.expected)
                           << "\n  actual:   " << result.actual;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Scenario, testing::ValuesIn(scenario_names()),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "focus-lost" becomes "focus_lost".
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The scenarios together feed every event to the core and see it produce every effect.
TEST(Scenarios, CoverEveryEventAndEffect) {
  std::array<bool, std::variant_size_v<decltype(Event::value)>> events{};
  std::array<bool, std::variant_size_v<decltype(Effect::value)>> effects{};
  // The counts tie this test to the number of Event and Effect alternatives: adding or removing
  // one fails here until the count is updated and the scenarios reach the new alternative.
  ASSERT_EQ(events.size(), 21u);
  ASSERT_EQ(effects.size(), 27u);
  const auto names = scenario_names();
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) {
    // Empty until the file's Start step creates the App; an event before it fails the assert
    // below.
    std::optional<App> app;
    for (const auto& step : steps_of(name)) {
      auto input = replay::decode(nlohmann::json::parse(step.input));
      ASSERT_TRUE(input) << name << ":" << step.line << ": " << input.error();
      Effects out;
      if (const auto* start = std::get_if<replay::Start>(&*input)) {
        auto created =
            App::create(start->saved, start->cli_found, start->desktop_installed, start->now);
        app.emplace(std::move(created.app));
        out = std::move(created.effects);
      } else {
        ASSERT_TRUE(app);
        const Event& event = std::get<Event>(*input);
        // The variant index of the event marks that alternative as fed; the loops at the end
        // report unmarked ones by this index.
        events[event.value.index()] = true;
        out = app->handle(event);
      }
      // Effects from creating the App count as well as those from handling events.
      for (const Effect& effect : out) effects[effect.value.index()] = true;
    }
  }
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_TRUE(events[i]) << "event #" << i;
  for (std::size_t i = 0; i < effects.size(); ++i) EXPECT_TRUE(effects[i]) << "effect #" << i;
}

}  // namespace
}  // namespace velmora
