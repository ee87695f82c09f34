#pragma once
// The two small interfaces every thread shares: the log and the clock. Kept apart from the
// core's vocabulary so that a module that only logs or reads the time includes nothing else.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace velmora::kit {

// Unix seconds; shared by every thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now() const = 0;
};

class SystemClock final : public Clock {
 public:
  // 0 when the system time lies before the epoch.
  std::uint64_t now() const override;
};

// Whole seconds since the Unix epoch of a system time; 0 before the epoch.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point time);

// One call per line; safe from any thread; never fails towards the caller.
class Log {
 public:
  virtual ~Log() = default;
  virtual void line(std::string_view text) = 0;
};

}  // namespace velmora::kit
