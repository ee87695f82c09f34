#pragma once
// The text pieces of the CLI layer: labels, trimming, end lines, versions, the standard error
// event lines, the reads of a child's stream and the tail of a stream.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_types.hpp"

namespace velmora::cli {

// "velmora" and the arguments, joined by single spaces.
std::string label(const std::vector<std::string>& args);

// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim(std::string_view text);

// Seconds as the shortest decimal: 10 s gives "10", half a second "0.5".
std::string seconds_text(Duration duration);

// The end line of a CLI command.
std::string ended(std::string_view label, std::optional<std::int32_t> code,
                  std::string_view stderr_text);

// The version from the first line of --version output, or nothing.
std::optional<std::string> version_line(std::string_view stdout_text);

// One of the standard error lines copied to the log.
bool on_stderr_line(std::string_view line);

// The reads of one of a child's output streams. Without a stop descriptor they last to the end
// of the stream. With one they also end once it turns readable, after what the pipe held at that
// moment: a process the child left behind that keeps the pipe open, or floods it, cannot hold
// the reader past the child's reap.
class StreamReads {
 public:
  explicit StreamReads(int fd, int stop = -1) : fd_(fd), stop_(stop) {}
  // Up to size bytes into buffer; 0 at the end (end of file, an error, or stopped and drained).
  std::size_t next(char* buffer, std::size_t size);

 private:
  int fd_;
  int stop_;
  std::optional<std::size_t> left_;  // once stopped: what the pipe still held then
};

// The newest tail_bytes bytes that passed through, under its own lock.
class Tail {
 public:
  friend void keep(Tail& tail, std::string_view bytes);
  friend std::string text(const Tail& tail);

 private:
  mutable std::mutex mutex_;
  std::string ring_;       // grows to tail_bytes, then wraps
  std::size_t start_ = 0;  // oldest byte once ring_ is full
};
void keep(Tail& tail, std::string_view bytes);
std::string text(const Tail& tail);

}  // namespace velmora::cli
