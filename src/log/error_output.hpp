#pragma once
// Standard error as the log writes a line: each line cut to the log's bound (log::line_limit),
// cleaned of terminal codes and control characters, redacted, and charged to its area's budget
// (log/budget.hpp), so that what reaches a terminal, or a session's journal, is no less safe and
// no larger than what reaches the log file. The lines keep their own words: no stamp.

#include <memory>
#include <mutex>
#include <string_view>

#include "kit/log_clock.hpp"
#include "log/budget.hpp"
#include "log/log_text.hpp"

namespace velmora::log {

class ErrorOutput final : public kit::Log {
 public:
  // Writes to fd, which stays open as long as this; redacts with home (none when null), which
  // outlives this.
  ErrorOutput(int fd, std::shared_ptr<const kit::Clock> clock, const Pattern* home,
              AreaLimits limits = {});

  // One line: a line feed is added. A failed write only loses the line.
  void line(std::string_view text) override;

 private:
  void write(std::string_view text, std::string_view after = {});

  const int fd_;
  std::shared_ptr<const kit::Clock> clock_;
  const Pattern* home_;
  // Serialises every writer, so lines never mix; guards the budgets.
  std::mutex mutex_;
  AreaBudgets budgets_;
};

// The process's standard error as above, with the system clock and the process's HOME: every
// line the app writes there goes through it. Made on first use and never destroyed: a detached
// thread may still write while the process exits.
kit::Log& standard_error();

}  // namespace velmora::log
