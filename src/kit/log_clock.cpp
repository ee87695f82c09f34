/*
 * Converts a system time to whole Unix seconds, truncating toward zero and clamping times before
 * the epoch to 0; SystemClock reads the current time through it.
 */
#include "kit/log_clock.hpp"

namespace velmora::kit {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t SystemClock::now() const { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace velmora::kit
