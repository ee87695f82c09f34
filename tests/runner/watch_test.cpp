// The watch stream through the runner, against the simulated CLI: status reports to the sink,
// lines to the child, restarts that silence the replaced child, the first-line limit, a child
// that does not read, children that misbehave, and the stop.

#include "runner/watch.hpp"

#include <gtest/gtest.h>

#include "runner_tests.hpp"

using namespace velmora::follow;

namespace velmora {
namespace {

using namespace testing::runner_tests;

TEST(WatchLines, SelectRequestsStatusReportsAndTheRest) {
  const TabSelect iterm{"/dev/ttys004", true, TabApp::ITerm2};
  EXPECT_EQ(watch::read_line(R"({"select":{"app":"iterm","tty":"/dev/ttys004","raise":true}})"),
            watch::Line(iterm));
  // An escaped key is the same key.
  EXPECT_EQ(
      watch::read_line(R"({"\u0073elect":{"app":"iterm","tty":"/dev/ttys004","raise":true}})"),
      watch::Line(iterm));
  const auto status = watch::read_line(R"({"attached":true,"fw":"1.8.0"})");
  ASSERT_TRUE(std::holds_alternative<DialStatus>(status));
  EXPECT_EQ(std::get<DialStatus>(status).fw, "1.8.0");
  // A rejected request is tried as a status report, which it is not either.
  for (const char* line : {R"({"select":{"app":"iterm","tty":"/dev/tty4"}})", R"({"fw":"1.8.0"})",
                           "", "not json", R"([{"attached":true}])"}) {
    SCOPED_TRACE(line);
    const auto read = watch::read_line(line);
    EXPECT_FALSE(std::holds_alternative<TabSelect>(read));
    if (std::string_view(line).find("attached") == std::string_view::npos) {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(read));
    }
  }
}

TEST(RunnerWatch, StatusReachesTheSinkAndChoicesReachTheChild) {
  Harness bench("org.example.editor");
  bench.home.scenario({{"status", {{"fw", "2.0.0"}}}});
  Runner runner = bench.start();
  ASSERT_TRUE(runner.find_cli());
  runner.run(Effect{Effect::StartWatch{}});
  ASSERT_TRUE(bench.journal->wait_entry("event: status attached=true fw=2.0.0"));
  runner.run(Effect{Effect::Sound{true}});
  runner.run(Effect{Effect::Notify{true}});
  runner.run(Effect{Effect::Sound{false}});
  runner.run(Effect{Effect::Notify{false}});
  bench.front->report("com.apple.Terminal");
  bench.front->report("com.apple.Terminal");  // unchanged: not written again
  ASSERT_TRUE(bench.wait_received(R"({"front":"com.apple.Terminal"})"));
  // The front line of construction comes first, replayed to the new watch.
  EXPECT_EQ(
      bench.received(),
      (Entries{R"({"front":"org.example.editor"})", R"({"muted":false})", R"({"notify":"you"})",
               R"({"muted":true})", R"({"notify":"full"})", R"({"front":"com.apple.Terminal"})"}));
  // The child reports each change back; the core hears every report.
  ASSERT_TRUE(bench.journal->wait_for([](const Entries& all) {
    return std::count_if(all.begin(), all.end(),
                         [](const std::string& e) { return e.starts_with("event: status"); }) == 5;
  }));

  const auto pid = bench.started(watch_command).at(0);
  runner.run(Effect{Effect::StopWatch{}});
  // A stop keeps the generation: the stopped child's end still reaches the core.
  ASSERT_TRUE(bench.journal->wait_entry("event: watch_ended 0"));
  EXPECT_TRUE(testing::all_gone({pid}));
  EXPECT_EQ(runner.shared()->watch_generation->value, 1u);
  // No watch: the choice is dropped without a word.
  runner.run(Effect{Effect::Sound{true}});
  runner.run(Effect{Effect::StopWatch{}});
  EXPECT_EQ(bench.received().size(), 6u);
  EXPECT_TRUE(bench.journal->only("log: watch").empty());
}

TEST(RunnerWatch, RestartNeverDeliversTheReplacedChildsReports) {
  Harness bench;
  // The first child reports once more and ends with code 7 when its input closes.
  bench.home.scenario(
      {{"status", {{"fw", "one"}}},
       {"commands",
        {{watch_command,
          {{"after", {{{"status", {{"attached", true}, {"fw", "late"}}}}}}, {"exit", 7}}}}}});
  Runner runner = bench.start();
  ASSERT_TRUE(runner.find_cli());
  runner.run(Effect{Effect::StartWatch{}});
  ASSERT_TRUE(bench.journal->wait_entry("event: status attached=true fw=one"));
  bench.home.scenario({{"status", {{"fw", "two"}}}});
  runner.run(Effect{Effect::StartWatch{}});
  EXPECT_EQ(runner.shared()->watch_generation->value, 2u);
  ASSERT_TRUE(bench.journal->wait_entry("event: status attached=true fw=two"));
  const auto pids = bench.started(watch_command);
  ASSERT_EQ(pids.size(), 2u);
  // The first child did print its last report and end; none of it reached the core.
  ASSERT_TRUE(testing::all_gone({pids[0]}));
  ASSERT_TRUE(bench.journal->wait_entry("log: velmora hardware watch --json: exit 7"));
  runner.run(Effect{Effect::Sound{false}});
  ASSERT_TRUE(bench.wait_received(R"({"muted":true})"));
  // The second child answers the choice with a report of its own.
  ASSERT_TRUE(bench.journal->wait_for([](const Entries& all) {
    return std::count(all.begin(), all.end(), "event: status attached=true fw=two") == 2;
  }));
  EXPECT_EQ(bench.journal->only("event: "),
            (Entries{"event: status attached=true fw=one", "event: status attached=true fw=two",
                     "event: status attached=true fw=two"}));
  runner.run(Effect{Effect::StopWatch{}});
  ASSERT_TRUE(bench.journal->wait_entry("event: watch_ended 0"));
  EXPECT_TRUE(testing::all_gone(pids));
}

TEST(RunnerWatch, ChildSilentPastTheFirstLineLimitIsKilled) {
  Harness bench;
  bench.home.scenario(watch_entry({{"actions", {{{"sleeper", 30}}, {{"hang", true}}}}}));
  auto options = Harness::quick();
  // Long enough for a loaded machine to start the child and its grandchild first.
  options.first_line_limit = 1500ms;
  Runner runner = bench.start(options);
  ASSERT_TRUE(runner.find_cli());
  const auto begun = std::chrono::steady_clock::now();
  runner.run(Effect{Effect::StartWatch{}});
  ASSERT_TRUE(bench.journal->wait_entry("event: watch_ended none"));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 1500ms);
  // The whole group went, the grandchild included.
  const auto sleepers = bench.home.records("sleeper");
  ASSERT_EQ(sleepers.size(), 1u);
  EXPECT_TRUE(testing::reap_adopted(sleepers[0]["sleeper"].get<pid_t>()));
  EXPECT_TRUE(testing::all_gone(bench.started(watch_command)));
}

