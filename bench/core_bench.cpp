// The core's hottest path: a status line of the watch stream through App::handle, once with a
// status that changes the menu (menu effect and its log line) and once with one that does not.
// The mark is a median under 5 µs per event.

#include <benchmark/benchmark.h>

#include "core/app.hpp"

namespace {

using velmora::core::App;
using velmora::core::DialStatus;
using velmora::core::Event;
using velmora::core::NotifyMode;

DialStatus status(bool muted) {
  DialStatus s;
  s.attached = true;
  s.fw = "2.1.0";
  s.hw = "r3";
  s.board = "main";
  s.muted = muted;
  s.notify = NotifyMode::Full;
  return s;
}

// A signed-in user with a running watch and ChatGPT installed: the fullest everyday menu.
App running_app() {
  velmora::core::Saved saved;
  saved.cli_seen = saved.login_item = saved.asked_sign_in = true;
  App app = App::create(saved, true, true, 600'000).app;
  app.handle(Event{Event::SignedInStatus{true}});
  app.handle(Event{Event::CliVersion{"0.5.1"}});
  app.handle(Event{Event::ChatgptAccess{true, true}});
  app.handle(Event{Event::Status{status(false)}});
  return app;
}

void BM_StatusChangingMenu(benchmark::State& state) {
  App app = running_app();
  const Event events[2] = {Event{Event::Status{status(true)}}, Event{Event::Status{status(false)}}};
  std::size_t i = 0;
  for (auto _ : state) {
    auto effects = app.handle(events[i++ & 1]);
    benchmark::DoNotOptimize(effects);
  }
  if (app.handle(events[i & 1]).size() != 2) state.SkipWithError("the menu did not change");
}
BENCHMARK(BM_StatusChangingMenu)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_StatusSameMenu(benchmark::State& state) {
  App app = running_app();
  const Event event{Event::Status{status(false)}};
  for (auto _ : state) {
    auto effects = app.handle(event);
    benchmark::DoNotOptimize(effects);
  }
  if (!app.handle(event).empty()) state.SkipWithError("the menu changed");
}
BENCHMARK(BM_StatusSameMenu)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
