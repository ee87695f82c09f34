#pragma once
// What the log's tests share: a clock they set, UTC dates as Unix seconds, a file's lines.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/log_clock.hpp"

namespace velmora::testing {

class FakeClock final : public kit::Clock {
 public:
  explicit FakeClock(std::uint64_t now) : now_(now) {}
  std::uint64_t now() const override { return now_.load(); }
  void set(std::uint64_t now) { now_.store(now); }

 private:
  std::atomic<std::uint64_t> now_;
};

// Unix seconds of a UTC date and time (the test's own arithmetic, by days from 1970).
inline std::uint64_t utc(int year, int month, int day, int hour = 0, int minute = 0,
                         int second = 0) {
  static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  std::uint64_t days = 0;
  for (int y = 1970; y < year; ++y) {
    days += leap(y) ? 366 : 365;
  }
  for (int m = 1; m < month; ++m) {
    days += static_cast<std::uint64_t>(month_days[m - 1] + (m == 2 && leap(year) ? 1 : 0));
  }
  days += static_cast<std::uint64_t>(day - 1);
  return days * 86400 + static_cast<std::uint64_t>(hour * 3600 + minute * 60 + second);
}

inline std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

}  // namespace velmora::testing