TEST(RunnerWatch, ChildThatSpokeOnceIsNotKilledForSilenceAndStopEndsItsGroup) {
  Harness bench;
  // Never reads its input, so closing it does not end the child: the stop's grace does. Its
  // status comes twice the first line limit after its first line: it was not killed for the
  // silence in between.
  bench.home.scenario(watch_entry({{"actions",
                                    {{{"out", "hello"}},
                                     {{"sleeper", 30}},
                                     {{"sleep", 2}},
                                     {{"status", true}},
                                     {{"hang", true}}}}}));
  auto options = Harness::quick();
  options.first_line_limit = 1000ms;
  // A grace far above what a loaded machine takes to return from the stop.
  options.grace = 1500ms;
  Runner runner = bench.start(options);
  ASSERT_TRUE(runner.find_cli());
  runner.run(Effect{Effect::StartWatch{}});
  ASSERT_TRUE(bench.journal->wait_prefix("event: status"));
  EXPECT_EQ(bench.journal->only("event: "), (Entries{"event: status attached=true fw=1.8.0"}));
  const auto pid = bench.started(watch_command).at(0);
  EXPECT_NE(testing::process_state(pid), 0);
  const auto begun = std::chrono::steady_clock::now();
  runner.run(Effect{Effect::StopWatch{}});
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 750ms);  // the stop does not wait
  ASSERT_TRUE(bench.journal->wait_entry("event: watch_ended none"));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 1500ms);  // the grace
  const auto sleepers = bench.home.records("sleeper");
  ASSERT_EQ(sleepers.size(), 1u);
  EXPECT_TRUE(testing::reap_adopted(sleepers[0]["sleeper"].get<pid_t>()));
  EXPECT_TRUE(testing::all_gone({pid}));
}

