#pragma once
// The companion CLI: where it is (a fresh search for every command), how it is run once with a
// deadline, and how a long-running child is started, read, written to, signalled and reaped.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/cli_channel.hpp"
#include "cli/cli_process.hpp"
#include "core/types.hpp"
#include "cli/velmora_home.hpp"

namespace velmora {

namespace cli {
using Duration = std::chrono::nanoseconds;
using Env = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t max_line_bytes = 65536;
inline constexpr std::size_t tail_bytes = 262144;
inline constexpr std::size_t read_chunk_bytes = 8192;
inline constexpr std::size_t line_queue = 16;
}  // namespace cli

// The inputs of one CLI search, fixed at start-up.
struct Lookup {
  std::filesystem::path home;
  std::optional<std::string> path;  // PATH at start-up; absent when unset
  std::optional<std::filesystem::path> cli_override;
  EnvReader var = nullptr;
  bool operator==(const Lookup&) const = default;
};

// What a successful search found.
struct Found {
  std::filesystem::path program;
  std::vector<std::string> args;  // empty, or the single path of cli.js
  cli::Env envs;                  // set on top of the inherited environment
  Lookup lookup;
  bool operator==(const Found&) const = default;
};

enum class Sent : std::uint8_t { Closed = 0, Full = 1, Written = 2 };

// The reap state of one long-running child, shared by its reaper, the Child and every Killer.
// pid is cleared in the same critical section in which the child is reaped, so no signal can
// reach an id the system may have handed to another process.
struct Unreaped {
  std::mutex mutex;
  std::optional<pid_t> pid;  // guarded by mutex
  std::condition_variable cond;  // notified after the reap
};

// The writing end of a child's standard input (non-blocking), under its own lock.
struct StdinSlot {
  std::mutex mutex;
  std::optional<cli::Fd> fd;  // guarded by mutex; empty once closed
};

class Killer {
 public:
  std::shared_ptr<Unreaped> unreaped;

  // SIGKILL to the child's process group, if not yet reaped.
  void kill() const;
  // SIGTERM to the child alone, if not yet reaped; then kill_after(grace).
  void stop(cli::Duration grace) const;
  // Returns at once; a thread kills the group after grace unless the child is reaped by then.
  void kill_after(cli::Duration grace) const;
};

class StdinWriter {
 public:
  std::weak_ptr<StdinSlot> stdin_slot;

  // Writes text and "\n" without blocking, all or nothing.
  Sent line(std::string_view text) const;
};

class StdinCloser {
 public:
  std::weak_ptr<StdinSlot> stdin_slot;

  // True when the input was open.
  bool close() const;
};

// A long-running CLI child, owned by one reader. Dropping it closes the child's standard input
// and the line channel; the reaper and the standard error reader run to their end regardless.
class Child {
 public:
  cli::Receiver<std::string> lines;  // standard output, 16 lines deep
  cli::Receiver<std::optional<std::int32_t>> exit;
  // Not read yet, or the exit code (nothing after a signal).
  std::optional<std::optional<std::int32_t>> exit_seen;
  std::shared_ptr<StdinSlot> stdin_slot;  // the only strong reference
  std::shared_ptr<Unreaped> unreaped;

  // Starts the three threads of a child just spawned with its standard input a pipe. Should a
  // thread fail to start, the child's group is killed and reaped and the error returned.
  static std::expected<Child, std::error_code> start(cli::Process process, std::string label,
                                                     std::shared_ptr<Log> log);

  // Waits without limit; cached once read. Nothing when the channel closed without a value.
  std::optional<std::int32_t> exit_code();
  // As exit_code, but waits at most until the deadline; not read yet when it passes.
  std::optional<std::optional<std::int32_t>> exit_code_until(
      std::chrono::steady_clock::time_point deadline);

  Killer killer() const { return Killer{unreaped}; }
  StdinWriter writer() const { return StdinWriter{stdin_slot}; }
  StdinCloser closer() const { return StdinCloser{stdin_slot}; }
};

// How the rest of the system runs the CLI.
class Cli {
 public:
  virtual ~Cli() = default;
  // One run, at most within; exactly one log line.
  virtual std::expected<Output, std::error_code> run(const std::vector<std::string>& args,
                                                     cli::Duration within) const = 0;
  // A long-running child with piped standard streams; logs only when it cannot start.
  virtual std::expected<Child, std::error_code> spawn(
      const std::vector<std::string>& args) const = 0;
};

// Keeps only the inputs of the search: every command searches again.
class VelmoraCli final : public Cli {
 public:
  VelmoraCli(const Found& found, std::shared_ptr<Log> log);

