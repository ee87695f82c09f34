#include "kit/thread.hpp"

#include <condition_variable>
#include <mutex>

namespace velmora::kit {

bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::nanoseconds period) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // Nothing but the stop ends the wait early: the predicate only says whether it came.
  const auto stopped = [&] { return stop.stop_requested(); };
  return !woken.wait_until(lock, stop, deadline_after(period), stopped);
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds within) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  if (within <= std::chrono::nanoseconds::zero()) return now;
  if (within > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(within);
}

}  // namespace velmora::kit