TEST(RunnerWatch, ChildThatDoesNotReadIsWarnedAboutOncePerChild) {
  Harness bench;
  bench.home.scenario(watch_entry({{"read_stdin", false}}));
  Runner runner = bench.start();
  ASSERT_TRUE(runner.find_cli());
  for (int child = 1; child <= 2; ++child) {
    runner.run(Effect{Effect::StartWatch{}});
    ASSERT_TRUE(bench.journal->wait_for([&](const Entries& all) {
      return std::count_if(all.begin(), all.end(), [](const std::string& e) {
               return e.starts_with("event: status");
             }) == child;
    }));
    // Far more than a pipe holds, from the worker and from the front callback.
    for (int i = 0; i < 6000; ++i) {
      runner.run(Effect{Effect::Sound{i % 2 == 0}});
      if (i % 100 == 0) bench.front->report(i % 200 == 0 ? "a.b" : "c.d");
    }
    EXPECT_EQ(bench.journal->count("log: watch: not reading"), static_cast<std::size_t>(child));
  }
  runner.run(Effect{Effect::StopWatch{}});
  ASSERT_TRUE(bench.journal->wait_entry("event: watch_ended none"));
  EXPECT_TRUE(testing::all_gone(bench.started(watch_command)));
}

TEST(RunnerWatch, MisbehavingChildrenLeaveTheRunnerWorking) {
  struct Case {
    const char* name;
    Json actions;
    std::string ended;
    std::size_t defaults;  // reports of the default status, every one of them delivered
  };
  const std::vector<Case> cases = {
      {.name = "flood",
       .actions = {{{"repeat", {{"count", 3000}}}},
                   {{"status", {{"attached", true}, {"fw", "after"}}}}},
       .ended = "event: watch_ended 0",
       .defaults = 3000},
      {.name = "crash",
       .actions = {{{"status", true}}, {{"crash", "SEGV"}}},
       .ended = "event: watch_ended none",
       .defaults = 1},
      {.name = "garbage",
       .actions = {{{"garbage", 20000}},
                   {{"out_raw", "\n"}},
                   {{"out_long", 70000}},
                   {{"out_hex",
                     "7b 22 61 74 74 61 63 68 65 64 22 3a 74 72 75 65 2c 22 66 77 22 3a "
                     "22 ff 22 7d 0a"}},
                   {{"out", R"({"attached":true,"fw":"after"} trailing)"}},
                   {{"out", R"({"select":{"app":"iterm","tty":"/etc/passwd"}})"}},
                   {{"status", {{"attached", true}, {"fw", "after"}}}},
                   {{"exit", 3}}},
       .ended = "event: watch_ended 3",
       .defaults = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness bench;
    bench.home.scenario(watch_entry({{"actions", c.actions}}));
    Runner runner = bench.start();
    ASSERT_TRUE(runner.find_cli());
    runner.run(Effect{Effect::StartWatch{}});
    ASSERT_TRUE(bench.journal->wait_entry(c.ended, 10000ms));
    EXPECT_EQ(bench.journal->only("event: watch_ended"), (Entries{c.ended}));
    EXPECT_EQ(bench.journal->count("event: status attached=true fw=1.8.0"), c.defaults);
    if (c.ended != "event: watch_ended none") {
      EXPECT_EQ(bench.journal->count("event: status attached=true fw=after"), 1u);
    }
    // A well-behaved child started next works as ever.
    bench.home.scenario({{"status", {{"fw", "next"}}}});
    runner.run(Effect{Effect::StartWatch{}});
    ASSERT_TRUE(bench.journal->wait_entry("event: status attached=true fw=next"));
    runner.run(Effect{Effect::Notify{true}});
    ASSERT_TRUE(bench.wait_received(R"({"notify":"you"})"));
    runner.run(Effect{Effect::StopWatch{}});
    ASSERT_TRUE(bench.journal->wait_for(
        [](const Entries& all) { return all.back().starts_with("event: watch_ended"); }));
    EXPECT_EQ(bench.journal->only("event: watch_ended"),
              (Entries{c.ended, "event: watch_ended 0"}));
    EXPECT_TRUE(testing::all_gone(bench.started(watch_command)));
  }
}

TEST(RunnerWatch, SpawnFailuresAnswerByTheirKind) {
  for (const bool missing : {true, false}) {
    SCOPED_TRACE(missing ? "missing" : "not executable");
    Harness bench;
    Runner runner = bench.start();
    ASSERT_TRUE(runner.find_cli());
    // Following would start with the watch: make sure a failed start leaves it off.
    bench.front->report("com.apple.Terminal");
    std::filesystem::remove(bench.home.cli_path());
    if (!missing) testing::write_file(bench.home.cli_path(), "not a program\n");
    runner.run(Effect{Effect::StartWatch{}});
    EXPECT_EQ(
        bench.journal->entries(),
        (Entries{missing ? "log: velmora hardware watch --json: could not start: entity not found"
                         : "log: velmora hardware watch --json: could not start: permission denied",
                 missing ? "event: cli_found false" : "event: watch_ended none"}));
    // The start counted; the followers know that no watch runs.
    const auto& shared = *runner.shared();
    EXPECT_EQ(shared.watch_generation->value, 1u);
    {
      std::lock_guard lock(shared.tabs->mutex);
      EXPECT_FALSE(shared.tabs->state.follow.watch_running);
    }
    std::lock_guard lock(shared.chatgpt->mutex);
    EXPECT_FALSE(shared.chatgpt->state.follow.watch_running);
  }
}

TEST(RunnerWatch, EndOfTheRunnerStopsTheWatchAndWaitsForItsReader) {
  Harness bench;
  std::weak_ptr<runner::Shared> weak;
  {
    Runner runner = bench.start();
    ASSERT_TRUE(runner.find_cli());
    runner.run(Effect{Effect::StartWatch{}});
    ASSERT_TRUE(bench.journal->wait_prefix("event: status"));
    weak = runner.shared();
  }
  // All of it is over by the end's return: the child reaped, its reader done.
  const auto pids = bench.started(watch_command);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(testing::process_state(pids[0]), 0);
  EXPECT_TRUE(weak.expired());
  // The reader still reported the end; the core's side decides what to do with it.
  EXPECT_EQ(bench.journal->only("event: watch_ended"), (Entries{"event: watch_ended 0"}));
}

TEST(RunnerWatch, StoppingAChildThatIgnoresItsInputNeverWaitsButTheEndOfTheRunnerDoes) {
  Harness bench;
  bench.home.scenario(watch_entry({{"read_stdin", false}}));
  auto options = Harness::quick();
  options.grace = 2s;
  std::chrono::steady_clock::time_point asked;
  {
    Runner runner = bench.start(options);
    ASSERT_TRUE(runner.find_cli());
    runner.run(Effect{Effect::StartWatch{}});
    ASSERT_TRUE(bench.journal->wait_prefix("event: status"));
    asked = std::chrono::steady_clock::now();
    runner.run(Effect{Effect::StartWatch{}});  // replaces the first
    runner.run(Effect{Effect::StopWatch{}});
    EXPECT_LT(testing::seconds_since(asked), 1.0);
  }
  // Both children were killed after the grace, and the end waited for their readers.
  EXPECT_GE(testing::seconds_since(asked), 2.0);
  const auto pids = bench.started(watch_command);
  ASSERT_EQ(pids.size(), 2u);
  for (const pid_t pid : pids) {
    EXPECT_EQ(testing::process_state(pid), 0) << pid;
  }
  // Only the stopped child's end reaches the core: the replaced one's is stale.
  EXPECT_EQ(bench.journal->only("event: watch_ended"), (Entries{"event: watch_ended none"}));
}

// The watch module on its own: the reader's two callables and the write after the end.
TEST(WatchStream, ReaderHandsOverRequestsAndReportsThenItsEnd) {
  testing::SimHome home;
  home.scenario(
      watch_entry({{"actions",
                    {{{"select", {{"app", "iterm"}, {"tty", "/dev/ttys004"}, {"raise", true}}}},
                     {{"status", true}},
                     {{"out", "noise"}},
                     {{"exit", 5}}}}}));
  auto log = std::make_shared<testing::MemoryLog>();
  // What the reader hands over, kept alive by the reader as long as it needs it.
  auto seen = std::make_shared<testing::MemoryLog>();
  auto watch = spawn_watch_within(
      *home.cli(log), log, [seen](Event event) { seen->line(testing::describe(event)); },
      [seen](TabSelect select) {
        seen->line("select " + select.tty + (select.raise ? " raise" : ""));
      },
      std::chrono::seconds(5), std::chrono::milliseconds(300));
  ASSERT_TRUE(watch.has_value());
  ASSERT_TRUE(seen->wait_line("watch_ended 5"));
  EXPECT_EQ(seen->lines(), (Entries{"select /dev/ttys004 raise", "status attached=true fw=1.8.0",
                                    "watch_ended 5"}));
  // The reader has let go of the child: writes are lost silently.
  for (int i = 0; i < 100000 / 16; ++i) watch->write(R"({"muted":true})");
  EXPECT_TRUE(log->wait_line("velmora hardware watch --json: exit 5"));
  const auto lines = log->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "watch: not reading"), 0);
}

