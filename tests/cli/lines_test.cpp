// The line reader over real pipes: line ends, the 65,536-byte limit, UTF-8 across reads, the
// tail that sees every byte, and stopping once nobody takes lines.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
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

namespace velmora::testing {
namespace {

TEST(Channel, ClosesAfterTheLastSenderAndTheLastQueuedItem) {
  auto [sender, receiver] = cli::channel<int>(16);
  cli::Sender<int> second = sender;
  EXPECT_TRUE(sender.send(1));
  sender.reset();
  EXPECT_EQ(receiver.recv_for(0ms), 1);
  EXPECT_EQ(receiver.recv_for(0ms).error(), cli::RecvError::Timeout);
  EXPECT_TRUE(second.send(2));
  second.reset();
  EXPECT_EQ(receiver.recv_for(0ms), 2);  // queued items come before the close
  EXPECT_EQ(receiver.recv_for(0ms).error(), cli::RecvError::Closed);
}

TEST(Channel, BlockedSendersAllMoveOnAndFailOnceTheReceiverIsGone) {
  auto [sender, receiver] = cli::channel<int>(1);
  std::atomic<int> sent = 0;
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&, copy = sender] {
      for (int k = 0; k < 100; ++k) {
        if (copy.send(k)) ++sent;
      }
    });
  }
  sender.reset();
  int taken = 0;
  while (taken < 150 && receiver.recv()) ++taken;
  receiver.reset();
  for (auto& thread : senders) thread.join();
  EXPECT_EQ(taken, 150);
  EXPECT_GE(sent, 150);
  EXPECT_LE(sent, 152);
}

TEST(Channel, ACloseEndsTheReceiverAndFailsEverySendWhileSendersRemain) {
  auto blocked = cli::channel<int>(0);
  const cli::Sender<int> other = blocked.first;
  auto taken = std::async(std::launch::async, [&] { return blocked.second.recv(); });
  blocked.first.close();
  ASSERT_EQ(taken.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(taken.get(), std::nullopt);
  EXPECT_FALSE(other.send(1));
  EXPECT_FALSE(other.wait_below(1));
  EXPECT_EQ(blocked.second.recv_for(0ms).error(), cli::RecvError::Closed);

  // What waited when the channel closed is dropped.
  auto queued = cli::channel<int>(0);
  EXPECT_TRUE(queued.first.send(1));
  queued.first.close();
  EXPECT_EQ(queued.second.recv(), std::nullopt);
}

}  // namespace
}  // namespace velmora::testing
