// KeepAlive::tick and the keep-alive steps of the events, as tables of ticks.

#include "core/keepalive.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace velmora::core;

namespace velmora {
namespace {

using Step = std::optional<KeepAliveStep>;
// Short names for the three steps tick can answer.
constexpr auto restart = KeepAliveStep::RestartWatch;
constexpr auto start = KeepAliveStep::StartDevice;
constexpr auto desktop = KeepAliveStep::DesktopRuns;
// 600'000 is 10'000 * 60, so minute0 % 60 is 0 and minute0 + s falls at second s of minute 10'000.
constexpr std::uint64_t minute0 = 600'000;  // second 0 of a minute

// One call to tick: the clock, whether the desktop app runs, and the step expected back, nullopt
// for none.
struct Tick {
  std::uint64_t now;
  bool desktop_running;
  Step expected;
};

// The ticks run in order on one copy of record, so an earlier tick's changes shape the later
// answers.
struct TickCase {
  const char* name;
  KeepAlive record;
  std::vector<Tick> ticks;
};

// A record after `failures` watch failures in a row, the last one noted at `since`.
KeepAlive failed(std::uint32_t failures, std::uint64_t since,
                 std::optional<std::uint64_t> last_minute = std::nullopt) {
  // last_minute stays unset unless given, so no minute counts as already used.
  KeepAlive k;
  k.state = KeepAliveState::WatchFailed;
  k.failures = failures;
  k.since = since;
  k.last_minute = last_minute;
  return k;
}

// A record whose watch ended with an exit code at since, with no failures counted.
KeepAlive exited(std::uint64_t since) {
  KeepAlive k;
  k.state = KeepAliveState::WatchExited;
  k.since = since;
  return k;
}

// Keeps five failures noted at minute0 and only swaps the state, so any silence from tick comes
// from the state alone.
KeepAlive with_state(KeepAliveState state) {
  KeepAlive k = failed(5, minute0);
  k.state = state;
  return k;
}

class KeepAliveTick : public testing::TestWithParam<TickCase> {};

TEST_P(KeepAliveTick, AnswersInOrder) {
  // Each case works on its own copy of the record.
  KeepAlive k = GetParam().record;
  for (const Tick& t : GetParam().ticks) {
    // The message gives the second within the minute, which decides most of the answers.
    EXPECT_EQ(k.tick(t.now, t.desktop_running), t.expected)
        << "tick at " << t.now << " (second " << t.now % 60 << ")";
  }
}

// A second failure at second 5 gets StartDevice at second 10, then silence even 190 s later. One
// at second 30, or in a minute already used, waits until 15 s after it and then restarts the
// watch. A failure 20 s old restarts even in a used minute. A running desktop app is reported
// once, then the watch restarts. An exit at +7 is silent at +66 and restarts at +67. A clock set
// below since restarts at once, except that landing on second 11 starts the service.
INSTANTIATE_TEST_SUITE_P(
    Edges, KeepAliveTick,
    testing::Values(TickCase{.name = "first_failure_restarts_at_any_second",
                             .record = failed(1, minute0 + 33),
                             .ticks = {{minute0 + 34, false, restart},
                                       {minute0 + 39, false, std::nullopt}}},
                    TickCase{.name = "second_failure_at_second_5_starts_the_service_at_10",
                             .record = failed(2, minute0 + 5),
                             .ticks = {{minute0 + 10, false, start},
                                       {minute0 + 15, false, std::nullopt},
                                       {minute0 + 40, false, std::nullopt},
                                       {minute0 + 200, false, std::nullopt}}},
                    TickCase{.name = "second_failure_at_second_30_waits_15s",
                             .record = failed(2, minute0 + 30),
                             .ticks = {{minute0 + 35, false, std::nullopt},
                                       {minute0 + 40, false, std::nullopt},
                                       {minute0 + 45, false, restart}}},
                    TickCase{.name = "second_failure_in_a_minute_already_used_waits_15s",
                             .record = failed(2, minute0 + 12, minute0 / 60),
                             .ticks = {{minute0 + 15, false, std::nullopt},
                                       {minute0 + 19, false, std::nullopt},
                                       {minute0 + 20, false, std::nullopt},
                                       {minute0 + 26, false, std::nullopt},
                                       {minute0 + 27, false, restart}}},
                    TickCase{.name = "window_not_recent_restarts_in_a_used_minute",
                             .record = failed(3, minute0 - 10, minute0 / 60),
                             .ticks = {{minute0 + 10, false, restart}}},
                    TickCase{.name = "desktop_runs_said_once_then_restart",
                             .record = failed(2, minute0 + 8),
                             .ticks = {{minute0 + 10, true, desktop},
                                       {minute0 + 15, true, std::nullopt},
                                       {minute0 + 20, true, std::nullopt},
                                       {minute0 + 25, true, restart}}},
                    TickCase{.name = "desktop_running_and_not_recent_restarts_in_the_window",
                             .record = failed(2, minute0 - 20),
                             .ticks = {{minute0 + 10, true, restart}}},
                    TickCase{.name = "exit_code_waits_60s",
                             .record = exited(minute0 + 7),
                             .ticks = {{minute0 + 12, false, std::nullopt},
                                       {minute0 + 66, false, std::nullopt},
                                       {minute0 + 67, false, restart}}},
                    TickCase{.name = "clock_set_back_below_an_exit_restarts_at_once",
                             .record = exited(minute0 + 7),
                             .ticks = {{minute0 + 6, false, restart}}},
                    TickCase{.name = "clock_set_back_below_a_failure_is_not_recent",
                             .record = failed(2, minute0 + 45),
                             .ticks = {{minute0 + 44, false, restart}}},
                    TickCase{.name = "clock_set_back_into_the_window_starts_the_service",
                             .record = failed(2, minute0 + 45),
                             .ticks = {{minute0 + 11, false, start}}},
                    TickCase{.name = "stopped_and_idle_answer_nothing",
                             .record = with_state(KeepAliveState::Stopped),
                             .ticks = {{minute0 + 10, false, std::nullopt},
                                       {minute0 + 500, false, std::nullopt}}},
                    TickCase{.name = "idle_answers_nothing",
                             .record = with_state(KeepAliveState::Idle),
                             .ticks = {{minute0 + 10, false, std::nullopt}}}),
    [](const auto& info) { return std::string(info.param.name); });

// StartDevice sets starting and marks minute 600'000 / 60 = 10'000, but leaves the state
// WatchFailed.
TEST(KeepAlive, TickChangesOnlyWhatItDecides) {
  KeepAlive k = failed(2, minute0 + 5);
  ASSERT_EQ(k.tick(minute0 + 10, false), start);
  EXPECT_TRUE(k.starting);
  EXPECT_EQ(k.last_minute, minute0 / 60);
  EXPECT_EQ(k.state, KeepAliveState::WatchFailed);

  KeepAlive d = failed(2, minute0 + 8);
  // DesktopRuns marks the same minute without setting starting.
  ASSERT_EQ(d.tick(minute0 + 10, true), desktop);
  EXPECT_FALSE(d.starting);
  EXPECT_EQ(d.last_minute, minute0 / 60);
  // The restart that follows moves the record to Idle and keeps the failure count at 2.
  ASSERT_EQ(d.tick(minute0 + 30, true), restart);
  EXPECT_EQ(d.state, KeepAliveState::Idle);
  EXPECT_EQ(d.failures, 2u);
}

TEST(KeepAlive, WatchEndsJudgeTheService) {
  KeepAlive k;
  // On a fresh record, exit code 4 at 100 is not a stop: the state becomes WatchExited, the
  // outcome Updating, since 100, no failure is counted, and watch_ended returns false.
  EXPECT_FALSE(k.watch_ended(4, 100));
  EXPECT_EQ(k.state, KeepAliveState::WatchExited);
  EXPECT_EQ(k.outcome, ServiceState::Updating);
  EXPECT_EQ(k.since, 100u);
  EXPECT_EQ(k.failures, 0u);

  // A successful start report moves the record to Idle.
  k.started(true);
  EXPECT_EQ(k.state, KeepAliveState::Idle);
  // Ending with no code after that start turns the outcome to Stopped and returns true, counting
  // one failure.
  EXPECT_TRUE(k.watch_ended(std::nullopt, 200));  // the start changed nothing
  EXPECT_EQ(k.outcome, ServiceState::Stopped);
  EXPECT_EQ(k.failures, 1u);
  // The count still rises to 2 although the return is now false.
  EXPECT_FALSE(k.watch_ended(-1, 210));  // still stopped: said once
  EXPECT_EQ(k.failures, 2u);
  // Exit code 1 turns the outcome back to Updating and clears the failure count.
  EXPECT_FALSE(k.watch_ended(1, 220));
  EXPECT_EQ(k.outcome, ServiceState::Updating);
  EXPECT_EQ(k.failures, 0u);

  // After a failed start report, exit code 0 gives the outcome Starting.
  k.started(false);
  EXPECT_FALSE(k.watch_ended(0, 300));
  EXPECT_EQ(k.outcome, ServiceState::Starting);

  // status() sets Running and clears failures.
  k.status();
  EXPECT_EQ(k.outcome, ServiceState::Running);
  EXPECT_EQ(k.failures, 0u);
  EXPECT_EQ(k.state, KeepAliveState::WatchFailed);  // a status leaves the state alone

  // After stop(), watch_ended returns false and leaves every field equal to the copy taken before.
  k.stop();
  const KeepAlive before = k;
  EXPECT_FALSE(k.watch_ended(std::nullopt, 400));
  EXPECT_EQ(k, before);

  k.started(true);  // a start report leaves Stopped
  EXPECT_EQ(k.state, KeepAliveState::Idle);
  // The report's flag is kept in last_start_ok.
  EXPECT_TRUE(k.last_start_ok);
}

TEST(KeepAlive, StartedKeepsTheMinute) {
  KeepAlive k = failed(2, minute0 + 5);
  ASSERT_EQ(k.tick(minute0 + 10, false), start);
  // started(true) clears starting and failures but keeps last_minute, so that minute stays used.
  k.started(true);
  EXPECT_FALSE(k.starting);
  EXPECT_EQ(k.last_minute, minute0 / 60);
  EXPECT_EQ(k.failures, 0u);
  // reset() brings every compared field back to those of a default KeepAlive.
  k.reset();
  EXPECT_EQ(k, KeepAlive{});
}

}  // namespace
}  // namespace velmora
