// Long-running children against the simulator: output lines, standard error events, the end
// line before the exit code, lines to standard input, stopping and killing, and concurrent use.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "support.hpp"

using namespace velmora::cli;

namespace velmora::testing {
namespace {

using Clock = std::chrono::steady_clock;

class LongRunning : public ::testing::Test {
 protected:
  void SetUp() override { set_fake_env({}); }

  // Registers the given scenario under the command key, which is the label with its first eight
  // characters dropped: a label of the form "velmora login --json" becomes "login --json". It then
  // spawns through a CLI bound to the fixture's shared log.
  Child spawn(const std::vector<std::string>& args, const Json& config) {
    sim_.scenario({{"commands", {{cli::label(args).substr(8), config}}}});
    auto child = sim_.cli(log_)->spawn(args);
    EXPECT_TRUE(child);
    // EXPECT_TRUE does not stop the test, and the function must return a Child, so an empty result
    // aborts here rather than being dereferenced.
    if (!child) std::abort();
    return std::move(*child);
  }

  // On a five-second timeout this records a failure and returns an empty string, so comparisons
  // still fail with a readable message instead of crashing.
  std::string first_line(Child& child) {
    auto line = child.lines.recv_for(5s);
    EXPECT_TRUE(line);
    return line ? *line : std::string();
  }

  // Reads the process id that the simulator recorded for the event. Exactly one record is
  // expected; with none, -1 is returned so that later pid checks fail.
  pid_t grandchild(const std::string& event) {
    const auto records = sim_.records(event);
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? -1 : records[0][event].get<pid_t>();
  }

