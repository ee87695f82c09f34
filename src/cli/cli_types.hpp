#pragma once
// The vocabulary of the CLI layer: durations, environment pairs, the sizes of its reads and what
// one run gives back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::cli {

using Duration = std::chrono::nanoseconds;
using Env = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t max_line_bytes = 65536;
inline constexpr std::size_t tail_bytes = 262144;
inline constexpr std::size_t read_chunk_bytes = 8192;
inline constexpr std::size_t line_queue = 16;

// One CLI run. The streams are named *_text because stdout/stderr are macros in <cstdio>.
struct Output {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> code;
  bool timed_out = false;
  bool operator==(const Output&) const = default;
};

}  // namespace velmora::cli
