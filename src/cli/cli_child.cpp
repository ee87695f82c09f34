// Long-running CLI children: three threads per child (standard output lines, standard error
// events and tail, the reaper), signals only while the child is unreaped, and non-blocking,
// all-or-nothing lines on its standard input.

#include "cli/cli_child.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "cli/cli_children.hpp"
#include "cli/cli_run.hpp"
#include "kit/thread.hpp"

namespace velmora::cli {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto stderr_wait = std::chrono::seconds(1);
constexpr std::size_t event_line_bytes = 41;

int stop_fd(const cli::ReadStop& stop) { return stop ? stop->get() : -1; }

void signal_stop(const cli::ReadStop& stop) {
  if (!stop) return;
  const std::uint64_t one = 1;
  // Fails only when the counter would overflow; readable is all it has to be.
  [[maybe_unused]] const ssize_t wrote = ::write(stop->get(), &one, sizeof one);
}

void stdout_reader_thread(cli::Fd stream, kit::Sender<std::string> lines, cli::ReadStop stop) {
  cli::read_lines(
      stream.get(), [&](std::string line) { return lines.send(std::move(line)); }, nullptr,
      stop_fd(stop));
}

// While the child is terminated but not yet reaped its id still holds the group, so what is left
// of it can be killed without reaching anyone else; the handle refuses once it is reaped.
void kill_group_if_asked(const Unreaped& unreaped) {
  if (unreaped.kill_group_at_end) unreaped.process->signal_group(SIGKILL);
}

void reaper_thread(std::shared_ptr<Unreaped> unreaped, kit::Receiver<kit::Unit> stderr_done,
                   std::shared_ptr<cli::Tail> err_tail, std::string label,
                   std::shared_ptr<kit::Log> log, kit::Sender<std::optional<std::int32_t>> exit,
                   cli::ReadStop stop) {
  unreaped->process->wait_for_end();
  // At once: a helper killed now lets go of the streams, and the end is not held up.
  kill_group_if_asked(*unreaped);
  // Normally standard error is complete by now; a process left behind that keeps it open
  // delays the reap by this much only.
  (void)stderr_done.recv_for(stderr_wait);
  kill_group_if_asked(*unreaped);  // also when asked while standard error was awaited
  int status = 0;
  const bool reaped = cli::reap(unreaped->process->pid(), status);
  // The readers take what the child wrote, all in the pipes by now, and stop even when a process
  // left behind holds the pipes open.
  signal_stop(stop);
  std::optional<std::int32_t> code;
  if (reaped && WIFEXITED(status)) code = WEXITSTATUS(status);
  log->line(cli::ended(label, code, cli::text(*err_tail)));
  exit.send(code);
}

void kill_waiter_thread(std::shared_ptr<Unreaped> unreaped, cli::Duration grace) {
  const auto limit = std::chrono::ceil<std::chrono::milliseconds>(grace);
  if (!unreaped->process->wait_reaped_within(limit)) unreaped->process->signal_group(SIGKILL);
}

// One line, whole or not at all. Up to PIPE_BUF bytes a pipe write is atomic; a longer line is
// written only into an empty pipe that can hold it, so a reader never sees a fragment.
Sent write_whole(int fd, std::string_view bytes) {
  if (bytes.size() > PIPE_BUF) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) return Sent::Full;
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    if (capacity > 0 && static_cast<std::size_t>(capacity) < bytes.size()) return Sent::Full;
  }
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::Full;
    return Sent::Closed;
  }
  return Sent::Written;
}

}  // namespace

std::error_code could_not_start(kit::Log& log, const std::string& label, std::error_code error) {
  log.line(label + ": could not start: " + std::string(kind_text(error)));
  return error;
}

void tail(Fd stream, std::string label, std::shared_ptr<kit::Log> log, std::shared_ptr<Tail> tail,
          kit::Sender<kit::Unit> done, ReadStop stop) {
  char buffer[read_chunk_bytes];
  std::string line;
  line.reserve(event_line_bytes);
  StreamReads reads(stream.get(), stop_fd(stop));
  for (;;) {
    const std::size_t got = reads.next(buffer, sizeof buffer);
    if (got == 0) break;
    for (std::size_t i = 0; i < got; ++i) {
      if (buffer[i] == '\n') {
        if (on_stderr_line(line)) log->line(label + ": " + line);
        line.clear();
      } else if (line.size() < event_line_bytes) {
        line.push_back(buffer[i]);
      }
    }
    keep(*tail, std::string_view(buffer, got));
  }
  done.send(kit::Unit{});
}