  SimHome sim_;
  // Shared by every CLI the fixture creates, so log lines from spawns and runs land in one place.
  std::shared_ptr<MemoryLog> log_ = std::make_shared<MemoryLog>();
};

// Expected log prefixes; every logged line for a child starts with its label followed by ": ".
const std::string watch = "velmora hardware watch --json";
const std::string login = "velmora login --json";

// Only four of the twelve stderr actions reach the log. The rejected ones are a lowercase sound
// name, a notify value starting with a digit, an empty value, a 33-character and a 5000-character
// value, a repeat ending in a carriage return, and the final err_raw action. The rejected lines
// sit between accepted ones, so one rejection does not stop the lines after it.
TEST_F(LongRunning, StderrEventLinesAreCopiedBehindTheLabel) {
  Child child = spawn({"login", "--json"}, {{"actions",
                                             {{{"err", "tabs stream replaced"}},
                                              {{"err", "sound: A"}},
                                              {{"err", "notify: DONE_2"}},
                                              {{"err", "sound: chime"}},
                                              {{"err", "notify: 9LIVES"}},
                                              {{"err", "notify: "}},
                                              {{"err", "notify: " + std::string(33, 'N')}},
                                              {{"err", "tabs stream replaced\r"}},
                                              {{"err", "notify: " + std::string(5000, 'X')}},
                                              {{"err", "notify: AFTER"}},
                                              {{"out", "{\"type\":\"waiting\",\"message\":\"\"}"}},
                                              {{"err_raw", "sound: LAST"}}}}});
  // Stdout lines go to child.lines and never to the log.
  EXPECT_EQ(first_line(child), "{\"type\":\"waiting\",\"message\":\"\"}");
  EXPECT_EQ(child.exit_code(), 0);
  EXPECT_EQ(log_->lines(), (std::vector<std::string>{
                               login + ": tabs stream replaced",
                               login + ": sound: A",
                               login + ": notify: DONE_2",
                               login + ": notify: AFTER",
                               login + ": exit 0",
                           }));
}

TEST_F(LongRunning, TheEndLineIsLoggedBeforeTheCodeArrives) {
  Child child =
      spawn({"hardware", "watch", "--json"},
            {{"actions", {{{"out", "last words"}}, {{"err", "  device busy  "}}}}, {"exit", 2}});
  EXPECT_EQ(first_line(child), "last words");
  EXPECT_EQ(child.lines.recv_for(5s).error(), kit::RecvError::Closed);
  EXPECT_EQ(child.exit_code(), 2);
  // The trailing stderr line, trimmed of its spaces, is folded into the single end line instead of
  // being logged on its own.
  EXPECT_EQ(log_->lines(), std::vector<std::string>{watch + ": exit 2: device busy"});
  EXPECT_EQ(child.exit_code(), 2);  // cached
  // Getting the exit code has already reaped the process.
  EXPECT_TRUE(child.unreaped->process->reaped());
}

TEST_F(LongRunning, TheWatchReflectsWhatItIsTold) {
  // The pipe is kept open only while the spawn happens. The start record's fds list below then
  // shows that the child received descriptors 0, 1 and 2 only.
  std::optional<LeakyPipe> leak(std::in_place);
  Child child = spawn({"hardware", "watch", "--json"}, Json::object());
  leak.reset();
  const StdinWriter writer = child.writer();
  const StdinCloser closer = child.closer();
  EXPECT_EQ(Json::parse(first_line(child))["muted"], false);
  EXPECT_EQ(writer.line(R"({"muted":true})"), Sent::Written);
  // Each line written to stdin is answered with a new status line, so the next status shows the
  // change.
  EXPECT_EQ(Json::parse(first_line(child))["muted"], true);
  EXPECT_EQ(writer.line(R"({"notify":"you"})"), Sent::Written);
  EXPECT_EQ(Json::parse(first_line(child))["notify"], "you");
  // The notify value is logged in uppercase ("you" becomes "YOU"). The earlier mute was logged as
  // "sound: OFF".
  EXPECT_TRUE(log_->wait_line(watch + ": notify: YOU"));
  EXPECT_TRUE(closer.close());
  // Closing is one-shot: only the first close reports true.
  EXPECT_FALSE(closer.close());
  EXPECT_EQ(writer.line(R"({"muted":false})"), Sent::Closed);
  EXPECT_EQ(child.exit_code(), 0);
  EXPECT_EQ(log_->lines(), (std::vector<std::string>{watch + ": sound: OFF",
                                                     watch + ": notify: YOU", watch + ": exit 0"}));
  std::vector<std::string> received;
  // The line sent after the close never reached the child; only the two written lines were
  // recorded.
  for (const auto& r : sim_.records("stdin")) received.push_back(r["line"]);
  EXPECT_EQ(received, (std::vector<std::string>{R"({"muted":true})", R"({"notify":"you"})"}));
  const Json start = sim_.records("start").at(0);
  EXPECT_EQ(start["stdin"], "pipe");
  // The child leads its own process group, which the group kills in later tests rely on.
  EXPECT_EQ(start["pgid"], start["pid"]);
  EXPECT_EQ(start["sigpipe"], "default");
  EXPECT_EQ(start["fds"].get<std::vector<int>>(), (std::vector<int>{0, 1, 2}));
}

TEST_F(LongRunning, AChildThatDoesNotReadGetsWholeLinesOrNone) {
  Child child =
      spawn({"hardware", "watch", "--json"},
            {{"actions", {{{"status", true}}, {{"sleep", 1.0}}, {{"read_to_end", true}}}}});
  const StdinWriter writer = child.writer();
  first_line(child);
  // Longer than the pipe's atomic size, into an empty pipe: whole.
  const std::string big = R"({"thread":")" + std::string(20000, 'b') + R"("})";
  // The line is 20013 characters plus the line end.
  ASSERT_EQ(writer.line(big), Sent::Written);
  std::vector<std::string> written = {big};
  const std::string line = R"({"thread":")" + std::string(1000, 't') + R"("})";
  // Thirty lines of 1013 characters each pile up behind the big line.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(writer.line(line), Sent::Written);
    written.push_back(line);
  }
  // Room is left, but not for all of this one: nothing of it is written.
  EXPECT_EQ(writer.line(R"({"thread":")" + std::string(30000, 'f') + R"("})"), Sent::Full);
  double slowest = 0;
  int full = 0;
  // Lines keep being offered until twenty in a row come back Full. Once one has been refused, none
  // may fit afterwards, because the sleeping child frees no room.
  while (full < 20) {
    const auto start = Clock::now();
    const Sent sent = writer.line(line);
    slowest = std::max(slowest, seconds_since(start));
    if (sent == Sent::Written) {
      ASSERT_EQ(full, 0) << "a line fitted after the pipe was full";
      written.push_back(line);
    } else {
      ASSERT_EQ(sent, Sent::Full);
      ++full;
    }
    // Bounds the loop if the pipe never fills.
    ASSERT_LT(written.size(), 1000u);
  }
  EXPECT_EQ(writer.line(big), Sent::Full);
  // A Full answer must come back at once: writes never wait for room.
  EXPECT_LT(slowest, 0.1);
  EXPECT_TRUE(child.closer().close());
  EXPECT_EQ(child.exit_code(), 0);
  std::vector<std::string> received;
  for (const auto& r : sim_.records("stdin")) received.push_back(r["line"]);
  EXPECT_EQ(received, written);
  // The simulator saw no torn line; every line arrived whole or not at all.
  EXPECT_TRUE(sim_.records("stdin_partial").empty());
}

TEST_F(LongRunning, WritingToAChildThatHasGoneIsClosed) {
  // With no actions the child exits at once, so every write afterwards meets a broken pipe.
  Child child = spawn({"hardware", "watch", "--json"}, {{"actions", Json::array()}});
  EXPECT_EQ(child.exit_code(), 0);
  const StdinWriter writer = child.writer();
  const StdinCloser closer = child.closer();
  EXPECT_EQ(writer.line("{}"), Sent::Closed);  // a broken pipe, and this process lives on
  { Child gone = std::move(child); }
  // The writer outlives the Child it came from and still answers Closed.
  EXPECT_EQ(writer.line("{}"), Sent::Closed);
  EXPECT_FALSE(closer.close());
}

TEST_F(LongRunning, StopGivesGraceThenKillsTheGroup) {
  // The child ignores SIGTERM and hangs, so only the group kill after the grace ends it.
  Child child = spawn({"login", "--json"},
                      {{"ignore_term", true},
                       {"actions", {{{"sleeper", 30}}, {{"out", "ready"}}, {{"hang", true}}}}});
  EXPECT_EQ(first_line(child), "ready");
  const pid_t sleeper = grandchild("sleeper");
  const auto start = Clock::now();
  child.killer().stop(300ms);
  // Death by signal yields no exit code.
  EXPECT_EQ(child.exit_code(), std::nullopt);
  const double took = seconds_since(start);
  // The time taken is at least the 300 ms grace and well short of any longer wait.
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 3.0);
  // SIGTERM is sent exactly once before the kill.
  EXPECT_EQ(sim_.records("term").size(), 1u);
  EXPECT_TRUE(reap_adopted(sleeper, 2000ms));  // killed with the group
  EXPECT_EQ(log_->lines(), std::vector<std::string>{login + ": killed by a signal"});
}

