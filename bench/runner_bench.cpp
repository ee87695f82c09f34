// The runner's hot paths: status lines from a real child through the watch reader, the
// generation check and the followers to the event sink; and one Sound write to the watch.

#include <benchmark/benchmark.h>

#include "fakes.hpp"

namespace {

using namespace velmora;
using namespace velmora::core;
using namespace velmora::runner;
using testing::Harness;
using testing::Json;

constexpr long long stream_lines = 500'000;

// Counts status reports and tells when the watch has ended.
struct Counter {
  std::mutex mutex;
  std::condition_variable cond;
  long long statuses = 0;
  bool ended = false;

  EventSink sink() {
    return [this](Event event) {
      std::lock_guard lock(mutex);
      if (std::holds_alternative<Event::Status>(event.value)) ++statuses;
      if (std::holds_alternative<Event::WatchEnded>(event.value)) {
        ended = true;
        cond.notify_all();
      }
    };
  }
  long long wait_end() {
    std::unique_lock lock(mutex);
    cond.wait(lock, [this] { return ended; });
    ended = false;
    return std::exchange(statuses, 0);
  }
};

Runner runner_for(const Harness& bench, Counter& counter) {
  auto runner = Runner::create_with(bench.doors(), counter.sink(), runner::Options{});
  if (!runner || !runner->find_cli()) std::abort();
  return std::move(*runner);
}

void BM_WatchStatusLines(benchmark::State& state) {
  Harness bench;
  bench.home.scenario(
      {{"record", ""},
       {"commands",
        {{"hardware watch --json", {{"actions", {{{"repeat", {{"count", stream_lines}}}}}}}}}}});
  Counter counter;
  Runner runner = runner_for(bench, counter);
  long long lines = 0;
  for (auto _ : state) {
    runner.run(Effect{Effect::StartWatch{}});
    const long long got = counter.wait_end();
    if (got != stream_lines) state.SkipWithError("lines lost");
    lines += got;
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WatchStatusLines)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Arg 1: the child reads every line (and answers with a status); 0: it never reads, so after
// the pipe fills every write is the lost-line path.
void BM_SoundWrite(benchmark::State& state) {
  Harness bench;
  const bool reads = state.range(0) == 1;
  bench.home.scenario(
      {{"record", ""}, {"commands", {{"hardware watch --json", {{"read_stdin", reads}}}}}});
  Counter counter;
  Runner runner = runner_for(bench, counter);
  runner.run(Effect{Effect::StartWatch{}});
  bool on = false;
  for (auto _ : state) {
    on = !on;
    benchmark::DoNotOptimize(runner.run(Effect{Effect::Sound{on}}));
  }
  runner.run(Effect{Effect::StopWatch{}});
  counter.wait_end();
}
BENCHMARK(BM_SoundWrite)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
