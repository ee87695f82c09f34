#pragma once
// This process's environment, read one variable at a time, and the one shape of a reader of
// variables that the modules take, so that start-up and the tests can hand down another.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::kit {

// Reads one environment variable; none when it is unset.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

// The variable's value; none when it is unset.
std::optional<std::string> process_env(std::string_view name);

}  // namespace velmora::kit
