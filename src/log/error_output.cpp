#include "log/error_output.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "kit/cut.hpp"
#include "log/log.hpp"

namespace velmora::log {

ErrorOutput::ErrorOutput(int fd, std::shared_ptr<const kit::Clock> clock, const Pattern* home,
                         AreaLimits limits)
    : fd_(fd), clock_(std::move(clock)), home_(home), budgets_(limits) {}

void ErrorOutput::line(std::string_view text) {
  try {
    const std::uint64_t now = clock_->now();
    const std::lock_guard lock(mutex_);
    // As the log file does: cut, then judged, then cleaned.
    const kit::Cut cut = kit::cut(text, line_limit);
    const std::string after = kit::left_out_words(cut.left_out);
    const auto verdict = budgets_.admit(cut.kept, now, after.size());
    if (!verdict.first.empty()) write(verdict.first);
    if (verdict.write) write(cut.kept, after);
  } catch (...) {
    // Out of memory or the like: the line is lost, the caller goes on.
  }
}

void ErrorOutput::write(std::string_view text, std::string_view after) {
  std::string line = redact_with(printable(text), home_);
  line.append(after);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd_, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

kit::Log& standard_error() {
  static ErrorOutput* const output =
      new ErrorOutput(STDERR_FILENO, std::make_shared<kit::SystemClock>(), home_pattern());
  return *output;
}

}  // namespace velmora::log
