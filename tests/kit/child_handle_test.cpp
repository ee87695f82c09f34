// A child held by its handle: its group reachable while it is unreaped, even after its end, and
// nothing signalled once it has been reaped.

#include "kit/child_handle.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <string>
#include <thread>

#include "kit/process.hpp"
#include "support.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A shell in a group of its own that leaves a sleeper in its group, prints the sleeper's id and
// ends.
struct Leader {
  Leader() {
    kit::Spawn spawn;
    spawn.program = "/bin/sh";
    spawn.args = {"-c", "sleep 30 & echo $!"};
    spawn.out = kit::Stream::Pipe;
    spawn.own_group = true;
    auto started = kit::start_process(spawn);
    EXPECT_TRUE(started);
    if (!started) return;
    handle = std::make_unique<kit::ChildHandle>(started->pid);
    char buffer[32];
    const ssize_t n = ::read(started->out.get(), buffer, sizeof buffer);
    if (n > 0) std::from_chars(buffer, buffer + n, sleeper);
  }
  std::unique_ptr<kit::ChildHandle> handle;
  pid_t sleeper = -1;
};

TEST(ChildHandle, ItsGroupIsReachedAfterItsEndUntilTheReap) {
  Leader leader;
  ASSERT_TRUE(leader.handle);
  ASSERT_GT(leader.sleeper, 0);
  auto& child = *leader.handle;
  child.wait_for_end();
  EXPECT_TRUE(child.has_ended());
  ASSERT_GE(child.fd(), 0);
  pollfd ended{child.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 0), 1);  // the pidfd tells the end too
  EXPECT_TRUE(testing::process_runs(leader.sleeper));

  EXPECT_TRUE(child.signal_group(SIGKILL));
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_runs(leader.sleeper); }));
  const auto status = child.reap();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_TRUE(child.reaped());
  EXPECT_TRUE(child.wait_reaped_within(0ms));

  // Reaped: its id may belong to anyone now.
  EXPECT_FALSE(child.signal(SIGKILL));
  EXPECT_FALSE(child.signal_group(SIGKILL));
  EXPECT_FALSE(child.reap());
}

TEST(ChildHandle, WaitingForTheReapEndsWithTheReapOrTheLimit) {
  kit::Spawn spawn;
  spawn.program = "/bin/sleep";
  spawn.args = {"30"};
  spawn.own_group = true;
  auto started = kit::start_process(spawn);
  ASSERT_TRUE(started);
  kit::ChildHandle child(started->pid);
  EXPECT_FALSE(child.has_ended());
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(child.wait_reaped_within(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 100ms);

  std::thread reaper([&] { child.reap(); });
  EXPECT_TRUE(child.signal(SIGTERM));
  EXPECT_TRUE(child.wait_reaped_within(5s));
  reaper.join();
}

}  // namespace
}  // namespace velmora
