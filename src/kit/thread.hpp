#pragma once
// Detached threads started with the failure as a value, and deadlines on the steady clock.

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

namespace velmora::kit {

// Starts f(args...) on a new detached thread; the system's error when no thread can be had (the
// arguments, already moved in, are then gone without f running).
template <class F, class... Args>
[[nodiscard]] std::error_code start_detached(F&& f, Args&&... args) {
  try {
    std::thread(std::forward<F>(f), std::forward<Args>(args)...).detach();
    return {};
  } catch (const std::system_error& error) {
    return error.code();
  }
}

// The instant `within` from now: now for nothing left, the far future when it does not fit.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds within);

}  // namespace velmora::kit
