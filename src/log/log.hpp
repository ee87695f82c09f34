#pragma once
// The daily log file: every log line of the application, stamped in UTC, cleaned and redacted,
// appended to one file per UTC day; the directory keeps today's file and the 14 days before.
// A day's file stops at a cap, so the log grows with time and not with an outside program's rate,
// each area of lines has a budget (log/budget.hpp), so that a flood of one kind of line leaves
// room for the others, and one line has a bound.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kit/log_clock.hpp"
#include "log/budget.hpp"
#include "log/log_text.hpp"

namespace velmora::log {

struct CivilDate {
  std::uint64_t year = 1970;
  unsigned month = 1;  // 1-12
  unsigned day = 1;    // 1-31
  bool operator==(const CivilDate&) const = default;
};

// The proleptic Gregorian date of a day number (days since 1970-01-01). Plain arithmetic:
// no time zone, no locale.
CivilDate civil_from_days(std::uint64_t days);

// "YYYY-MM-DDTHH:MM:SSZ" of Unix seconds, in UTC.
std::string stamp(std::uint64_t now);

// "app-YYYYMMDD.log" of a day number.
std::string file_name(std::uint64_t day);

// The most bytes of a line's text that are cleaned and written; a longer text is cut there
// (kit::cut) before anything else is done with it, and the line says how many bytes were left
// out. So one line costs little to clean, and never spends its area's budget for minutes.
inline constexpr std::size_t line_limit = 4096;

// The text of the line that ends a day's file at `cap` bytes: "log: this day's log reached
// 32 MiB; its later lines are dropped" (whole MiB as an integer, other MiB as the shortest
// decimal that reads back to the cap, a byte count below 1 MiB).
std::string full_notice(std::uint64_t cap);

// The one Log of the application. Every line goes to the file of its own UTC day; the first
// line of each new day (and the constructor) prunes files older than 14 days. A day's file takes
// lines while they fit under `cap` bytes; the first that does not is replaced by the notice
// (log::full_notice), and every later line of that day is dropped, also after a restart.
// Before that, each line is charged to its area's budget (log::AreaBudgets), which may leave it
// out or add a line saying how many of its area's lines were left out. The budgets live in this
// process only; a restart starts them afresh, and the log's end tells every count still untold.
class FileLog final : public kit::Log {
 public:
  static constexpr std::uint64_t default_cap = std::uint64_t{32} << 20;

  // Redacts the process's HOME (log::home_pattern()).
  FileLog(std::filesystem::path dir, std::shared_ptr<const kit::Clock> clock,
          std::uint64_t cap = default_cap);
  // Redacts with the given home pattern instead (none when null).
  FileLog(std::filesystem::path dir, std::shared_ptr<const kit::Clock> clock,
          std::shared_ptr<const log::Pattern> home, std::uint64_t cap = default_cap,
          AreaLimits limits = {});
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;
  // Writes the line of every area with lines left out that were not told yet.
  ~FileLog() override;

  // Appends one stamped, sanitised line; failures only lose the line.
  void line(std::string_view text) override;

  // Deletes the log files dated before `day` - 14 (day 0 at the earliest) in `dir`; anything
  // else, and any failure, is left alone.
  static void prune(const std::filesystem::path& dir, std::uint64_t day);

 private:
  const log::Pattern* home() const;
  // The day of `now`, the directory pruned and the budgets made afresh when it is another day
  // than the last. Under the lock.
  std::uint64_t day_of(std::uint64_t now);
  // Stamps and sanitises the text and appends it with the words after it (what was cut), unless
  // the day's file is full.
  void write(std::uint64_t now, std::uint64_t day, std::string_view text,
             std::string_view after = {});
  // Appends the stamped line to the day's file, or the notice when it does not fit.
  void append(std::uint64_t now, std::uint64_t day, const std::string& line);

  std::filesystem::path dir_;
  std::shared_ptr<const kit::Clock> clock_;
  // Absent: the process's HOME.
  std::optional<std::shared_ptr<const log::Pattern>> home_;
  const std::uint64_t cap_;
  const std::string notice_;
  // Serialises every writer: the day check, pruning, sanitising and the append.
  std::mutex mutex_;
  std::uint64_t day_;    // the day last pruned; guarded by mutex_
  AreaBudgets budgets_;  // guarded by mutex_
  // The day whose file this process has looked at (its tail read once), and whether that file
  // is full; guarded by mutex_.
  std::optional<std::uint64_t> seen_day_;
  bool full_ = false;
};

// The app's log as its parts hold it: every line goes to the log it owns until close(), which
// ends that log there and then (a FileLog tells what it left out as it ends); a line after it,
// from a detached thread still at work while the process exits, is dropped. So the FileLog ends
// at a known moment on every way the app ends, whoever still holds this.
class ClosableLog final : public kit::Log {
 public:
  explicit ClosableLog(std::unique_ptr<kit::Log> log) : log_(std::move(log)) {}
  void line(std::string_view text) override;
  // Ends the owned log; later calls do nothing.
  void close();

 private:
  std::mutex mutex_;
  std::unique_ptr<kit::Log> log_;  // guarded by mutex_; none once closed
};

}  // namespace velmora::log