  const Lookup lookup;
  const std::shared_ptr<Log> log;

  // A fresh search, then the process command: the search's program, its leading arguments and
  // then args, with its environment pairs set. "entity not found" when nothing is found.
  std::expected<cli::Command, std::error_code> command(const std::vector<std::string>& args) const;

  std::expected<Output, std::error_code> run(const std::vector<std::string>& args,
                                             cli::Duration within) const override;
  std::expected<Child, std::error_code> spawn(const std::vector<std::string>& args) const override;
};

namespace cli {

// ---- location and environment

std::optional<std::string> environment_reader(std::string_view name);

std::optional<Found> find_cli_with(const std::filesystem::path& home,
                                   const std::optional<std::string>& path,
                                   const std::optional<std::filesystem::path>& cli_override,
                                   EnvReader var);

// find_cli_with reading the app's own environment.
std::optional<Found> find_cli(const std::filesystem::path& home,
                              const std::optional<std::string>& path,
                              const std::optional<std::filesystem::path>& cli_override);

// The value when allowed and present and non-empty; start-up passes allowed = false.
std::optional<std::filesystem::path> cli_override(bool allowed,
                                                  const std::optional<std::string>& value);

// PATH with the user-local bin directory first; LC_ALL=C.UTF-8 unless the locale is UTF-8.
Env child_env(const std::filesystem::path& home, const std::optional<std::string>& path,
              const std::optional<std::string>& locale);

// ---- text

// "velmora" and the arguments, joined by single spaces.
std::string label(const std::vector<std::string>& args);

// UTF-8 with every ill-formed subsequence replaced by U+FFFD (maximal subparts).
std::string lossy(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim(std::string_view text);

// Seconds as the shortest decimal: 10 s gives "10", half a second "0.5".
std::string seconds_text(Duration duration);

// The end line of a CLI command.
std::string ended(std::string_view label, std::optional<std::int32_t> code,
                  std::string_view stderr_text);

// The version from the first line of --version output, or nothing.
std::optional<std::string> version_line(std::string_view stdout_text);

// One of the standard error lines copied to the log.
bool on_stderr_line(std::string_view line);

// ---- lines and tails

// The newest tail_bytes bytes that passed through, under its own lock.
class Tail {
 public:
  friend void keep(Tail& tail, std::string_view bytes);
  friend std::string text(const Tail& tail);

 private:
  mutable std::mutex mutex_;
  std::string ring_;       // grows to tail_bytes, then wraps
  std::size_t start_ = 0;  // oldest byte once ring_ is full
};
void keep(Tail& tail, std::string_view bytes);
std::string text(const Tail& tail);

// Receives one decoded line; false when nobody takes lines any more.
using LineSink = std::function<bool(std::string)>;

// Reads fd to its end in 8 KiB reads, splitting at "\n"; lines over 65,536 bytes are dropped
// whole; a last line without "\n" is handed over when non-empty. With a tail, every read is kept
// there before splitting.
void read_lines(int fd, const LineSink& on_line, Tail* tail = nullptr);

// A reader thread: read_lines over the stream, through the tail, into the sender.
void tailed_lines(Fd stream, std::shared_ptr<Tail> tail, Sender<std::string> lines);

// ---- waiting

// Returns once the child has terminated, without reaping it.
void exited(pid_t pid);
// The waiter thread of a run: exited, then one signal.
void run_until(pid_t pid, Sender<Unit> exit);
// Reaps the child; false when the wait failed.
bool reap(pid_t pid, int& status);

// ---- one-shot runs

using LineHandler = std::function<void(const std::string&)>;

// Runs the command with standard input from the null device, hands every line of both output
// streams to on_line on the caller's thread, kills the group at the deadline, reaps the child.
std::expected<Output, std::error_code> run_lines(const Command& command, Duration within,
                                                 const LineHandler& on_line);

// Cli::run after the command is built: run_lines ignoring every line, then one log line.
std::expected<Output, std::error_code> run(const Command& command, std::string_view label,
                                           Duration within, Log& log);

// The CLI's version, or nothing.
std::optional<std::string> version(const Cli& cli);

// The standard error reader of a long-running child.
void tail(Fd stream, std::string label, std::shared_ptr<Log> log, std::shared_ptr<Tail> tail,
          Sender<Unit> done);

}  // namespace cli
}  // namespace velmora
