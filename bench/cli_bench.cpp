// The cost of a one-shot CLI run against a bare spawn and wait, and the line reader's rate on
// the simulator's status stream.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/cli.hpp"
#include "cli/velmora_cli.hpp"

extern char** environ;

namespace {

using namespace velmora;
using namespace velmora::cli;

const char* const sim = VELMORA_SIM_PATH;
constexpr long long stream_lines = 1'000'000;

class NullLog final : public kit::Log {
 public:
  void line(std::string_view) override {}
};

void BM_BareSpawnAndWait(benchmark::State& state) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(sim), const_cast<char*>("--version"), nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, sim, &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_BareSpawnAndWait)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_OneShotVersionRun(benchmark::State& state) {
  const cli::Command command{sim, {"--version"}, {}};
  for (auto _ : state) {
    auto output = cli::run_lines(command, std::chrono::seconds(10), [](const std::string&) {});
    if (!output || output->code != 0) {
      state.SkipWithError("run failed");
      break;
    }
    benchmark::DoNotOptimize(output->stdout_text.data());
  }
}
BENCHMARK(BM_OneShotVersionRun)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// The whole front door: a fresh search, the run and its log line.
void BM_CliVersion(benchmark::State& state) {
  const std::filesystem::path home = std::filesystem::temp_directory_path() / "velmora-bench-home";
  std::filesystem::create_directories(home / ".local" / "bin");
  std::filesystem::remove(home / ".local" / "bin" / "velmora");
  std::filesystem::create_symlink(sim, home / ".local" / "bin" / "velmora");
  const auto found = cli::find_cli(home, std::nullopt, std::nullopt);
  const VelmoraCli velmora(*found, std::make_shared<NullLog>());
  for (auto _ : state) {
    auto version = cli::version(velmora);
    if (!version) {
      state.SkipWithError("no version");
      break;
    }
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_CliVersion)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// The simulator's status stream straight through the line reader.
void BM_LineReader(benchmark::State& state) {
  const cli::Command command{sim, {"hardware", "watch", "--json"}, {}};
  long long lines = 0;
  for (auto _ : state) {
    auto process = cli::start_process(command, cli::Input::Null);
    if (!process) {
      state.SkipWithError("spawn failed");
      break;
    }
    long long got = 0;
    cli::read_lines(process->out.get(), [&](std::string line) {
      benchmark::DoNotOptimize(line.data());
      ++got;
      return true;
    });
    int status = 0;
    cli::reap(process->pid, status);
    if (got != stream_lines) state.SkipWithError("lines lost");
    lines += got;
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LineReader)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The same stream as a long-running child delivers it: reader thread, 16-line channel.
void BM_ChildLines(benchmark::State& state) {
  const cli::Command command{sim, {"hardware", "watch", "--json"}, {}};
  long long lines = 0;
  for (auto _ : state) {
    auto process = cli::start_process(command, cli::Input::Pipe);
    if (!process) {
      state.SkipWithError("spawn failed");
      break;
    }
    auto child = Child::start(std::move(*process), "velmora hardware watch --json",
                              std::make_shared<NullLog>());
    long long got = 0;
    while (auto line = child->lines.recv()) ++got;
    child->exit_code();
    if (got != stream_lines) state.SkipWithError("lines lost");
    lines += got;
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChildLines)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  cli::ignore_broken_pipe();
  const auto scenario = std::filesystem::temp_directory_path() / "velmora-bench-scenario.json";
  std::ofstream(scenario) << R"({"record":"","commands":{"hardware watch --json":{"actions":[)"
                             R"({"repeat":{"count":)"
                          << stream_lines << "}}]}}}";
  setenv("VELMORA_SIM_SCENARIO", scenario.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(scenario);
  return 0;
}
