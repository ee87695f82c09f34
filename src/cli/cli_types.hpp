#pragma once
// The vocabulary of the CLI layer: durations, environment pairs and the sizes of its reads.

#include <chrono>
#include <cstddef>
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

}  // namespace velmora::cli
