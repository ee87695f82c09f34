// The line reader over real pipes: line ends, the 65,536-byte limit, UTF-8 across reads, the
// tail that sees every byte, and stopping once nobody takes lines.

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "support.hpp"

namespace velmora::testing {
namespace {

struct Read {
  std::vector<std::string> lines;
  std::string tail;
};

// Writes the bytes into a pipe from another thread and reads them back as lines.
Read read_all(const std::string& bytes, std::size_t stop_after = SIZE_MAX) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  cli::Fd reader(fds[0]);
  std::thread writer([fd = fds[1], &bytes] {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  Read result;
  cli::Tail tail;
  cli::read_lines(
      reader.get(),
      [&](std::string line) {
        result.lines.push_back(std::move(line));
        return result.lines.size() < stop_after;
      },
      &tail);
  reader.reset();
  writer.join();
  result.tail = cli::text(tail);
  return result;
}

using Lines = std::vector<std::string>;

TEST(ReadLines, LineEnds) {
  EXPECT_EQ(read_all("a\n\nb").lines, (Lines{"a", "", "b"}));
  EXPECT_EQ(read_all("a\r\nb\r\n").lines, (Lines{"a\r", "b\r"}));
  EXPECT_EQ(read_all("only\n").lines, (Lines{"only"}));
  EXPECT_EQ(read_all("").lines, Lines{});
  EXPECT_EQ(read_all("\n").lines, (Lines{""}));
}

TEST(ReadLines, TheLengthLimitDropsWholeLines) {
  const std::string max(cli::max_line_bytes, 'm');
  const std::string over(cli::max_line_bytes + 1, 'o');
  EXPECT_EQ(read_all(max + "\nshort\n").lines, (Lines{max, "short"}));
  const std::string bytes = "first\n" + over + "\nshort\n" + over;
  const auto dropped = read_all(bytes);
  EXPECT_EQ(dropped.lines, (Lines{"first", "short"}));
  // The tail saw every byte, the dropped lines included.
  EXPECT_EQ(dropped.tail, bytes);
  // A trailing carriage return counts towards the limit.
  EXPECT_EQ(read_all(max + "\r\nnext").lines, (Lines{"next"}));
}

TEST(ReadLines, DecodesAfterTheLineIsWhole) {
  // The two bytes of é straddle the first 8 KiB read.
  const std::string straddling = std::string(cli::read_chunk_bytes - 1, 'a') + "\xC3\xA9";
  EXPECT_EQ(read_all(straddling + "\n").lines, (Lines{straddling}));
  EXPECT_EQ(read_all("bad \xC3\x28 \xFF\n").lines, (Lines{"bad \xEF\xBF\xBD( \xEF\xBF\xBD"}));
}

TEST(ReadLines, StopsWhenNobodyTakesLines) {
  const auto read = read_all("one\ntwo\nthree\n", 1);
  EXPECT_EQ(read.lines, (Lines{"one"}));
}

}  // namespace
}  // namespace velmora::testing
