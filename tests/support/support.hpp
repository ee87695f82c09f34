#pragma once
// Shared pieces of the tests that run the CLI layer: a temporary home with the simulator installed
// where the real search finds it, a log that remembers its lines, a controllable environment
// reader, and the reaping of processes the tests leave behind (this test binary is their
// subreaper).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/velmora_cli.hpp"
#include "test_files.hpp"

namespace velmora::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Waits until done() holds, looking every few milliseconds; false when it still does not at the
// limit.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms);

// Waits until at most `owners` references to what held points at remain: every thread that was
// handed one (a reaper, a waiter) has ended, so whatever it would have done is done.
template <class T>
bool wait_released(const std::shared_ptr<T>& held, long owners,
                   std::chrono::milliseconds limit = 5000ms) {
  return wait_until([&] { return held.use_count() <= owners; }, limit);
}

class MemoryLog final : public kit::Log {
 public:
  void line(std::string_view text) override;
  std::vector<std::string> lines() const;
  // Waits until some line satisfies the predicate.
  bool wait_for(const std::function<bool(const std::string&)>& match,
                std::chrono::milliseconds limit = 5000ms) const;
  bool wait_line(const std::string& exact, std::chrono::milliseconds limit = 5000ms) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The environment the search's reader sees in tests; the process environment stays untouched.
void set_fake_env(std::map<std::string, std::string> values);
std::optional<std::string> fake_env(std::string_view name);

fs::path sim_path();
void write_script(const fs::path& path, std::string_view body);  // executable /bin/sh script

// A home whose .local/bin/velmora is the simulator, with its scenario and record next to it.
class SimHome {
 public:
  SimHome();
  const fs::path& home() const { return dir_.path(); }
  fs::path bin() const { return home() / ".local" / "bin"; }
  fs::path cli_path() const { return bin() / "velmora"; }
  void scenario(const Json& scenario) const;
  // Every record the simulator wrote, optionally only those of one event.
  std::vector<Json> records(const std::string& event = "") const;
  cli::Lookup lookup(std::optional<std::string> path = std::nullopt) const;
  std::shared_ptr<cli::VelmoraCli> cli(std::shared_ptr<kit::Log> log) const;

 private:
  TempDir dir_;
};

cli::Command shell(const std::string& script);

// The process id a script wrote into the file ("echo $! > FILE"); -1 when there is none.
pid_t pid_in(const fs::path& file);

// The state letter of /proc/PID/stat, or 0 when there is no such process.
char process_state(pid_t pid);
// The state letter once it is `state`, or the last one read at the limit: a process just started
// or just let go may still be running ('R') on its way to the state the test expects.
char wait_state(pid_t pid, char state, std::chrono::milliseconds limit = 5000ms);
// Whether it runs: neither gone nor ended (a zombie counts as ended: an orphan's new parent may
// never reap it here).
bool process_runs(pid_t pid);
// Reaps a process this binary adopted (or ends up adopting within the limit).
// True once it is reaped or gone; false when it still runs at the limit.
bool reap_adopted(pid_t pid, std::chrono::milliseconds limit = 5000ms);
// Kills and reaps an adopted process.
void kill_adopted(pid_t pid);

// A pipe opened without close-on-exec, as libraries open their sockets: a child started while it
// is open inherits it unless the starter closes every descriptor above the standard streams.
class LeakyPipe {
 public:
  LeakyPipe();
  ~LeakyPipe();
  LeakyPipe(const LeakyPipe&) = delete;
  LeakyPipe& operator=(const LeakyPipe&) = delete;
  // What /proc/PID/fd/N reads for either end: "pipe:[inode]".
  std::string link() const;

 private:
  int fds_[2] = {-1, -1};
};

double seconds_since(std::chrono::steady_clock::time_point start);

}  // namespace velmora::testing
