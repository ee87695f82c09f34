#include "kit/thread.hpp"

namespace velmora::kit {

std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds within) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  if (within <= std::chrono::nanoseconds::zero()) return now;
  if (within > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(within);
}

}  // namespace velmora::kit
