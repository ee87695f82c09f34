// Threads started with the failure as a value, detached or owned, the sleep that a stop cuts
// short, and deadlines that never overflow.

#include "kit/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stop_token>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// start_detached returns an error that is empty on success and moves its arguments into the
// thread. Move-only ones such as unique_ptr and promise work, and 41 + 1 gives 42.
TEST(Thread, StartDetachedRunsTheCallWithItsMovedArguments) {
  std::promise<int> done;
  auto result = done.get_future();
  auto value = std::make_unique<int>(41);
  const auto error = kit::start_detached(
      [](std::unique_ptr<int> held, std::promise<int> out) { out.set_value(*held + 1); },
      std::move(value), std::move(done));
  EXPECT_FALSE(error);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), 42);
}

// start_joined calls the function with a stop token first, then the arguments given. Destroying
// the thread asks it to stop and then waits for it.
TEST(Thread, DroppingAJoinedThreadStopsItAndWaitsForIt) {
  std::atomic<bool> woken = false;
  std::atomic<bool> returned = false;
  auto thread = kit::start_joined(
      [&](const std::stop_token& stop, std::chrono::hours period) {
        woken = !kit::sleep_unless_stopped(stop, period);
        returned = true;
      },
      std::chrono::hours(1));
  ASSERT_TRUE(thread.has_value());
  const auto start = std::chrono::steady_clock::now();
  *thread = {};
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(woken);
  EXPECT_TRUE(returned);
}

// Returns true after the full period when no stop comes, and false at once for a token that is
// already stopped.
TEST(Thread, SleepUnlessStoppedSleepsThePeriodWithoutAStop) {
  const std::stop_source source;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(kit::sleep_unless_stopped(source.get_token(), 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(kit::sleep_unless_stopped(stopped.get_token(), std::chrono::hours(1)));
}

// A negative or zero duration gives about the present moment, never a time before the call. The
// largest duration saturates at time_point::max instead of overflowing.
TEST(Thread, DeadlineAfter) {
  using Clock = std::chrono::steady_clock;
  const auto before = Clock::now();
  const auto past = kit::deadline_after(-5s);
  const auto now = kit::deadline_after(0ns);
  const auto after = Clock::now();
  for (const auto deadline : {past, now}) {
    EXPECT_GE(deadline, before);
    EXPECT_LE(deadline, after);
  }
  EXPECT_EQ(kit::deadline_after(std::chrono::nanoseconds::max()), Clock::time_point::max());
  const auto in_a_minute = kit::deadline_after(60s);
  const auto then = Clock::now();
  EXPECT_GE(in_a_minute, before + 60s);
  EXPECT_LE(in_a_minute, then + 60s);
}

}  // namespace
}  // namespace velmora
