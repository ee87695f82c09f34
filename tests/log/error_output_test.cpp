// Standard error that nobody reads: the callers go on, the lines past the queue's bound are
// counted and told once the reader reads again, on standard error and in the app's log, and the
// app's end learns how many could not be written without waiting for them.

#include "log/error_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/fd.hpp"
#include "log_files.hpp"
#include "support.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

const std::uint64_t stalled_noon = testing::utc(2026, 12, 15, 12);
// Budgets that never cut: the queue is what these tests fill.
const log::AreaLimits stalled_limits{.burst = std::uint64_t{1} << 40,
                                     .per_second = std::uint64_t{1} << 40,
                                     .per_day = std::uint64_t{1} << 40};

// A line of 100 bytes with its line feed, numbered.
std::string stalled_line(int number) {
  std::string text = "velmora-device: line " + std::to_string(number) + " ";
  text.resize(99, '.');
  return text;
}

bool is_left_out_notice(const std::string& line) {
  return line.starts_with("standard error: ") && line.ends_with(" left out while it was not read");
}

std::uint64_t count_in(const std::string& notice) {
  return std::stoull(notice.substr(std::string_view("standard error: ").size()));
}

// A pipe that the test reads only when it says so.
class StalledPipe {
 public:
  explicit StalledPipe(int flags = 0) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC | flags), 0);
    read_ = kit::Fd(ends[0]);
    write_ = kit::Fd(ends[1]);
  }
  int write_end() const { return write_.get(); }
  std::size_t waiting() const {
    int bytes = 0;
    ::ioctl(read_.get(), FIONREAD, &bytes);
    return static_cast<std::size_t>(bytes);
  }
  // Makes the pipe one page and fills it, as a reader that stopped long ago leaves it: every
  // write then waits.
  void fill() {
    ASSERT_EQ(::fcntl(write_.get(), F_SETPIPE_SZ, 4096), 4096);
    const std::string fill(4096, '#');
    ASSERT_EQ(::write(write_.get(), fill.data(), fill.size()), 4096);
    ASSERT_EQ(waiting(), 4096u);
  }
  void skip_fill() {
    std::string fill;
    while (fill.size() < 4096) {
      char chunk[4096];
      const ssize_t got = ::read(read_.get(), chunk, 4096 - fill.size());
      ASSERT_GT(got, 0);
      fill.append(chunk, static_cast<std::size_t>(got));
    }
    ASSERT_EQ(fill, std::string(4096, '#'));
  }
  // The next whole line, reading as needed; none when nothing came for a minute.
  std::optional<std::string> next_line() {
    while (true) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd ready{read_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 60000) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t got = ::read(read_.get(), chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  kit::Fd read_;
  kit::Fd write_;
  std::string buffer_;
};

// Reads the `given` lines of stalled_line, in order, each written or counted: each count stands
// for the lines between the one before it and the one after it. Returns the counts' lines.
std::vector<std::string> read_given(StalledPipe& pipe, std::uint64_t given) {
  std::vector<std::string> notices;
  std::uint64_t next = 0;
  while (next < given) {
    const auto line = pipe.next_line();
    if (!line) {
      ADD_FAILURE() << "the reader is at line " << next;
      break;
    }
    if (is_left_out_notice(*line)) {
      notices.push_back(*line);
      next += count_in(*line);
    } else if (*line != stalled_line(int(next++))) {
      ADD_FAILURE() << "line " << next - 1 << " is " << *line;
      break;
    }
  }
  EXPECT_EQ(next, given);
  return notices;
}

// Gives `count` lines to `out` on a thread of their own; false when they have not all returned
// within a minute, which only a wait on the reader explains.
bool give_without_reader(log::ErrorOutput& out, int count, StalledPipe& pipe) {
  auto giving = std::async(std::launch::async, [&out, count] {
    for (int i = 0; i < count; ++i) out.line(stalled_line(i));
  });
  if (giving.wait_for(60s) == std::future_status::ready) return true;
  // Unblock it so that the test can end, and fail.
  while (giving.wait_for(10ms) != std::future_status::ready) (void)pipe.next_line();
  return false;
}

TEST(StandardErrorNotRead, CallersGoOnAndTheLinesLeftOutAreToldOnceItReadsAgain) {
  StalledPipe pipe;
  pipe.fill();
  const int flags = ::fcntl(pipe.write_end(), F_GETFL);
  log::ErrorOutput out(pipe.write_end(), std::make_shared<testing::FakeClock>(stalled_noon),
                       nullptr, stalled_limits, 16 << 10);
  auto app_log = std::make_shared<testing::MemoryLog>();
  out.set_log(app_log);
  // 400 KB: many times what the queue holds.
  constexpr int given = 4000;
  ASSERT_TRUE(give_without_reader(out, given, pipe)) << "a line waited for the reader";

  // Reading again: what was queued arrives in order, and the count of the rest, without another
  // line given.
  pipe.skip_fill();
  const auto notices = read_given(pipe, given);
  ASSERT_FALSE(notices.empty());
  std::uint64_t told = 0;
  for (const auto& notice : notices) told += count_in(notice);
  EXPECT_GT(told, std::uint64_t{given} / 2);
  // The log hears each count as standard error tells it.
  EXPECT_TRUE(testing::wait_until([&] { return app_log->lines() == notices; }));

  // Told once: the next line follows it directly.
  out.line("velmora-device: after");
  EXPECT_EQ(pipe.next_line(), "velmora-device: after");
  EXPECT_TRUE(out.flush(60s, 60s));
  EXPECT_EQ(app_log->lines(), notices);
  // Its flags are the open file's, which the shell shares: as they were.
  EXPECT_EQ(::fcntl(pipe.write_end(), F_GETFL), flags);
}

TEST(StandardErrorNotRead, TheEndTellsTheLogWhatCouldNotBeWrittenWithoutWaiting) {
  StalledPipe pipe;
  pipe.fill();
  log::ErrorOutput out(pipe.write_end(), std::make_shared<testing::FakeClock>(stalled_noon),
                       nullptr, stalled_limits, 2000);
  auto app_log = std::make_shared<testing::MemoryLog>();
  out.set_log(app_log);
  constexpr int given = 2000;
  ASSERT_TRUE(give_without_reader(out, given, pipe));

  // The end waits for no one: a reader that stopped costs the idle bound, not the limit.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(out.flush(60s, 50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  out.tell_unwritten();
  // Nothing could be written: left out, queued, or held by the write that waits.
  EXPECT_EQ(app_log->lines(),
            std::vector<std::string>{"standard error: 2000 lines could not be written"});
  EXPECT_EQ(out.log(), nullptr);

  // Read after the end, the queued lines still arrive with the count of the rest, which the log
  // no longer hears.
  pipe.skip_fill();
  EXPECT_FALSE(read_given(pipe, given).empty());
  EXPECT_TRUE(out.flush(60s, 60s));
  EXPECT_EQ(app_log->lines().size(), 1u);
}

TEST(StandardErrorNotRead, ANonBlockingOpenFileLosesNothingToAReaderThatKeepsUp) {
  // Whoever shares the open file may have made it non-blocking; a write that would block waits
  // on the writer's thread, as a blocking one would.
  StalledPipe pipe(O_NONBLOCK);
  ASSERT_EQ(::fcntl(pipe.write_end(), F_SETPIPE_SZ, 4096), 4096);
  log::ErrorOutput out(pipe.write_end(), std::make_shared<testing::FakeClock>(stalled_noon),
                       nullptr, stalled_limits);
  constexpr int given = 500;
  for (int i = 0; i < given; ++i) out.line(stalled_line(i));
  for (int i = 0; i < given; ++i) ASSERT_EQ(pipe.next_line(), stalled_line(i));
  EXPECT_TRUE(out.flush(60s, 60s));
}

TEST(StandardErrorNotRead, ManyThreadsAndAReaderThatPausesAccountForEveryLine) {
  StalledPipe pipe;
  log::ErrorOutput out(pipe.write_end(), std::make_shared<testing::FakeClock>(stalled_noon),
                       nullptr, stalled_limits, 4 << 10);
  auto app_log = std::make_shared<testing::MemoryLog>();
  out.set_log(app_log);
  constexpr int threads = 4;
  constexpr int each = 2000;
  std::atomic<bool> given{false};
  std::uint64_t plain = 0;
  std::uint64_t told = 0;
  std::thread reader([&] {
    // Reads a while, pauses, reads again, until every line is written or counted.
    int turn = 0;
    while (plain + told < std::uint64_t{threads} * each) {
      if (++turn % 50 == 0) std::this_thread::sleep_for(20ms);
      auto line = pipe.next_line();
      if (!line) return;
      if (is_left_out_notice(*line)) {
        told += count_in(*line);
      } else {
        ++plain;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&out] {
      for (int i = 0; i < each; ++i) out.line(stalled_line(i));
    });
  }
  // The app's log comes and goes meanwhile, as at the app's start and end.
  std::thread app([&] {
    while (!given) {
      out.set_log(app_log);
      out.tell_unwritten();
      std::this_thread::sleep_for(1ms);
    }
  });
  for (auto& writer : writers) writer.join();
  given = true;
  app.join();
  reader.join();
  EXPECT_EQ(plain + told, std::uint64_t{threads} * each);
  EXPECT_TRUE(out.flush(60s, 60s));
}

}  // namespace
}  // namespace velmora
