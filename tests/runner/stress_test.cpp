// Everything at once for a few seconds, meant for ThreadSanitizer as much as for the plain
// build: watch starts and stops racing status floods, front reports, select requests, tab
// polls, trust changes, window titles and sign-ins. No event of a replaced watch may reach the
// sink, nothing may deadlock (a watchdog ends the process), and no child may be left.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "runner_tests.hpp"

namespace velmora {
namespace {

using namespace testing::runner_tests;

constexpr int max_starts = 60;  // exit codes 1..60 name the watch that ended

// Replaced in one rename, so a child starting meanwhile reads the old file or the new one.
void scenario_of(const Harness& bench, int start) {
  const Json scenario = {
      {"status", {{"fw", "gen-" + std::to_string(start)}}},
      {"login", {{"delay", 0.05}}},
      {"commands",
       {{watch_command,
         {{"before",
           {{{"select",
              {{"app", "terminal-app"}, {"tty", "/dev/ttys00" + std::to_string(start % 10)}}}},
            {{"repeat", {{"count", 500}}}}}},
          // A status every few milliseconds of silence: a replacement always meets a stream.
          {"interval", 0.003},
          {"exit", start}}}}}};
  const auto file = bench.home.bin() / "velmora-sim.json";
  const auto draft = bench.home.bin() / "velmora-sim.json.new";
  testing::write_file(draft, scenario.dump());
  std::filesystem::rename(draft, file);
}

// Which start a status report or an end came from; 0 when it does not tell.
int start_of(const Event& event) {
  if (const auto* status = std::get_if<Event::Status>(&event.value)) {
    const auto& fw = status->status.fw;
    if (fw && fw->starts_with("gen-")) return std::atoi(fw->c_str() + 4);
  }
  if (const auto* ended = std::get_if<Event::WatchEnded>(&event.value)) {
    if (ended->code && *ended->code >= 1 && *ended->code <= max_starts) return *ended->code;
  }
  return 0;
}

// Ends the process when the test has not finished in time: a deadlock must not hang the run.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!cond_.wait_for(lock, limit, [this] { return done_; })) {
            std::fputs("stress: no end within the limit (deadlock?)\n", stderr);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cond_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool done_ = false;
  std::thread thread_;
};

TEST(RunnerStress, RacingThreadsNeverPassAReplacedWatchAndLeaveNoChild) {
  const Watchdog watchdog(60s);
  Harness bench("com.apple.Terminal");
  bench.tabs->set_tty("/dev/ttys001");
  bench.follow->is_trusted = true;
  bench.follow->is_installed = true;
  scenario_of(bench, 0);

  // Readers may call the sink after the test's end: it keeps what it counts alive.
  struct Tally {
    std::atomic<int> current{0};  // the last start that run has returned from
    std::atomic<int> stale{0};
    std::atomic<int> statuses{0};
    std::atomic<int> logins{0};
  };
  const auto tally = std::make_shared<Tally>();
  const EventSink sink = [tally](Event event) {
    const int from = start_of(event);
    if (from != 0 && from < tally->current.load()) ++tally->stale;
    if (std::holds_alternative<Event::Status>(event.value)) ++tally->statuses;
    if (std::holds_alternative<Event::Login>(event.value)) ++tally->logins;
  };
  auto options = Harness::quick();
  options.poll = 5ms;
  options.grace = 200ms;
  options.recheck = 10ms;
  auto made = Runner::create_with(bench.doors(), sink, options);
  ASSERT_TRUE(made.has_value());
  Runner runner = std::move(*made);
  ASSERT_TRUE(runner.find_cli());
  const std::weak_ptr<runner::Shared> weak = runner.shared();

  std::atomic<bool> stop{false};
  std::thread fronts([&] {
    const char* apps[] = {"com.apple.Terminal", "com.openai.codex", "org.example.editor"};
    for (int i = 0; !stop; ++i) {
      bench.front->report(apps[i % 3]);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread platform([&] {
    for (int i = 0; !stop; ++i) {
      bench.follow->is_trusted = i % 4 != 0;
      bench.follow->change();
      bench.follow->hear("title " + std::to_string(i));
      std::this_thread::sleep_for(2ms);
    }
  });

  // At least 3 s of racing, and on a slow or loaded machine on until every path has had its turn
  // (statuses, sign-in reports, the tab follow's polls), within a bound.
  const auto least = std::chrono::steady_clock::now() + 3s;
  const auto most = least + 27s;
  const auto every_path_ran = [&] {
    return tally->statuses.load() > 0 && tally->logins.load() > 0 && bench.tabs->polls.load() > 0;
  };
  const auto racing = [&] {
    const auto now = std::chrono::steady_clock::now();
    return now < least || (now < most && !every_path_ran());
  };
  int starts = 0;
  for (int i = 0; racing() && starts < max_starts; ++i) {
    switch (i % 8) {
      case 0:
        scenario_of(bench, starts + 1);
        runner.run(Effect{Effect::StartWatch{}});
        tally->current = ++starts;
        break;
      case 1:
        runner.run(Effect{Effect::Sound{i % 16 == 1}});
        break;
      case 2:
        if (i % 16 == 2) runner.run(Effect{Effect::SignIn{}});
        break;
      case 3:
        runner.run(Effect{Effect::Notify{i % 16 == 3}});
        break;
      case 4:
        runner.run(Effect{Effect::Sound{i % 16 == 4}});
        break;
      case 5:
        if (i % 32 == 5) runner.run(Effect{Effect::CancelSignIn{}});
        break;
      case 6:
        if (i % 24 == 6) runner.run(Effect{Effect::StopWatch{}});
        break;
      default:
        runner.run(Effect{Effect::FindCli{}});
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 11 + 4));
  }
  runner.run(Effect{Effect::StopWatch{}});
  runner.run(Effect{Effect::CancelSignIn{}});
  stop = true;
  fronts.join();
  platform.join();
  { Runner ended = std::move(runner); }

  EXPECT_EQ(tally->stale.load(), 0);
  EXPECT_GE(starts, 5);
  EXPECT_GT(tally->statuses.load(), 0);
  EXPECT_GT(tally->logins.load(), 0);
  EXPECT_GT(bench.tabs->polls.load(), 0);
  EXPECT_FALSE(bench.tabs->calls().empty());

  // The shared state goes once both follow threads have let go; every child then ends.
  testing::wait_until([&] { return weak.expired(); }, 5s);
  EXPECT_TRUE(weak.expired());
  auto children = bench.started(watch_command);
  const auto logins_started = bench.started("login --json");
  children.insert(children.end(), logins_started.begin(), logins_started.end());
  EXPECT_TRUE(testing::all_gone(children, 10000ms));
}

}  // namespace
}  // namespace velmora