void Killer::kill() const {
  if (unreaped->process) unreaped->process->signal_group(SIGKILL);
}

void Killer::stop(cli::Duration grace) const {
  if (!unreaped->process || !unreaped->process->signal(SIGTERM)) return;
  kill_after(grace);
}

void Killer::kill_group_at_end() const {
  unreaped->kill_group_at_end = true;
  // Ended already, the reaper may have looked before the request: what is left goes now.
  if (unreaped->process && unreaped->process->has_ended()) kill_group_if_asked(*unreaped);
}

void Killer::kill_after(cli::Duration grace) const {
  if (!unreaped->process) return;
  if (kit::start_detached(kill_waiter_thread, unreaped, grace)) {
    // No thread to wait with: the grace cannot be given, so the group goes now.
    kill();
  }
}

Sent StdinWriter::line(std::string_view text) const {
  const auto slot = stdin_slot.lock();
  if (!slot) return Sent::Closed;
  std::string bytes;
  bytes.reserve(text.size() + 1);
  bytes.append(text);
  bytes.push_back('\n');
  std::lock_guard lock(slot->mutex);
  if (!slot->fd) return Sent::Closed;
  return write_whole(slot->fd->get(), bytes);
}

bool StdinCloser::close() const {
  const auto slot = stdin_slot.lock();
  if (!slot) return false;
  std::lock_guard lock(slot->mutex);
  if (!slot->fd) return false;
  slot->fd.reset();
  return true;
}

std::expected<Child, std::error_code> Child::start(cli::Process process, std::string label,
                                                   std::shared_ptr<kit::Log> log) {
  const pid_t pid = process.pid;
  Child child;
  child.stdin_slot = std::make_shared<StdinSlot>();
  child.stdin_slot->fd = std::move(process.in);
  child.unreaped = std::make_shared<Unreaped>();
  child.unreaped->process = cli::tracked(pid);
  cli::track_input(pid, child.stdin_slot);

  auto [line_sender, lines] = kit::channel<std::string>(cli::line_queue);
  auto [done_sender, done] = kit::channel<kit::Unit>(0);
  auto [exit_sender, exit] = kit::channel<std::optional<std::int32_t>>(0);
  child.lines = std::move(lines);
  child.exit = std::move(exit);
  auto err_tail = std::make_shared<cli::Tail>();
  std::error_code error;
  cli::ReadStop stop;
  if (cli::Fd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); event) {
    stop = std::make_shared<const cli::Fd>(std::move(event));
  } else {
    error = std::error_code(errno, std::generic_category());
  }
  if (!error) {
    error = kit::start_detached(stdout_reader_thread, std::move(process.out),
                                std::move(line_sender), stop);
  }
  if (!error) {
    error = kit::start_detached(cli::tail, std::move(process.err), label, log, err_tail,
                                std::move(done_sender), stop);
  }
  if (!error) {
    error = kit::start_detached(reaper_thread, child.unreaped, std::move(done), err_tail, label,
                                log, std::move(exit_sender), stop);
  }
  if (error) {
    // Nobody would reap it: end it here, before its id can be handed out again.
    child.unreaped->process->signal_group(SIGKILL);
    int status = 0;
    cli::reap(pid, status);
    signal_stop(stop);
    return std::unexpected(cli::could_not_start(*log, label, error));
  }
  return child;
}

std::optional<std::int32_t> Child::exit_code() {
  if (exit_seen) return *exit_seen;
  auto code = exit.recv();
  if (!code) return std::nullopt;
  exit_seen = *code;
  return *code;
}

std::optional<std::optional<std::int32_t>> Child::exit_code_until(
    std::chrono::steady_clock::time_point deadline) {
  if (exit_seen) return exit_seen;
  auto code = exit.recv_until(deadline);
  if (code)
    exit_seen = *code;
  else if (code.error() == kit::RecvError::Closed)
    return std::optional<std::int32_t>{};
  return exit_seen;
}

}  // namespace velmora::cli