TEST_F(LongRunning, StopOfAChildThatEndsAtOnceSendsNoKill) {
  Child child = spawn({"login", "--json"},
                      {{"actions", {{{"sleeper", 30}}, {{"out", "ready"}}, {{"hang", true}}}}});
  EXPECT_EQ(first_line(child), "ready");
  const pid_t sleeper = grandchild("sleeper");
  const Killer killer = child.killer();
  // A grace far longer than the child needs to end, even on a loaded machine.
  killer.stop(1500ms);
  EXPECT_EQ(child.exit_code(), std::nullopt);  // SIGTERM ended it
  // SIGTERM went to the child alone, and no SIGKILL to the group followed, also once the grace's
  // waiter was done: only this test's child and killer still hold the reap state, so the reaper
  // and the waiter have ended, and the sleeper is still in the group the child led.
  ASSERT_TRUE(wait_released(killer.unreaped, 2));
  // 'S' shows that the sleeper is still alive and sleeping.
  EXPECT_EQ(wait_state(sleeper, 'S'), 'S');
  // Nor does a killer used after the reap reach the group.
  killer.kill();
  killer.stop(100ms);
  killer.kill_after(100ms);
  ASSERT_TRUE(wait_released(killer.unreaped, 2));
  EXPECT_EQ(wait_state(sleeper, 'S'), 'S');
  // Cleans up the sleeper, which nothing else would end.
  kill_adopted(sleeper);
}

