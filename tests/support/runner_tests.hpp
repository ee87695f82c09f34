#pragma once
// What every test file of the runner begins with: the bench (fakes.hpp), the short names its
// tests speak in (`using namespace testing::runner_tests;`), and the simulator's watch command
// with a scenario for it.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "fakes.hpp"

namespace velmora::testing::runner_tests {

using namespace core;
using namespace runner;
using namespace std::chrono_literals;
using testing::Harness;
using testing::Json;
using Entries = std::vector<std::string>;

// The watch child's arguments, as the simulator's scenarios and records name its command.
inline constexpr const char* watch_command = "hardware watch --json";

// A scenario in which the watch command does what entry says ("actions", "before", "exit", …).
inline Json watch_entry(Json entry) { return {{"commands", {{watch_command, std::move(entry)}}}}; }

}  // namespace velmora::testing::runner_tests
