/*
 * Implements the shared CLI-test helpers: polling waits, a log that wakes its waiters on each new
 * line, a fake environment reader, the simulator home, and inspection and reaping of processes
 * through /proc. The setup constant runs at static initialisation, so every test in the binary
 * ignores broken pipes and becomes the parent of its children's orphans, which reap_adopted and
 * kill_adopted then collect. SimHome keeps the scenario the simulator reads and the JSON-lines
 * record it writes in the same bin folder where the CLI search finds it.
 */
#include "support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace velmora::testing {

namespace {

// The app ignores the broken-pipe signal; so do its tests. Orphans of the tests' children come
// to this process instead of to a PID 1 that would leave them as zombies.
const bool process_setup = [] {
  cli::ignore_broken_pipe();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  return true;
}();

// Guards env_values, because the search's reader may call fake_env on another thread while a test
// calls set_fake_env.
std::mutex env_mutex;
std::map<std::string, std::string> env_values;

}  // namespace

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // done() is checked before the deadline, so a condition that already holds returns true even
  // with a zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void MemoryLog::line(std::string_view text) {
  {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
  }
  // Notified after the lock is released, so a woken waiter does not block on it straight away.
  changed_.notify_all();
}

std::vector<std::string> MemoryLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool MemoryLog::wait_for(const std::function<bool(const std::string&)>& match,
                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate scans every stored line, so a line logged before the wait began also satisfies
  // it.
  return changed_.wait_for(lock, limit,
                           [&] { return std::any_of(lines_.begin(), lines_.end(), match); });
}

bool MemoryLog::wait_line(const std::string& exact, std::chrono::milliseconds limit) const {
  return wait_for([&](const std::string& line) { return line == exact; }, limit);
}

void set_fake_env(std::map<std::string, std::string> values) {
  std::lock_guard lock(env_mutex);
  // Replaces the whole map: a name left out of it reads as unset.
  env_values = std::move(values);
}

std::optional<std::string> fake_env(std::string_view name) {
  std::lock_guard lock(env_mutex);
  const auto found = env_values.find(std::string(name));
  if (found == env_values.end()) return std::nullopt;
  return found->second;
}

fs::path sim_path() { return fs::path(VELMORA_BINARY_DIR) / "bin" / "velmora"; }

void write_script(const fs::path& path, std::string_view body) {
  write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
  // Owner may read, write and run the script; others may only read it.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

SimHome::SimHome() {
  fs::create_directories(bin());
  // The symlink puts the simulator where the real search looks; the empty scenario ensures a
  // scenario file exists from the start.
  fs::create_symlink(sim_path(), cli_path());
  scenario(Json::object());
}

void SimHome::scenario(const Json& scenario) const {
  write_file(bin() / "velmora-sim.json", scenario.dump());
}

std::vector<Json> SimHome::records(const std::string& event) const {
  std::vector<Json> result;
  std::ifstream in(bin() / "velmora-sim.record.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // Parses without throwing, so a malformed line, such as one the simulator has not finished
    // writing, is skipped.
    Json record = Json::parse(line, nullptr, false);
    if (record.is_discarded()) continue;
    // An empty event name keeps every record.
    if (event.empty() || record.value("event", "") == event) result.push_back(std::move(record));
  }
  return result;
}

cli::Lookup SimHome::lookup(std::optional<std::string> path) const {
  // Hands the search fake_env as its reader, so it never sees the process environment.
  return cli::Lookup{home(), std::move(path), std::nullopt, fake_env};
}

std::shared_ptr<cli::VelmoraCli> SimHome::cli(std::shared_ptr<kit::Log> log) const {
  const cli::Lookup where = lookup();
  auto found = cli::find_cli_with(where.home, where.path, where.cli_override, where.var);
  // The process aborts rather than hand back a CLI that was not found.
  if (!found) std::abort();
  return std::make_shared<cli::VelmoraCli>(*found, std::move(log));
}

cli::Command shell(const std::string& script) {
  return cli::Command{"/bin/sh", {"-c", script}, {}};
}

pid_t pid_in(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = -1;
  // -1 also when the file is missing or does not begin with a number.
  return in >> pid ? pid : -1;
}

char process_state(pid_t pid) {
  // Plain reads: a process reaped while its file is read gives ESRCH, which a stream would
  // throw from.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[1024];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (got <= 0) return 0;
  const std::string text(buffer, static_cast<std::size_t>(got));
  // The command name in parentheses may hold ')' or spaces, so the last ')' is used; the state
  // letter follows it after one space, e.g. "1234 (sh) S 1 ..." gives 'S'.
  const std::size_t close = text.rfind(')');
  // Guards a read cut short before the state letter.
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

char wait_state(pid_t pid, char state, std::chrono::milliseconds limit) {
  char seen = 0;
  wait_until(
      [&] {
        seen = process_state(pid);
        return seen == state;
      },
      limit);
  // The last letter read, which is 0 when the process is gone by then.
  return seen;
}

bool process_runs(pid_t pid) {
  const char state = process_state(pid);
  return state != 0 && state != 'Z';
}

bool reap_adopted(pid_t pid, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
        // waitpid returns pid once reaped; an error with no /proc entry means the process is gone,
        // while an error for a process that still exists (not yet adopted) keeps the wait going.
        return got == pid || (got < 0 && process_state(pid) == 0);
      },
      limit);
}

void kill_adopted(pid_t pid) {
  ::kill(pid, SIGKILL);
  // The reap's result is not checked.
  reap_adopted(pid);
}

LeakyPipe::LeakyPipe() {
  // A plain pipe, without O_CLOEXEC, so that spawned children inherit both ends.
  if (::pipe(fds_) != 0) std::abort();
}

LeakyPipe::~LeakyPipe() {
  ::close(fds_[0]);
  ::close(fds_[1]);
}

std::string LeakyPipe::link() const {
  char target[64] = {};
  const std::string path = "/proc/self/fd/" + std::to_string(fds_[0]);
  // readlink does not write a terminator; the zeroed buffer and the size less one leave one in
  // place.
  if (::readlink(path.c_str(), target, sizeof target - 1) <= 0) std::abort();
  return target;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace velmora::testing
