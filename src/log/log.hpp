#pragma once
// The daily log file: every log line of the application, stamped in UTC, cleaned and redacted,
// appended to one file per UTC day; the directory keeps today's file and the 14 days before.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "log/log_text.hpp"
#include "kit/log_clock.hpp"

namespace velmora {

namespace log {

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

}  // namespace log

// The one Log of the application. Every line goes to the file of its own UTC day; the first
// line of each new day (and the constructor) prunes files older than 14 days.
class FileLog final : public Log {
 public:
  // Redacts the process's HOME (log::home_pattern()).
  FileLog(std::filesystem::path dir, std::shared_ptr<const Clock> clock);
  // Redacts with the given home pattern instead (none when null).
  FileLog(std::filesystem::path dir, std::shared_ptr<const Clock> clock,
          std::shared_ptr<const log::Pattern> home);

  // Appends one stamped, sanitised line; failures only lose the line.
  void line(std::string_view text) override;

  // Deletes the log files dated before `day` - 14 (day 0 at the earliest) in `dir`; anything
  // else, and any failure, is left alone.
  static void prune(const std::filesystem::path& dir, std::uint64_t day);

 private:
  const log::Pattern* home() const;

  std::filesystem::path dir_;
  std::shared_ptr<const Clock> clock_;
  // Absent: the process's HOME.
  std::optional<std::shared_ptr<const log::Pattern>> home_;
  // Serialises every writer: the day check, pruning, sanitising and the append.
  std::mutex mutex_;
  std::uint64_t day_;  // the day last pruned; guarded by mutex_
};

}  // namespace velmora
