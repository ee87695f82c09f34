#pragma once
// This process's environment, read one variable at a time.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::kit {

// The variable's value; none when it is unset.
std::optional<std::string> process_env(std::string_view name);

}  // namespace velmora::kit
