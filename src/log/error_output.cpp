#include "log/error_output.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "kit/cut.hpp"
#include "log/log.hpp"

namespace velmora::log {

namespace {

std::string lines_words(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " line" : " lines");
}

// What standard error and the log say once a reader that stopped reads again.
std::string left_out_notice(std::uint64_t count) {
  return "standard error: " + lines_words(count) + (count == 1 ? " was" : " were") +
         " left out while it was not read";
}

}  // namespace

ErrorOutput::ErrorOutput(int fd, std::shared_ptr<const kit::Clock> clock, const Pattern* home,
                         AreaLimits limits, std::size_t queue_bytes)
    : fd_(fd), clock_(std::move(clock)), home_(home), queue_bytes_(queue_bytes), budgets_(limits) {}

ErrorOutput::~ErrorOutput() {
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
}

void ErrorOutput::line(std::string_view text) {
  try {
    const std::uint64_t now = clock_->now();
    const std::lock_guard lock(mutex_);
    // As the log file does: cut, then judged, then cleaned.
    const kit::Cut cut = kit::cut(text, line_limit);
    const std::string after = kit::left_out_words(cut.left_out);
    const auto verdict = budgets_.admit(cut.kept, now, after.size());
    std::string first;
    std::string line;
    if (!verdict.first.empty()) first = redact_with(printable(verdict.first), home_) + '\n';
    if (verdict.write) line = redact_with(printable(cut.kept), home_) + after + '\n';
    const std::lock_guard queue_lock(queue_mutex_);
    if (!first.empty()) enqueue(std::move(first));
    if (!line.empty()) enqueue(std::move(line));
  } catch (...) {
    // Out of memory or the like: the line is lost, the caller goes on.
  }
}

void ErrorOutput::enqueue(std::string text) {
  if (bytes_ + text.size() > queue_bytes_) {
    ++left_out_;
    return;
  }
  if (left_out_ > 0) {
    // The notice takes the place of the lines it tells of, a little over the bound at most.
    std::string notice = left_out_notice(left_out_) + '\n';
    bytes_ += notice.size();
    queue_.push_back({std::move(notice), std::exchange(left_out_, 0)});
  }
  bytes_ += text.size();
  queue_.push_back({std::move(text), 0});
  start_writer();
  queued_.notify_one();
}

void ErrorOutput::start_writer() {
  if (std::exchange(started_, true)) return;
  try {
    writer_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
  } catch (...) {
    // No thread to be had: the queue fills and later lines are counted, as with a stopped
    // reader.
  }
}

void ErrorOutput::run(const std::stop_token& stop) {
  std::unique_lock lock(queue_mutex_);
  while (true) {
    queued_.wait(lock, stop, [this] { return !queue_.empty() || left_out_ > 0; });
    if (stop.stop_requested()) return;
    // Lines were left out after everything queued: the reader has taken all of that, so it
    // reads again, and is told.
    if (queue_.empty()) {
      queue_.push_back({left_out_notice(left_out_) + '\n', std::exchange(left_out_, 0)});
      bytes_ += queue_.back().text.size();
    }
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= next.text.size();
    busy_ = true;
    writing_ = next.left_out == 0 ? 1 : 0;
    std::shared_ptr<kit::Log> log = next.left_out > 0 ? log_ : nullptr;
    lock.unlock();
    if (log) {
      std::string told = next.text;
      told.pop_back();
      log->line(told);
    }
    const bool done = write_all(next.text);
    lock.lock();
    busy_ = false;
    writing_ = 0;
    if (!done) failed_ += next.left_out == 0 ? 1 : 0;
    ++completed_;
    written_.notify_all();
  }
}

bool ErrorOutput::write_all(std::string_view text) const {
  while (!text.empty()) {
    const ssize_t written = ::write(fd_, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // The open file was made non-blocking by whoever shares it: wait here, as a blocking write
      // would, rather than lose the line.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready{fd_, POLLOUT, 0};
        if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void ErrorOutput::set_log(std::shared_ptr<kit::Log> log) {
  const std::lock_guard lock(queue_mutex_);
  log_ = std::move(log);
}

std::shared_ptr<kit::Log> ErrorOutput::log() const {
  const std::lock_guard lock(queue_mutex_);
  return log_;
}

void ErrorOutput::tell_unwritten() {
  std::shared_ptr<kit::Log> log;
  std::uint64_t count = 0;
  {
    const std::lock_guard lock(queue_mutex_);
    log = std::exchange(log_, nullptr);
    count = left_out_ + failed_ + writing_;
    for (const auto& queued : queue_) count += queued.left_out == 0 ? 1 : queued.left_out;
    failed_ = 0;
  }
  if (log && count > 0) {
    log->line("standard error: " + lines_words(count) + " could not be written");
  }
}

bool ErrorOutput::flush(std::chrono::nanoseconds limit, std::chrono::nanoseconds idle) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + limit;
  std::unique_lock lock(queue_mutex_);
  const auto drained = [this] { return queue_.empty() && left_out_ == 0 && !busy_; };
  std::uint64_t seen = completed_;
  auto progress = Clock::now();
  while (!drained()) {
    if (!writer_.joinable()) return false;  // no writer: nothing will be written
    const auto now = Clock::now();
    if (completed_ != seen) {
      seen = completed_;
      progress = now;
    }
    const auto give_up = std::min(until, progress + idle);
    if (now >= give_up) return false;
    written_.wait_until(lock, give_up);
  }
  return true;
}

ErrorOutput& standard_error() {
  static ErrorOutput* const output = [] {
    auto* made =
        new ErrorOutput(STDERR_FILENO, std::make_shared<kit::SystemClock>(), home_pattern());
    // The last lines (why the program ends) get out unless nobody reads them.
    std::atexit(
        [] { standard_error().flush(std::chrono::seconds(1), std::chrono::milliseconds(100)); });
    return made;
  }();
  return *output;
}

}  // namespace velmora::log
