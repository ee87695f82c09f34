#pragma once
// A long-running CLI child: started, read, written to, signalled and reaped.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/cli_process.hpp"
#include "cli/cli_text.hpp"
#include "cli/cli_types.hpp"
#include "kit/channel.hpp"
#include "kit/child_handle.hpp"
#include "kit/log_clock.hpp"

namespace velmora::cli {

enum class Sent : std::uint8_t { Closed = 0, Full = 1, Written = 2 };

// The reap state of one long-running child, shared by its reaper, the Child and every Killer.
// Every signal goes through the child's handle, which refuses once the child is reaped, so none
// can reach an id the system may have handed to another process.
struct Unreaped {
  std::shared_ptr<kit::ChildHandle> process;  // none for a Killer of no child
  // The reaper kills what is left of the child's group once the child has ended, before the reap
  // (until then the child holds the group's id).
  std::atomic<bool> kill_group_at_end = false;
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
  // Asks the reaper to kill what is left of the child's group when the child ends; nothing once
  // it has been reaped.
  void kill_group_at_end() const;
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
// Both readers end at the end of their stream or, when a process the child left behind keeps
// it open, right after the reap, once they have taken what the pipe held then; so lines closes
// after every line the child itself printed, at most about a second after its end, and the end
// line is logged before the code reaches exit.
class Child {
 public:
  kit::Receiver<std::string> lines;  // standard output, 16 lines deep
  kit::Receiver<std::optional<std::int32_t>> exit;
  // Not read yet, or the exit code (nothing after a signal).
  std::optional<std::optional<std::int32_t>> exit_seen;
  std::shared_ptr<StdinSlot> stdin_slot;  // the only strong reference
  std::shared_ptr<Unreaped> unreaped;

  // Starts the three threads of a child just spawned with its standard input a pipe. Should a
  // thread fail to start, the child's group is killed and reaped and the error returned.
  static std::expected<Child, std::error_code> start(cli::Process process, std::string label,
                                                     std::shared_ptr<kit::Log> log);

  // Waits without limit; cached once read. Nothing when the channel closed without a value.
  std::optional<std::int32_t> exit_code();
  // As exit_code, but waits at most until the deadline; not read yet when it passes.
  std::optional<std::optional<std::int32_t>> exit_code_until(
      std::chrono::steady_clock::time_point deadline);

  Killer killer() const { return Killer{unreaped}; }
  StdinWriter writer() const { return StdinWriter{stdin_slot}; }
  StdinCloser closer() const { return StdinCloser{stdin_slot}; }
};

// Readable for every poller once the child has been reaped: its readers then stop.
using ReadStop = std::shared_ptr<const Fd>;

// Logs that the command labelled label could not start; hands the error back.
std::error_code could_not_start(kit::Log& log, const std::string& label, std::error_code error);

// The standard error reader of a long-running child; with a stop, it ends as StreamReads says.
void tail(Fd stream, std::string label, std::shared_ptr<kit::Log> log, std::shared_ptr<Tail> tail,
          kit::Sender<kit::Unit> done, ReadStop stop = nullptr);

}  // namespace velmora::cli
