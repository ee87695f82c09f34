#pragma once
// Standard error as the log writes a line: each line cut to the log's bound (log::line_limit),
// cleaned of terminal codes and control characters, redacted, and charged to its area's budget
// (log/budget.hpp), so that what reaches a terminal, or a session's journal, is no less safe and
// no larger than what reaches the log file. The lines keep their own words: no stamp.
//
// Nobody waits on it: a reader that stops reading (a terminal paused with Ctrl-S, a pager left
// open, a stalled journal) costs lines, never the app. A line is cleaned on the caller's thread
// and queued; one writer thread of its own writes the queue out. Lines that find the queue full
// are counted, and once the queue has room again a line on standard error says how many were
// left out, and the app's log is told the same.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "kit/log_clock.hpp"
#include "log/budget.hpp"
#include "log/log_text.hpp"

namespace velmora::log {

class ErrorOutput final : public kit::Log {
 public:
  // The bytes of cleaned lines waiting for the writer: as much as a pipe holds again (sixteen
  // lines at their bound, some hundreds of short ones), so that a burst loses nothing to a reader
  // that keeps reading.
  static constexpr std::size_t default_queue_bytes = std::size_t{64} << 10;

  // Writes to fd, which stays open as long as this; redacts with home (none when null), which
  // outlives this. The flags of fd are left as they are: they belong to the open file, which
  // other processes (the shell) share.
  ErrorOutput(int fd, std::shared_ptr<const kit::Clock> clock, const Pattern* home,
              AreaLimits limits = {}, std::size_t queue_bytes = default_queue_bytes);
  ErrorOutput(const ErrorOutput&) = delete;
  ErrorOutput& operator=(const ErrorOutput&) = delete;
  // Stops the writer, waiting for a write in progress; what is still queued is lost.
  ~ErrorOutput() override;

  // One line: a line feed is added. Returns at once; the writer thread starts with the first.
  // A failed write only loses the line.
  void line(std::string_view text) override;

  // The app's log, told how many lines standard error left out (as they are told there) and, at
  // the app's end (tell_unwritten), how many could not be written; none when null.
  void set_log(std::shared_ptr<kit::Log> log);
  std::shared_ptr<kit::Log> log() const;

  // For the app's end, before its log closes: tells that log the lines that could not be written
  // (left out and not told yet, still queued, failed) and lets go of it. Does not wait.
  void tell_unwritten();

  // Waits until every line given so far has been written (or has failed), for at most `limit`,
  // and no longer than `idle` without a write completing: a reader that stopped costs `idle`
  // at most. True when nothing is left to write.
  bool flush(std::chrono::nanoseconds limit, std::chrono::nanoseconds idle);

 private:
  struct Queued {
    std::string text;  // the line as written, with its line feed
    // Lines left out before this one, which says so; 0 for a line given to line().
    std::uint64_t left_out = 0;
  };

  // Queues a cleaned line, or counts it when it does not fit. Under queue_mutex_.
  void enqueue(std::string text);
  void start_writer();  // under queue_mutex_
  void run(const std::stop_token& stop);
  // Writes all of it unless the write fails; false then.
  bool write_all(std::string_view text) const;

  const int fd_;
  std::shared_ptr<const kit::Clock> clock_;
  const Pattern* home_;
  const std::size_t queue_bytes_;
  // Serialises the callers, so lines keep their order; guards the budgets.
  std::mutex mutex_;
  AreaBudgets budgets_;

  // Shared with the writer thread.
  mutable std::mutex queue_mutex_;
  std::condition_variable_any queued_;   // a line or a count to tell, or stop
  std::condition_variable_any written_;  // a write completed or failed
  std::deque<Queued> queue_;
  std::size_t bytes_ = 0;        // of queue_
  std::uint64_t left_out_ = 0;   // lines that found the queue full, not queued as told yet
  std::uint64_t failed_ = 0;     // lines whose write failed, not told to the log yet
  bool busy_ = false;            // a write is in progress
  std::uint64_t writing_ = 0;    // lines of it not told to the log yet (0 for a notice)
  std::uint64_t completed_ = 0;  // writes done or failed, for flush's idle bound
  bool started_ = false;         // the writer was asked for (it may have failed to start)
  std::shared_ptr<kit::Log> log_;
  // Last: stopped and joined first, while all it uses is still there.
  std::jthread writer_;
};

// The process's standard error as above, with the system clock and the process's HOME: every
// line the app writes there goes through it. Made on first use and never destroyed: a detached
// thread may still write while the process exits; its writer thread serves it to the process's
// end. When the process exits (exit(), a return from main), the lines still queued get a short
// while to be written: as long as the reader keeps reading, up to a second in all.
ErrorOutput& standard_error();

}  // namespace velmora::log
