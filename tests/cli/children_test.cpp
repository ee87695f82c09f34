// Ending every child before the app exits: inputs closed first, the rest killed with their groups
// after the grace, and what stayed in the group of a child that ended meanwhile killed at its
// reap; what left its group is left running; no child started once the ending has begun.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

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
                       {{"read_stdin", false},
                        {"ignore_term", true},
                        {"before", Json::array({Json{{"sleeper", 30}}})}}}}}});
  auto child = sim.cli(log)->spawn({"hardware", "watch", "--json"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->lines.recv_for(5s));
  pid_t grandchild = -1;
  for (const auto& record : sim.records("sleeper")) grandchild = record["sleeper"].get<pid_t>();
  ASSERT_GT(grandchild, 0);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cli::end_children(300ms), 1u);
  EXPECT_GE(seconds_since(start), 0.29);
  EXPECT_TRUE(wait_until([] { return cli::live_children() == 0; }));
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

// What the app ends with it is what stayed in a child's group; what left it, a daemon-like sleeper
// and a service started the way daemons start, is the CLI's and never signalled. Every helper
// ignores SIGTERM. The watch either ends by itself once its input closes (its group then goes at
// its reap), or ignores its input and is killed with its group after the grace.
TEST_F(Children, WhatStayedInTheGroupEndsWithTheAppAndWhatLeftItRuns) {
  const Json sticky = {{"seconds", 30}, {"ignore_term", true}};
  Json daemon = sticky;
  daemon["new_session"] = true;
  struct Case {
    const char* name;
    bool reads;
    std::size_t killed;
  };
  for (const Case c : {Case{.name = "ends as its input closes", .reads = true, .killed = 0},
                       Case{.name = "ignores its input", .reads = false, .killed = 1}}) {
    SCOPED_TRACE(c.name);
    SimHome home;
    home.scenario(Json{{"commands",
                        {{"hardware watch --json",
                          {{"read_stdin", c.reads},
                           {"before",
                            {{{"sleeper", sticky}},
                             {{"holder", sticky}},
                             {{"sleeper", daemon}},
                             {{"service", 30}}}}}}}}});
    auto child = home.cli(log)->spawn({"hardware", "watch", "--json"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->lines.recv_for(5s));
    std::vector<pid_t> in_group;
    std::vector<pid_t> left;
    for (const auto& record : home.records()) {
      const std::string event = record.value("event", "");
      if (event == "sleeper" || event == "holder") {
        const pid_t helper = record[event].get<pid_t>();
        (::getpgid(helper) == helper ? left : in_group).push_back(helper);
      } else if (event == "service") {
        left.push_back(record["service"].get<pid_t>());
      }
    }
    ASSERT_EQ(in_group.size(), 2u);
    ASSERT_EQ(left.size(), 2u);

    // Room for the reaper's second of waiting for standard error, which the holder keeps open.
    constexpr auto grace = 2000ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cli::end_children(grace), c.killed);
    EXPECT_LT(seconds_since(start), 2.0 + 2.0);
    EXPECT_EQ(cli::live_children(), 0u);
    for (const pid_t helper : in_group) EXPECT_TRUE(reap_adopted(helper, 2000ms)) << helper;
    for (const pid_t helper : left) {
      EXPECT_TRUE(process_runs(helper)) << helper;
      kill_adopted(helper);
    }
    cli::allow_children();
  }
}

}  // namespace
}  // namespace velmora::testing
