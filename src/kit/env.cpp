/*
 * Reads one variable of this process's environment, copying its value out of getenv's storage.
 */
#include "kit/env.hpp"

#include <cstdlib>

namespace velmora::kit {

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace velmora::kit