TEST_F(LongRunning, KillEndsTheWholeGroupAndDoesNothingAfterTheReap) {
  Child child = spawn({"hardware", "watch", "--json"},
                      {{"actions", {{{"holder", 30}}, {{"status", true}}, {{"hang", true}}}}});
  first_line(child);
  const pid_t holder = grandchild("holder");
  const Killer killer = child.killer();
  // Kill needs no grace: the whole group ends, the holder included.
  killer.kill();
  EXPECT_EQ(child.exit_code(), std::nullopt);
  EXPECT_TRUE(reap_adopted(holder, 2000ms));
  EXPECT_TRUE(child.unreaped->process->reaped());
  // These calls come after the reap and must neither log nor signal anything.
  killer.kill();
  killer.stop(10ms);
  killer.kill_after(10ms);
  EXPECT_EQ(log_->lines(), std::vector<std::string>{watch + ": killed by a signal"});
}

TEST_F(LongRunning, AProcessLeftHoldingStandardErrorDelaysTheEndByASecond) {
  const auto start = Clock::now();
  Child child =
      spawn({"hardware", "watch", "--json"}, {{"actions", {{{"holder", 30}}, {{"exit", 0}}}}});
  // The exit code waits for stderr to end, so 300 ms is too soon.
  EXPECT_EQ(child.exit_code_until(Clock::now() + 300ms), std::nullopt);  // not yet
  EXPECT_EQ(child.exit_code(), 0);
  const double took = seconds_since(start);
  // The delay is bounded at about one second; the child's own end is immediate.
  EXPECT_GE(took, 0.95);
  EXPECT_LT(took, 3.0);
  EXPECT_EQ(log_->lines(), std::vector<std::string>{watch + ": exit 0"});
  // The holder outlives the child and is killed here.
  kill_adopted(grandchild("holder"));
}

TEST_F(LongRunning, AHelperHoldingTheOutputEndsTheLinesOnlyAfterTheReap) {
  // Its own session: no group kill could reach it, only the readers' stop lets go of it.
  const auto started = Clock::now();
  Child child = spawn({"hardware", "watch", "--json"},
                      {{"actions",
                        {{{"out", "one"}},
                         {{"holder", {{"seconds", 30}, {"new_session", true}}}},
                         {{"out", "two"}},
                         {{"exit", 3}}}}});
  EXPECT_EQ(first_line(child), "one");
  EXPECT_EQ(first_line(child), "two");
  // Stdout closes soon after the reap even though the holder, in its own session, still has it
  // open.
  EXPECT_EQ(child.lines.recv_for(5s).error(), kit::RecvError::Closed);
  EXPECT_LT(seconds_since(started), 3.0);
  EXPECT_EQ(child.exit_code(), 3);
  EXPECT_EQ(log_->lines(), std::vector<std::string>{watch + ": exit 3"});
  const pid_t holder = grandchild("holder");
  // Nothing signalled the holder; only the readers let go of the pipe.
  EXPECT_EQ(wait_state(holder, 'S'), 'S');  // left alone: only the readers stopped
  kill_adopted(holder);
}

