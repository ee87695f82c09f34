#pragma once
// One run of the CLI with a deadline, and the line readers and waiters it is made of.

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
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

class Cli;

// Receives one decoded line; false when nobody takes lines any more.
using LineSink = std::function<bool(std::string)>;

// Reads fd to its end in 8 KiB reads, splitting at "\n"; lines over 65,536 bytes are dropped
// whole; a last line without "\n" is handed over when non-empty. With a tail, every read is kept
// there before splitting. With a stop descriptor, the reads end as StreamReads says.
void read_lines(int fd, const LineSink& on_line, Tail* tail = nullptr, int stop_fd = -1);

// A reader thread: read_lines over the stream, through the tail, into the sender; the error when
// no thread can be had.
std::error_code tailed_lines(Fd stream, std::shared_ptr<Tail> tail, kit::Sender<std::string> lines);

// The waiter thread of a run: the child's end (not its reap), then one signal.
void run_until(std::shared_ptr<kit::ChildHandle> process, kit::Sender<kit::Unit> exit);
// Reaps the child; false when the wait failed.
bool reap(pid_t pid, int& status);

using LineHandler = std::function<void(const std::string&)>;

// Runs the command with standard input from the null device, hands every line of both output
// streams to on_line on the caller's thread, kills the group at the deadline, reaps the child.
std::expected<Output, std::error_code> run_lines(const Command& command, Duration within,
                                                 const LineHandler& on_line);

// Cli::run after the command is built: run_lines ignoring every line, then one log line.
std::expected<Output, std::error_code> run(const Command& command, std::string_view label,
                                           Duration within, kit::Log& log);

// The CLI's version, or nothing.
std::optional<std::string> version(const Cli& cli);

}  // namespace velmora::cli
