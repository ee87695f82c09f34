// Ending every child before the app exits: inputs closed first, the rest killed after the grace,
// and no child started once the ending has begun.

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include "cli/cli_children.hpp"
#include "cli/cli_process.hpp"
#include "support.hpp"

namespace velmora::testing {
namespace {

class Children : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  void TearDown() override {
    cli::end_children(0ms);
    cli::allow_children();
  }
  bool wait_none_live(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (cli::live_children() != 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  SimHome sim;
  std::shared_ptr<MemoryLog> log = std::make_shared<MemoryLog>();
};

TEST_F(Children, ClosingTheInputEndsAWatchWithoutAKill) {
  auto child = sim.cli(log)->spawn({"hardware", "watch", "--json"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->lines.recv_for(5s));  // its first status: it runs and reads
  EXPECT_EQ(cli::live_children(), 1u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cli::end_children(5000ms), 0u);
  EXPECT_LT(seconds_since(start), 4.0);
  EXPECT_EQ(cli::live_children(), 0u);
  EXPECT_EQ(child->exit_code(), 0);
}

TEST_F(Children, WhatIgnoresItsInputIsKilledWithItsGroupAfterTheGrace) {
  sim.scenario(Json{{"commands",
                     {{"hardware watch --json",
                       {{"read_stdin", false}, {"ignore_term", true}, {"before", Json::array({Json{{"sleeper", 30}}})}}}}}});
  auto child = sim.cli(log)->spawn({"hardware", "watch", "--json"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->lines.recv_for(5s));
  pid_t grandchild = -1;
  for (const auto& record : sim.records("sleeper")) grandchild = record["sleeper"].get<pid_t>();
  ASSERT_GT(grandchild, 0);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cli::end_children(300ms), 1u);
  EXPECT_GE(seconds_since(start), 0.29);
  EXPECT_TRUE(wait_none_live(5s));
  EXPECT_TRUE(reap_adopted(grandchild, 5s));
}

TEST_F(Children, NothingStartsOnceTheEndingBegan) {
  cli::end_children(0ms);
  auto started = cli::start_process(shell("exit 0"), cli::Input::Null);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), std::errc::operation_canceled);
  cli::allow_children();
  auto again = cli::start_process(shell("exit 0"), cli::Input::Null);
  ASSERT_TRUE(again);
  int status = 0;
  EXPECT_TRUE(cli::reap(again->pid, status));
  EXPECT_EQ(cli::live_children(), 0u);
}

}  // namespace
}  // namespace velmora::testing