TEST_F(LongRunning, ProcessesLeftFloodingBothStreamsLoseTheirReadersAfterTheReap) {
  // Each flooder ends by a broken pipe once the reader of its stream has let go of the pipe.
  TempDir dir;
  const auto out_pid = dir.path() / "out.pid";
  const auto err_pid = dir.path() / "err.pid";
  // The shell backgrounds one flooder on each stream, writes their pids to files and exits at
  // once, so both streams stay busy past the reap.
  auto process =
      cli::start_process(shell("yes out & echo $! > '" + out_pid.string() +
                               "'; yes err >&2 & echo $! > '" + err_pid.string() + "'; exit 0"),
                         cli::Input::Pipe);
  ASSERT_TRUE(process);
  auto child = Child::start(std::move(*process), "flood", log_);
  ASSERT_TRUE(child);
  const auto started = Clock::now();
  std::size_t lines = 0;
  for (;;) {
    const auto line = child->lines.recv_for(5s);
    if (!line) {
      EXPECT_EQ(line.error(), kit::RecvError::Closed);
      break;
    }
    // Only stdout lines arrive on child.lines; the stderr flood never shows up here.
    ASSERT_EQ(*line, "out");
    ++lines;
  }
  EXPECT_GT(lines, 0u);
  EXPECT_LT(seconds_since(started), 5.0);
  EXPECT_EQ(child->exit_code(), 0);
  for (const auto& file : {out_pid, err_pid}) {
    SCOPED_TRACE(file.filename().string());
    const pid_t flooder = pid_in(file);
    ASSERT_GT(flooder, 0);
    // Each flooder dies on its own from the broken pipe and can be reaped as an adopted child.
    EXPECT_TRUE(reap_adopted(flooder, 5000ms));
  }
}

TEST_F(LongRunning, AMissingCliIsNotStarted) {
  auto cli = sim_.cli(log_);
  // The CLI object is built before its executable is removed, so the failure comes at spawn time.
  fs::remove(sim_.cli_path());
  const auto child = cli->spawn({"login", "--json"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
  // The start failure is logged under the command's label.
  EXPECT_EQ(log_->lines(), std::vector<std::string>{login + ": could not start: entity not found"});
}

TEST_F(LongRunning, ConcurrentUse) {
  Child child = spawn({"hardware", "watch", "--json"}, Json::object());
  auto cli = sim_.cli(log_);
  const StdinWriter writer = child.writer();
  const Killer killer = child.killer();
  first_line(child);

  std::atomic<int> lines_seen = 0;
  // Drains output for the whole test so the child is never blocked on stdout; it ends when the
  // stream closes.
  std::thread reader([&] {
    while (child.lines.recv()) ++lines_seen;
  });
  std::vector<std::thread> threads;
  std::atomic<int> runs_ok = 0;
  // Three writers each send 40 distinct lines, 120 in all. A Full answer is retried after 1 ms so
  // that no line is lost.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const Json line = {{"front", "app." + std::to_string(t) + "." + std::to_string(i)}};
        while (writer.line(line.dump()) == Sent::Full) std::this_thread::sleep_for(1ms);
      }
    });
  }
  // Two threads each make four separate --version runs alongside the long-running child, eight
  // runs in all.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        const auto output = cli->run({"--version"}, 10s);
        if (output && output->code == 0) ++runs_ok;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(runs_ok, 8);
  wait_until([&] { return sim_.records("stdin").size() >= 120; });
  // No line is lost or duplicated under concurrent writes.
  EXPECT_EQ(sim_.records("stdin").size(), 120u);

  // Closing, stopping and killing race with the child's own end and its reap.
  std::thread closer([&] { child.closer().close(); });
  std::thread stopper([&] { killer.stop(2s); });
  std::thread killers([&] {
    for (int i = 0; i < 50; ++i) killer.kill();
  });
  closer.join();
  stopper.join();
  killers.join();
  reader.join();
  child.exit_code();
  EXPECT_TRUE(child.unreaped->process->reaped());
  // Exactly how the child ended depends on which step won the race, so only the label prefix of
  // the end line is checked.
  EXPECT_TRUE(log_->wait_for([](const std::string& l) { return l.starts_with(watch + ": "); }));
  EXPECT_EQ(writer.line("{}"), Sent::Closed);
}

}  // namespace
}  // namespace velmora::testing