// A process the child left holding its output: the end is reported all the same, about a second
// after the child's own end at most. In the child's group it is killed when the child ends; in a
// session of its own it is not the app's, and is left running.
TEST(WatchStream, AHelperHoldingTheOutputDoesNotHideTheEnd) {
  struct Case {
    const char* name;
    Json holder;
    bool killed_with_group;
  };
  const std::vector<Case> cases = {
      {.name = "in the group", .holder = Json{{"seconds", 30}}, .killed_with_group = true},
      {.name = "in a session of its own",
       .holder = Json{{"seconds", 30}, {"new_session", true}},
       .killed_with_group = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SimHome home;
    home.scenario(
        watch_entry({{"actions", {{{"status", true}}, {{"holder", c.holder}}, {{"exit", 2}}}}}));
    auto log = std::make_shared<testing::MemoryLog>();
    auto seen = std::make_shared<testing::MemoryLog>();
    auto watch = spawn_watch_within(
        *home.cli(log), log, [seen](Event event) { seen->line(testing::describe(event)); },
        [](TabSelect) {}, std::chrono::seconds(5), std::chrono::milliseconds(300));
    ASSERT_TRUE(watch.has_value());
    ASSERT_TRUE(seen->wait_line("status attached=true fw=1.8.0"));
    const auto reported = std::chrono::steady_clock::now();
    ASSERT_TRUE(seen->wait_line("watch_ended 2"));
    EXPECT_LT(std::chrono::steady_clock::now() - reported, 2s);
    EXPECT_EQ(seen->lines(), (Entries{"status attached=true fw=1.8.0", "watch_ended 2"}));
    EXPECT_EQ(log->lines(), (Entries{"velmora hardware watch --json: exit 2"}));
    const auto holders = home.records("holder");
    ASSERT_EQ(holders.size(), 1u);
    const auto holder = holders[0]["holder"].get<pid_t>();
    if (c.killed_with_group) {
      EXPECT_TRUE(testing::reap_adopted(holder, 2000ms));
    } else {
      EXPECT_EQ(testing::wait_state(holder, 'S'), 'S');
      testing::kill_adopted(holder);
    }
  }
}

}  // namespace
}  // namespace velmora
