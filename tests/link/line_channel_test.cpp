// The line channel on GLib's main loop over real pipes, the test playing the other side: lines
// both ways, however the reads cut them, the limit on a line, the end of the input, callbacks
// that destroy the channel, and a peer that does not read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/gtk_line_channel.hpp"
#include "link/lines.hpp"

namespace velmora::link {
namespace {

using namespace std::chrono_literals;

std::pair<kit::Fd, kit::Fd> make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  return {kit::Fd(fds[0]), kit::Fd(fds[1])};
}

// Turns the main loop until done() holds; false when it still does not at the limit.
bool turn_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (g_main_context_iteration(nullptr, FALSE) == FALSE) std::this_thread::sleep_for(1ms);
  }
  return true;
}

void turn_for(std::chrono::milliseconds time) {
  turn_until([] { return false; }, time);
}

class LineChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A call that blocks would hold the test forever: it fails it instead.
    ::alarm(60);
    auto [channel_in, peer_out] = make_pipe();
    auto [peer_in, channel_out] = make_pipe();
    peer_out_ = std::move(peer_out);
    peer_in_ = std::move(peer_in);
    // Tells how much of what the peer wrote the channel has not read yet.
    unread_probe_.reset(::fcntl(channel_in.get(), F_DUPFD_CLOEXEC, 0));
    // Blocking again: the channel must make its descriptors non-blocking itself.
    ::fcntl(channel_in.get(), F_SETFL, 0);
    ::fcntl(channel_out.get(), F_SETFL, 0);
    channel_ = std::make_unique<LineChannel>(
        std::move(channel_in), std::move(channel_out),
        [this](std::string_view line) {
          lines_.emplace_back(line);
          if (on_line_) on_line_(line);
        },
        [this](std::string_view why) {
          ends_.emplace_back(why);
          if (on_end_) on_end_();
        });
  }

  void TearDown() override {
    channel_.reset();
    ::alarm(0);
  }

  // Writes data as the peer, turning the loop while the pipe is full; false when the channel
  // stopped reading (ended) before all of it went.
  bool feed(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(peer_out_.get(), data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (!ends_.empty() || channel_ == nullptr) return false;
      if (g_main_context_iteration(nullptr, FALSE) == FALSE) std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::size_t unread() const {
    int bytes = 0;
    ::ioctl(unread_probe_.get(), FIONREAD, &bytes);
    return static_cast<std::size_t>(bytes);
  }

  // Turns the loop until the channel has read everything written so far.
  void drain() {
    ASSERT_TRUE(turn_until([this] { return unread() == 0; }));
  }

  // What the channel has written that the peer has not read yet, appended to received_; false
  // at the end of the peer's input.
  bool take() {
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(peer_in_.get(), buffer, sizeof buffer);
      if (n > 0) {
        received_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      return n < 0;
    }
  }

  std::unique_ptr<LineChannel> channel_;
  kit::Fd peer_out_;  // the peer writes the channel's input here
  kit::Fd peer_in_;   // and reads its output here
  kit::Fd unread_probe_;
  std::vector<std::string> lines_;
  std::vector<std::string> ends_;
  std::function<void(std::string_view)> on_line_;
  std::function<void()> on_end_;
  std::string received_;
};

TEST_F(LineChannelTest, LinesTravelBothWaysInOrder) {
  std::vector<std::string> sent = {"", "a", std::string(300000, 'b'), R"({"é":"\"}"})", ""};
  for (int i = 0; i < 2000; ++i) sent.push_back("line " + std::to_string(i));
  sent.push_back(std::string(70000, 'c'));
  std::string stream;
  for (const auto& line : sent) stream += line + '\n';

  ASSERT_TRUE(feed(stream));
  ASSERT_TRUE(turn_until([&] { return lines_.size() == sent.size(); }));
  EXPECT_EQ(lines_, sent);

  for (const auto& line : sent) channel_->send(line);
  ASSERT_TRUE(turn_until([&] {
    take();
    return received_.size() >= stream.size();
  }));
  EXPECT_EQ(received_, stream);
  EXPECT_EQ(channel_->waiting(), 0U);
  EXPECT_TRUE(ends_.empty());
}

TEST_F(LineChannelTest, SeveralLinesInOneReadAndOneLineOverManyReads) {
  ASSERT_TRUE(feed("one\ntwo\n\nthree\nfo"));
  drain();
  EXPECT_EQ(lines_, (std::vector<std::string>{"one", "two", "", "three"}));

  // The rest of "four", a byte per read, then a line split across reads.
  for (const char c : std::string("ur, split in bytes")) {
    ASSERT_TRUE(feed(std::string(1, c)));
    drain();
  }
  EXPECT_EQ(lines_.size(), 4U);
  ASSERT_TRUE(feed("\nnext\n"));
  drain();
  EXPECT_EQ(lines_,
            (std::vector<std::string>{"one", "two", "", "three", "four, split in bytes", "next"}));
  EXPECT_TRUE(ends_.empty());
}

