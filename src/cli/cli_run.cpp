// One-shot runs: a child with its standard input on the null device, both output streams read
// line by line on their own threads, a deadline on the monotonic clock, the group killed when it
// passes, and the child reaped before the run returns.

#include "cli/cli_run.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "cli/cli.hpp"
#include "cli/cli_children.hpp"
#include "kit/text.hpp"
#include "kit/thread.hpp"

namespace velmora::cli {

namespace {

using SteadyClock = std::chrono::steady_clock;

using kit::deadline_after;

}  // namespace

// Bytes of a partial line collect in line across reads. While skipping is set, the rest of an
// overlong line is thrown away up to its newline, so line never holds more than max_line_bytes.
void read_lines(int fd, const LineSink& on_line, Tail* tail, int stop_fd) {
  char buffer[read_chunk_bytes];
  std::string line;
  bool skipping = false;  // inside a line that grew past the limit
  StreamReads reads(fd, stop_fd);
  for (;;) {
    const std::size_t got = reads.next(buffer, sizeof buffer);
    if (got == 0) break;
    // The tail sees the raw bytes of every read, overlong lines included, before any splitting or
    // decoding.
    if (tail != nullptr) keep(*tail, std::string_view(buffer, got));
    const char* at = buffer;
    const char* const end = buffer + got;
    while (at < end) {
      const char* newline = static_cast<const char*>(std::memchr(at, '\n', end - at));
      const char* stop = newline != nullptr ? newline : end;
      const std::size_t length = static_cast<std::size_t>(stop - at);
      if (!skipping) {
        // Example: 60,000 bytes already kept plus 6,000 new ones is over 65,536, so what was kept
        // is dropped and everything up to the next newline is skipped.
        if (line.size() + length > max_line_bytes) {
          line.clear();
          skipping = true;
        } else if (newline != nullptr && line.empty()) {
          // The whole line lies in this buffer: decode it in place.
          if (!on_line(kit::lossy(std::string_view(at, length)))) return;
          at = newline + 1;
          continue;
        } else {
          line.append(at, length);
        }
      }
      // There is no newline left in this read, so the partial line waits for the next one.
      if (newline == nullptr) break;
      // A false from on_line ends reading at once and leaves the rest of the stream unread.
      if (!skipping && !on_line(kit::lossy(line))) return;
      line.clear();
      skipping = false;
      at = newline + 1;
    }
  }
  // At the end of the stream, a last line without a newline still counts unless it was being
  // skipped.
  if (!skipping && !line.empty()) on_line(kit::lossy(line));
}

std::error_code tailed_lines(Fd stream, std::shared_ptr<Tail> tail,
                             kit::Sender<std::string> lines) {
  // The stream, the tail and the sender are moved into the thread's lambda, so they stay alive for
  // as long as the reading lasts.
  return kit::start_detached([stream = std::move(stream), tail = std::move(tail),
                              lines = std::move(lines)]() mutable {
    read_lines(
        stream.get(), [&](std::string line) { return lines.send(std::move(line)); }, tail.get());
  });
}

// Only the end is awaited. The reap is left to run_lines, after any kill.
void run_until(std::shared_ptr<kit::ChildHandle> process, kit::Sender<kit::Unit> exit) {
  process->wait_for_end();
  exit.send(kit::Unit{});
}

bool reap(pid_t pid, int& status) { return reap_tracked(pid, status); }

std::expected<Output, std::error_code> run_lines(const Command& command, Duration within,
                                                 const LineHandler& on_line) {
  // The deadline is fixed before the start, so the time the start takes counts against within.
  const auto deadline = deadline_after(within);
  auto started = start_process(command, Input::Null);
  if (!started) return std::unexpected(started.error());
  const pid_t pid = started->pid;
  const auto process = tracked(pid);

  auto [line_sender, lines] = kit::channel<std::string>(line_queue);
  auto out_tail = std::make_shared<Tail>();
  auto err_tail = std::make_shared<Tail>();
  auto [exit_sender, exit] = kit::channel<kit::Unit>(0);
  // The first reader gets a copy of the sender and the second gets the original, so both streams
  // feed the same channel.
  std::error_code thread_error = tailed_lines(std::move(started->out), out_tail, line_sender);
  if (!thread_error) {
    thread_error = tailed_lines(std::move(started->err), err_tail, std::move(line_sender));
  }
  if (!thread_error) thread_error = kit::start_detached(run_until, process, std::move(exit_sender));
  // Dropping the caller's own senders leaves only the threads' senders, so the receivers can see
  // the channels end when the threads finish.
  line_sender.reset();
  exit_sender.reset();

  // A failed thread start skips the loop and is treated like a timeout, so the group is killed and
  // reaped before the thread error is returned.
  bool timed_out = !!thread_error;
  while (!timed_out) {
    auto line = lines.recv_until(deadline);
    if (line) {
      // A line that arrives after the deadline is not handed over; it ends the run as a timeout.
      if (SteadyClock::now() < deadline) {
        on_line(*line);
        continue;
      }
      timed_out = true;
    } else if (line.error() == kit::RecvError::Timeout) {
      timed_out = true;
    } else {
      // Both streams have ended; the child's end is looked at only now.
      timed_out = !exit.recv_until(deadline).has_value();
      // The exit signal also had to come by the deadline; otherwise the run counts as timed out
      // and the group is killed.
      break;
    }
  }
  // SIGKILL goes to the whole group, so processes the child started in its group are killed too.
  if (timed_out) process->signal_group(SIGKILL);
  int status = 0;
  const bool reaped = reap(pid, status);
  // errno is saved right after the reap, before any other call can change it.
  const int reap_error = errno;
  // A failed reap is reported ahead of a thread error.
  if (!reaped) return std::unexpected(std::error_code(reap_error, std::generic_category()));
  if (thread_error) return std::unexpected(thread_error);

  Output output;
  output.stdout_text = text(*out_tail);
  output.stderr_text = text(*err_tail);
  // A child ended by a signal, the deadline's kill included, leaves code empty.
  if (WIFEXITED(status)) output.code = WEXITSTATUS(status);
  output.timed_out = timed_out;
  return output;
}

std::expected<Output, std::error_code> run(const Command& command, std::string_view label,
                                           Duration within, kit::Log& log) {
  // Lines are thrown away; the log line needs only the tails, the code and the timeout flag.
  auto output = run_lines(command, within, [](const std::string&) {});
  if (!output) {
    log.line(std::string(label) + ": could not start: " + std::string(kind_text(output.error())));
  } else if (output->timed_out) {
    log.line(std::string(label) + ": timed out after " + seconds_text(within) + " s");
  } else {
    log.line(ended(label, output->code, output->stderr_text));
  }
  return output;
}

// A failed start, a timeout or a non-zero exit gives nothing; otherwise version_line checks the
// first line of stdout.
std::optional<std::string> version(const Cli& cli) {
  const auto output = cli.run({"--version"}, std::chrono::seconds(10));
  if (!output || output->timed_out || output->code != 0) return std::nullopt;
  return version_line(output->stdout_text);
}

}  // namespace velmora::cli
