#pragma once
// The watch stream: the long-running child "hardware watch --json", the app's live channel to
// the device. Its output lines become status events and tab-select requests, handed to two
// callables by a reader thread of its own; its input takes one JSON line at a time, written
// without ever blocking the writer.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>

#include "cli/cli.hpp"
#include "core/types.hpp"
#include "follow/tabs.hpp"

namespace velmora::runner {

namespace watch {

inline constexpr std::string_view not_reading = "watch: not reading";

using OnEvent = std::function<void(core::Event)>;
using OnSelect = std::function<void(follow::TabSelect)>;

// What one output line of the child is: a tab-select request, a status report, or nothing to
// act on.
using Line = std::variant<std::monostate, follow::TabSelect, core::DialStatus>;
Line read_line(std::string_view line);

}  // namespace watch

// The handle on one running watch child and the owner of its reader. It does not own the child's
// input: once the reader has let go of the child, writes are lost silently. Discarding it stops
// the child and waits for the reader to end.
class Watch {
 public:
  // ended: the reader's flag, set once it has handed over the end.
  Watch(cli::Duration grace, cli::StdinCloser closer, cli::StdinWriter writer, cli::Killer killer,
        std::shared_ptr<kit::Log> log, std::shared_ptr<const std::atomic<bool>> ended,
        std::jthread reader);
  Watch(Watch&& other) noexcept;
  Watch& operator=(Watch&&) = delete;
  ~Watch();

  // One line, given without its newline; never blocks. A full pipe loses the line and logs
  // "watch: not reading" once for this child.
  void write(std::string_view line);
  void tab(std::string_view line) { write(line); }
  void front(std::string_view line) { write(line); }
  void thread(std::string_view line) { write(line); }

  // Closes the child's input; if it was still open, the child's group is killed after the grace
  // unless the child has been reaped by then. Returns at once.
  void stop();
  // Whether the reader has handed over the end and returns: discarding the handle then waits
  // for nothing.
  bool ended() const;

 private:
  cli::Duration grace_;
  cli::StdinCloser closer_;
  cli::StdinWriter writer_;
  cli::Killer killer_;
  std::shared_ptr<kit::Log> log_;
  std::atomic<bool> warned_{false};
  std::shared_ptr<const std::atomic<bool>> ended_;
  std::jthread reader_;  // last: joined before the rest goes
};

// Starts the child and its reader, owned by the handle. The reader waits at most
// first_line_limit for the first line (then kills the child's group) and without limit for every
// later one; it ends by handing Event::WatchEnded to on_event after every line the child printed,
// at most about a second after the child's end even when a process it left behind holds its
// output. What is left of the child's group is killed when the child ends. Both callables are
// called by the reader only, one at a time. The error is the spawn's (already logged); nothing
// is started then.
std::expected<Watch, std::error_code> spawn_watch_within(
    const cli::Cli& cli, std::shared_ptr<kit::Log> log, watch::OnEvent on_event,
    watch::OnSelect on_select, cli::Duration first_line_limit, cli::Duration grace);

}  // namespace velmora::runner