// A line of max_line bytes passes; one byte more ends the channel once, and nothing is delivered
// after it.
TEST_F(LineChannelTest, ALineLongerThanTheLimitEndsTheChannelOnce) {
  const std::string longest(LineChannel::max_line, 'x');
  // The peer may be left with bytes the channel never takes.
  feed("first\n" + longest + "\n" + std::string(LineChannel::max_line + 1, 'y') + "\nafter\n");
  ASSERT_TRUE(turn_until([&] { return !ends_.empty(); }));
  ASSERT_EQ(lines_.size(), 2U);
  EXPECT_EQ(lines_[0], "first");
  EXPECT_TRUE(lines_[1] == longest) << lines_[1].size() << " bytes";

  peer_out_.reset();  // an end of input now must not end it again
  turn_for(50ms);
  ASSERT_EQ(ends_.size(), 1U);
  EXPECT_NE(ends_[0].find("longer"), std::string::npos) << ends_[0];
  EXPECT_EQ(lines_.size(), 2U);
}

// The limit holds however the reads cut the line: here the channel has read exactly max_line
// bytes of it when its last byte and line feed come.
TEST_F(LineChannelTest, TheLimitHoldsWhenTheLineFeedComesJustPastIt) {
  ASSERT_TRUE(feed(std::string(LineChannel::max_line, 'y')));
  drain();
  EXPECT_TRUE(ends_.empty());
  feed("y\nafter\n");
  ASSERT_TRUE(turn_until([&] { return !ends_.empty(); }));
  turn_for(50ms);
  EXPECT_EQ(ends_.size(), 1U);
  EXPECT_TRUE(lines_.empty()) << lines_.size() << " lines, the first of " << lines_.front().size()
                              << " bytes";
}

TEST_F(LineChannelTest, TheEndOfInputEndsItOnce) {
  ASSERT_TRUE(feed("a\nunfinished"));
  drain();
  peer_out_.reset();
  ASSERT_TRUE(turn_until([&] { return !ends_.empty(); }));
  turn_for(50ms);
  EXPECT_EQ(ends_.size(), 1U);
  EXPECT_FALSE(ends_[0].empty());
  // A last line without its line feed is cut short: nothing to pass on.
  EXPECT_EQ(lines_, std::vector<std::string>{"a"});
}

TEST_F(LineChannelTest, ALineCallbackMayDestroyTheChannelMidBatch) {
  on_line_ = [this](std::string_view line) {
    if (line == "b") channel_.reset();
  };
  ASSERT_TRUE(feed("a\nb\nc\nd\n"));
  ASSERT_TRUE(turn_until([&] { return channel_ == nullptr; }));
  peer_out_.reset();
  turn_for(50ms);
  EXPECT_EQ(lines_, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ends_.empty());
}

TEST_F(LineChannelTest, AnEndCallbackMayDestroyTheChannel) {
  on_end_ = [this] { channel_.reset(); };
  ASSERT_TRUE(feed("a\n"));
  peer_out_.reset();
  ASSERT_TRUE(turn_until([&] { return channel_ == nullptr; }));
  turn_for(20ms);
  EXPECT_EQ(lines_, std::vector<std::string>{"a"});
  EXPECT_EQ(ends_.size(), 1U);
}

// A peer that reads nothing holds up neither the sender nor the loop: what it does not take
// waits, and goes out in order once it reads.
TEST_F(LineChannelTest, SendNeverBlocksOnAPeerThatDoesNotRead) {
  std::string expected;
  std::size_t before = 0;
  for (int i = 0; i < 16; ++i) {
    const std::string line =
        std::to_string(i) + std::string(256 * 1024, static_cast<char>('a' + i));
    channel_->send(line);
    expected += line + '\n';
    EXPECT_GT(channel_->waiting(), before) << i;
    before = channel_->waiting();
    g_main_context_iteration(nullptr, FALSE);
  }
  // A pipe holds far less than 4 MiB.
  EXPECT_GT(channel_->waiting(), 3U << 20);

  ASSERT_TRUE(turn_until([&] {
    take();
    return channel_->waiting() == 0 && received_.size() >= expected.size();
  }));
  EXPECT_TRUE(received_ == expected) << received_.size() << " bytes of " << expected.size();
}

