// A watch that prints faster than the core takes its reports: the reader waits for the core
// (and the child for the reader, through its pipe) instead of anything growing; nothing is lost.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "runner_tests.hpp"

namespace velmora {
namespace {

using namespace testing::runner_tests;

// The core's queue as the app has it: unbounded, with the reader keeping pace with it.
struct SlowCore {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Event> queue;
  std::size_t most = 0;

  void send(Event event) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(event));
      most = std::max(most, queue.size());
    }
    changed.notify_all();
  }
  void pace(std::size_t limit) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return queue.size() < limit; });
  }
  std::optional<Event> take(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, limit, [&] { return !queue.empty(); })) return std::nullopt;
    Event event = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    changed.notify_all();
    return event;
  }
};

TEST(RunnerPace, AFloodWaitsForTheCoreAndLosesNothing) {
  constexpr int lines = 3000;
  constexpr std::size_t limit = 8;
  Harness bench;
  bench.home.scenario(
      watch_entry({{"before", Json::array({Json{{"flood", {{"count", lines}}}}})}}));
  auto core = std::make_shared<SlowCore>();
  auto made = Runner::create_with(
      bench.doors(), [core](Event event) { core->send(std::move(event)); }, Harness::quick(),
      [core] { core->pace(limit); });
  ASSERT_TRUE(made);
  Runner runner = std::move(*made);
  ASSERT_TRUE(runner.find_cli());
  runner.run(Effect{Effect::StartWatch{}});

  int next = 1;
  int taken = 0;
  while (next <= lines) {
    auto event = core->take(10s);
    ASSERT_TRUE(event) << "stalled after flood " << next - 1;
    const auto* status = std::get_if<Event::Status>(&event->value);
    if (status == nullptr || !status->status.problem) continue;
    ASSERT_EQ(*status->status.problem, "flood " + std::to_string(next));
    ++next;
    // A core slower than the child at first, so the child has to wait.
    if (++taken < 200) std::this_thread::sleep_for(1ms);
  }
  std::lock_guard lock(core->mutex);
  EXPECT_LE(core->most, limit);
}

}  // namespace
}  // namespace velmora
