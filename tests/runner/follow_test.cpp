// The follow threads and platform callbacks around a running watch of the simulated CLI: tab
// polls and select requests, the ChatGPT window observation, the access events, the trust
// re-read, and callbacks that fire after the runner is gone.

#include <gtest/gtest.h>

#include "runner_tests.hpp"

using namespace velmora::follow;

namespace velmora {
namespace {

using namespace testing::runner_tests;
using testing::wait_idle;
using testing::wait_until;

Json watch_before(Json actions) { return watch_entry({{"before", std::move(actions)}}); }

TEST(RunnerFollow, TabPollsWriteTheSelectedTabToTheWatch) {
  Harness bench("com.apple.Terminal");
  bench.tabs->set_tty("/dev/ttys004");
  Runner runner = bench.start();
  ASSERT_TRUE(runner.find_cli());
  // Not following without an attached watch: the tab thread sleeps with no poll due.
  ASSERT_TRUE(wait_idle(*runner.shared()->tabs));
  EXPECT_EQ(bench.tabs->polls, 0);
  runner.run(Effect{Effect::StartWatch{}});
  ASSERT_TRUE(bench.wait_received(R"({"tab":{"app":"terminal-app","tty":"/dev/ttys004"}})"));
  bench.tabs->set_tty("/dev/ttys005");
  ASSERT_TRUE(bench.wait_received(R"({"tab":{"app":"terminal-app","tty":"/dev/ttys005"}})"));
  // Another application in front: the polls stop.
  bench.front->report("org.example.editor");
  ASSERT_TRUE(wait_idle(*runner.shared()->tabs));
  const int polls = bench.tabs->polls;
  ASSERT_TRUE(wait_idle(*runner.shared()->tabs));  // woken again, it still finds nothing to poll
  EXPECT_EQ(bench.tabs->polls, polls);
  ASSERT_TRUE(bench.wait_received(R"({"front":"org.example.editor"})"));
  EXPECT_EQ(bench.received(), (Entries{R"({"front":"com.apple.Terminal"})",
                                       R"({"tab":{"app":"terminal-app","tty":"/dev/ttys004"}})",
                                       R"({"tab":{"app":"terminal-app","tty":"/dev/ttys005"}})",
                                       R"({"front":"org.example.editor"})"}));
  runner.run(Effect{Effect::StopWatch{}});
  EXPECT_TRUE(testing::all_gone(bench.started(watch_command)));
}

TEST(RunnerFollow, SelectRequestsOfTheChildAreCarriedOut) {
  Harness bench("com.googlecode.iterm2");
  bench.home.scenario(
      watch_before({{{"select", {{"app", "iterm"}, {"tty", "/dev/ttys004"}, {"raise", true}}}},
                    {{"sleep", 0.3}},
                    {{"select", {{"app", "terminal-app"}, {"tty", "/dev/ttys007"}}}}}));
  Runner runner = bench.start();
  ASSERT_TRUE(runner.find_cli());
  runner.run(Effect{Effect::StartWatch{}});
  ASSERT_TRUE(bench.journal->wait_entry("log: tabs: Terminal select ok"));
  EXPECT_EQ(bench.tabs->calls(),
            (Entries{"focus iterm /dev/ttys004", "select terminal-app /dev/ttys007 back"}));
  EXPECT_EQ(bench.journal->only("log: tabs:"),
            (Entries{"log: tabs: iTerm2 select ok", "log: tabs: Terminal select ok"}));
  runner.run(Effect{Effect::StopWatch{}});
  EXPECT_TRUE(testing::all_gone(bench.started(watch_command)));
}

TEST(RunnerFollow, RequestForATerminalThatIsNotRunningIsDroppedQuietly) {
  Harness bench("com.googlecode.iterm2");
  bench.tabs->is_running = false;
  bench.home.scenario(
      watch_before({{{"select", {{"app", "iterm"}, {"tty", "/dev/ttys004"}, {"raise", true}}}}}));
  Runner runner = bench.start();
  ASSERT_TRUE(runner.find_cli());
  runner.run(Effect{Effect::StartWatch{}});
  ASSERT_TRUE(bench.journal->wait_prefix("event: status"));
  // The request came before the status and goes before any poll: once a poll has asked too,
  // both have been dropped.
  ASSERT_TRUE(wait_until([&] { return bench.tabs->running_checks >= 2; }));
  EXPECT_TRUE(bench.tabs->calls().empty());
  EXPECT_EQ(bench.tabs->polls, 0);
  EXPECT_TRUE(bench.journal->only("log: ").empty());
  runner.run(Effect{Effect::StopWatch{}});
}

TEST(RunnerFollow, TerminalTurnedOffIsNeitherPolledNorAskedToSelect) {
  Harness bench("com.apple.Terminal");
  bench.tabs->set_failure(TabFailure::NotAllowed);
  bench.home.scenario(watch_entry(
      {{"actions",
        {{{"status", {{"attached", true}}}},
         {{"sleep", 0.3}},
         {{"select", {{"app", "terminal-app"}, {"tty", "/dev/ttys004"}, {"raise", true}}}},
         {{"status", true}},
         {{"read_to_end", true}}}}}));
  Runner runner = bench.start();
  ASSERT_TRUE(runner.find_cli());
  runner.run(Effect{Effect::StartWatch{}});
  ASSERT_TRUE(bench.journal->wait_entry("log: tabs: Terminal not allowed"));
  // The status after the request: the reader has handled the request; then the tab thread
  // has taken whatever the request left it and sleeps with no poll due.
  ASSERT_TRUE(bench.journal->wait_for([](const Entries& all) {
    return std::count_if(all.begin(), all.end(),
                         [](const std::string& e) { return e.starts_with("event: status"); }) == 2;
  }));
  ASSERT_TRUE(wait_idle(*runner.shared()->tabs));
  // One poll found it refused; after that neither polls nor the child's request reach it.
  EXPECT_EQ(bench.tabs->polls, 1);
  EXPECT_TRUE(bench.tabs->calls().empty());
  EXPECT_EQ(bench.journal->only("log: tabs"), (Entries{"log: tabs: Terminal not allowed"}));
  runner.run(Effect{Effect::StopWatch{}});
  EXPECT_TRUE(testing::all_gone(bench.started(watch_command)));
}

TEST(RunnerFollow, WatchThatEndsByItselfEndsTheObservation) {
  Harness bench("com.openai.codex");
  bench.follow->is_trusted = true;
  bench.home.scenario(watch_entry(
      {{"actions", {{{"status", {{"attached", true}}}}, {{"sleep", 0.5}}, {{"exit", 4}}}}}));
  Runner runner = bench.start();
  ASSERT_TRUE(runner.find_cli());
  runner.run(Effect{Effect::StartWatch{}});
  ASSERT_TRUE(wait_until([&] { return bench.follow->live_guards->load() == 1; }));
  ASSERT_TRUE(bench.journal->wait_entry("event: watch_ended 4"));
  ASSERT_TRUE(wait_until([&] { return bench.follow->live_guards->load() == 0; }));
  auto& chatgpt = *runner.shared()->chatgpt;
  std::lock_guard lock(chatgpt.mutex);
  EXPECT_FALSE(chatgpt.state.follow.observing);
  EXPECT_FALSE(chatgpt.state.observe_request.has_value());
}

TEST(RunnerFollow, ChatgptWindowTitleGoesToTheWatchWhileObserved) {
  Harness bench("com.openai.codex");
  bench.follow->is_trusted = true;
  bench.follow->is_installed = true;
  Runner runner = bench.start();
  ASSERT_TRUE(runner.find_cli());
  ASSERT_TRUE(bench.journal->wait_entry("event: chatgpt_access true false"));
  runner.run(Effect{Effect::StartWatch{}});
  // Attached: ChatGPT is looked for again, and observed since everything holds.
  ASSERT_TRUE(bench.journal->wait_entry("event: chatgpt_access true true"));
  ASSERT_TRUE(wait_until([&] { return bench.follow->live_guards->load() == 1; }));
  bench.follow->hear("Plans for the dial");
  ASSERT_TRUE(bench.wait_received(R"({"thread":"Plans for the dial"})"));
  // Away from the front: the observation ends.
  bench.front->report("org.example.editor");
  ASSERT_TRUE(wait_until([&] { return bench.follow->live_guards->load() == 0; }));
  bench.follow->hear("Too late");  // a report of the ended observation
  runner.run(Effect{Effect::Sound{true}});
  ASSERT_TRUE(bench.wait_received(R"({"muted":false})"));
  EXPECT_EQ(bench.received(),
            (Entries{R"({"front":"com.openai.codex"})", R"({"thread":"Plans for the dial"})",
                     R"({"front":"org.example.editor"})", R"({"muted":false})"}));
  EXPECT_EQ(bench.journal->count("event: ask_follow"), 0u);
  runner.run(Effect{Effect::StopWatch{}});
  EXPECT_TRUE(testing::all_gone(bench.started(watch_command)));
}

TEST(RunnerFollow, ObserverThatCannotStartIsLoggedOnce) {
  Harness bench("com.openai.codex");
  bench.follow->is_trusted = true;
  bench.follow->observer_works = false;
  Runner runner = bench.start();
  ASSERT_TRUE(runner.find_cli());
  runner.run(Effect{Effect::StartWatch{}});
  ASSERT_TRUE(bench.journal->wait_entry("log: chatgpt: no observer"));
  EXPECT_EQ(bench.follow->observe_calls, 1);
  runner.run(Effect{Effect::StopWatch{}});
}

TEST(RunnerFollow, ChatgptNewlyInFrontWithoutTrustAsksToFollowOnce) {
  for (const bool first_report : {true, false}) {
    SCOPED_TRACE(first_report ? "in front at start" : "comes to the front");
    Harness bench(first_report ? "com.openai.codex" : "org.example.editor");
    bench.follow->is_installed = true;
    Runner runner = bench.start();
    ASSERT_TRUE(runner.find_cli());
    runner.run(Effect{Effect::StartWatch{}});
    ASSERT_TRUE(bench.journal->wait_entry("event: chatgpt_access false true"));
    if (!first_report) bench.front->report("com.openai.codex");
    bench.front->report("com.openai.codex");            // still in front: no new ask
    ASSERT_TRUE(wait_idle(*runner.shared()->chatgpt));  // any ask has gone out by then
    EXPECT_EQ(bench.journal->count("event: ask_follow"), first_report ? 0u : 1u);
    runner.run(Effect{Effect::StopWatch{}});
  }
}

TEST(RunnerFollow, TrustIsReadAtOnceAndOnceMoreAfterTheLastChange) {
  Harness bench;
  auto options = Harness::quick();
  options.recheck = 300ms;
  Runner runner = bench.start(options);
  EXPECT_EQ(bench.follow->trusted_calls, 1);  // construction
  bench.follow->is_trusted = true;
  bench.follow->change();
  bench.follow->change();
  EXPECT_EQ(bench.follow->trusted_calls, 3);
  ASSERT_TRUE(bench.journal->wait_entry("event: chatgpt_access true false"));
  ASSERT_TRUE(wait_until([&] { return bench.follow->trusted_calls == 4; }));
  // Idle means no re-read is planned: the one after the last change was the last.
  ASSERT_TRUE(wait_idle(*runner.shared()->chatgpt));
  EXPECT_EQ(bench.follow->trusted_calls, 4);
  bench.follow->is_trusted = false;
  bench.follow->change();
  ASSERT_TRUE(bench.journal->wait_entry("event: chatgpt_access false false"));
}

TEST(RunnerFollow, CallbacksAfterTheRunnerIsGoneDoNothing) {
  Harness bench("com.openai.codex");
  bench.follow->is_trusted = true;
  std::weak_ptr<runner::Shared> weak;
  {
    Runner runner = bench.start();
    weak = runner.shared();
    ASSERT_TRUE(bench.journal->wait_entry("event: chatgpt_access true false"));
  }
  // Both follow threads let go at their next wake.
  ASSERT_TRUE(wait_until([&] { return weak.expired(); }));
  const int calls = bench.follow->trusted_calls;
  const auto entries = bench.journal->entries();
  bench.front->report("com.openai.codex");
  bench.front->report("com.apple.Terminal");
  bench.follow->change();
  bench.follow->hear("late");
  EXPECT_EQ(bench.follow->trusted_calls, calls);
  EXPECT_EQ(bench.journal->entries(), entries);
}

TEST(RunnerFollow, MovedRunnerKeepsWorkingAndEndsOnce) {
  Harness bench;
  Runner first = bench.start();
  std::weak_ptr<runner::Shared> weak = first.shared();
  Runner second = std::move(first);
  EXPECT_EQ(first.shared(), nullptr);
  EXPECT_TRUE(second.find_cli());
  Runner third = bench.start();
  third = std::move(second);  // the runner third held ends here
  EXPECT_EQ(third.shared(), weak.lock());
  third.run(Effect{Effect::Log{"still here"}});
  EXPECT_EQ(bench.journal->only("log: "), (Entries{"log: still here"}));
}

}  // namespace
}  // namespace velmora