// What the peer has not read yet, still waiting or in the pipe (how the app tells a stuck peer):
// none once it has taken everything.
TEST_F(LineChannelTest, UnreadCountsWhatThePeerHasNotTaken) {
  channel_->send("short");
  EXPECT_EQ(channel_->waiting(), 0U);
  EXPECT_EQ(channel_->unread(), 6U);
  channel_->send(std::string(1 << 20, 'u'));  // more than the pipe holds
  EXPECT_GT(channel_->waiting(), 0U);
  EXPECT_EQ(channel_->unread(), 6U + (1U << 20) + 1);
  ASSERT_TRUE(turn_until([&] {
    take();
    return channel_->unread() == 0;
  }));
  EXPECT_EQ(received_.size(), 6U + (1U << 20) + 1);
}

// A chatty peer never holds the loop: one turn reads a bounded amount, the next ones the rest.
TEST_F(LineChannelTest, OneTurnReadsABoundedAmount) {
  const std::string line(99, 'x');
  std::string lines;
  for (int i = 0; i < 600; ++i) lines += line + '\n';  // 60,000 bytes: the pipe holds them
  ASSERT_TRUE(feed(lines));
  ASSERT_TRUE(g_main_context_iteration(nullptr, FALSE));
  EXPECT_GT(lines_.size(), 0U);
  EXPECT_LE(lines_.size() * 100, LineChannel::read_per_turn);
  drain();
  EXPECT_EQ(lines_.size(), 600U);
}

TEST_F(LineChannelTest, CloseOutputEndsThePeersInput) {
  channel_->send("kept");
  channel_->send(std::string(1 << 20, 'w'));  // more than the pipe holds
  EXPECT_GT(channel_->waiting(), 0U);
  channel_->close_output();
  EXPECT_EQ(channel_->waiting(), 0U);
  channel_->send("dropped");
  EXPECT_EQ(channel_->waiting(), 0U);
  turn_for(20ms);

  EXPECT_FALSE(take());  // the end of input
  EXPECT_TRUE(received_.starts_with("kept\nwww")) << received_.substr(0, 16);
  EXPECT_LT(received_.size(), (1U << 20) + 5);
  EXPECT_EQ(received_.find("dropped"), std::string::npos);
  // The channel still reads.
  ASSERT_TRUE(feed("in\n"));
  ASSERT_TRUE(turn_until([&] { return lines_.size() == 1; }));
  EXPECT_TRUE(ends_.empty());
}

// The peer gone: the write fails instead of blocking or killing the process, and later lines
// are dropped.
TEST_F(LineChannelTest, APeerGoneDropsTheLines) {
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  peer_in_.reset();
  channel_->send("lost");
  channel_->send(std::string(1 << 20, 'l'));
  EXPECT_EQ(channel_->waiting(), 0U);
  turn_for(20ms);
  ::sigaction(SIGPIPE, &old, nullptr);
}

// The channel's splitting alone: the same lines however the reads cut the bytes, and a line over
// the limit ending it, whole lines before it handed over, however far its line feed is.
TEST(LineSplitter, SameLinesHoweverTheBytesAreCut) {
  using Fed = LineSplitter::Fed;
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
    Fed end;
  };
  const std::vector<Case> cases = {
      {"a\n\nbc\r\nd", {"a", "", "bc\r"}, Fed::more},
      {"12345678\nx", {"12345678"}, Fed::more},
      {"ok\n123456789\nnever\n", {"ok"}, Fed::too_long},
      {"ok\n123456789", {"ok"}, Fed::too_long},
  };
  for (const auto& c : cases) {
    for (std::size_t read = 1; read <= c.bytes.size(); ++read) {
      LineSplitter splitter(8);
      std::vector<std::string> lines;
      Fed end = Fed::more;
      for (std::size_t at = 0; at < c.bytes.size() && end == Fed::more; at += read) {
        end = splitter.feed(std::string_view(c.bytes).substr(at, read), [&](std::string_view line) {
          lines.emplace_back(line);
          return true;
        });
      }
      EXPECT_EQ(lines, c.lines) << ::testing::PrintToString(c.bytes) << " read by " << read;
      EXPECT_EQ(end, c.end) << ::testing::PrintToString(c.bytes) << " read by " << read;
    }
  }
  // Asked to stop, it hands over nothing more.
  LineSplitter splitter(8);
  int handed = 0;
  EXPECT_EQ(splitter.feed("a\nb\nc\n", [&](std::string_view) { return ++handed < 2; }),
            Fed::stopped);
  EXPECT_EQ(handed, 2);
}

}  // namespace
}  // namespace velmora::link
