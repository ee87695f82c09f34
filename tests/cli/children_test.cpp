// Ending every child before the app exits: inputs closed first, the rest killed after the grace,
// then whatever they left behind; no child started once the ending has begun; and the orphans
// of CLI children reaped once they have ended, without touching anyone else's children.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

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

// Whether the process still exists in any form: a zombie counts until it is reaped.
bool exists(pid_t pid) { return process_state(pid) != 0; }

TEST_F(Children, NothingACliChildLeftBehindOutlivesTheEnd) {
  // Every helper ignores SIGTERM: a sleeper in the watch's group, a daemon-like sleeper in a
  // session of its own and a holder of its output. The watch itself has either ended on its
  // own before, or is ended by the closing of its input.
  const Json sticky = {{"seconds", 30}, {"ignore_term", true}};
  Json daemon = sticky;
  daemon["new_session"] = true;
  sim.scenario(Json{
      {"commands",
       {{"hardware watch --json",
         {{"before", {{{"sleeper", sticky}}, {{"sleeper", daemon}}, {{"holder", sticky}}}}}}}}});
  for (const bool ended_before : {true, false}) {
    SCOPED_TRACE(ended_before ? "the watch ended before" : "the watch ends with the app");
    auto child = sim.cli(log)->spawn({"hardware", "watch", "--json"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->lines.recv_for(5s));
    pid_t watch = -1;
    {
      std::lock_guard lock(child->unreaped->mutex);
      watch = child->unreaped->pid.value_or(-1);
    }
    std::vector<pid_t> helpers;
    for (const auto& record : sim.records()) {
      for (const char* kind : {"sleeper", "holder"}) {
        if (record.value("event", "") == kind && record["pid"] == watch) {
          helpers.push_back(record[kind].get<pid_t>());
        }
      }
    }
    ASSERT_EQ(helpers.size(), 3u);
    if (ended_before) {
      ASSERT_TRUE(child->closer().close());
      EXPECT_EQ(child->exit_code(), 0);
      EXPECT_TRUE(std::all_of(helpers.begin(), helpers.end(), exists));
    }
    constexpr auto grace = 2000ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cli::end_children(grace), 0u);
    EXPECT_LT(seconds_since(start), 2.0 + 2.0);
    for (const pid_t helper : helpers) EXPECT_EQ(process_state(helper), 0) << helper;
    EXPECT_EQ(cli::live_children(), 0u);
    cli::allow_children();
  }
}

TEST_F(Children, OnlyOrphansThatHaveEndedAreReaped) {
  EXPECT_TRUE(cli::adopt_orphans());
  int adopting = 0;
  ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &adopting), 0);
  EXPECT_EQ(adopting, 1);
  TempDir dir;
  const auto quick = dir.path() / "quick.pid";
  const auto slow = dir.path() / "slow.pid";
  // A CLI child that leaves two processes behind: one ends soon, one does not.
  auto leaver = cli::start_process(shell("sleep 0.1 & echo $! > '" + quick.string() +
                                         "'; sleep 30 & echo $! > '" + slow.string() + "'"),
                                   cli::Input::Null);
  ASSERT_TRUE(leaver);
  int status = 0;
  ASSERT_TRUE(cli::reap(leaver->pid, status));
  // Children someone else waits for: a CLI child not reaped yet, and one in this process's group.
  auto tracked = cli::start_process(shell("exit 0"), cli::Input::Null);
  ASSERT_TRUE(tracked);
  kit::Spawn in_own_group;
  in_own_group.program = "/bin/sh";
  in_own_group.args = {"-c", "exit 0"};
  auto own = kit::start_process(in_own_group);
  ASSERT_TRUE(own);
  const pid_t ended = pid_in(quick);
  const pid_t running = pid_in(slow);
  ASSERT_GT(ended, 0);
  ASSERT_GT(running, 0);
  const auto end = std::chrono::steady_clock::now() + 5s;
  for (const pid_t pid : {ended, tracked->pid, own->pid}) {
    while (process_state(pid) != 'Z' && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(process_state(pid), 'Z') << pid;
  }

  EXPECT_EQ(cli::reap_orphans(), 1u);
  EXPECT_EQ(process_state(ended), 0);
  EXPECT_EQ(process_state(running), 'S');
  EXPECT_EQ(process_state(tracked->pid), 'Z');
  EXPECT_EQ(process_state(own->pid), 'Z');

  EXPECT_TRUE(cli::reap(tracked->pid, status));
  EXPECT_EQ(::waitpid(own->pid, &status, 0), own->pid);
  kill_adopted(running);
}

}  // namespace
}  // namespace velmora::testing
