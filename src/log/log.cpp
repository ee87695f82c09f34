#include "log/log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "kit/fd.hpp"
#include "kit/files.hpp"

namespace velmora {

namespace log {

namespace {

constexpr std::uint64_t seconds_per_day = 86400;
constexpr std::uint64_t kept_days = 14;

// Appends `value` in decimal, zero-padded to `width` digits.
void append_number(std::string& out, std::uint64_t value, int width) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  for (auto length = end - digits; length < width; ++length) {
    out.push_back('0');
  }
  out.append(digits, end);
}

void append_date(std::string& out, const CivilDate& date, std::string_view separator) {
  append_number(out, date.year, 4);
  out.append(separator);
  append_number(out, date.month, 2);
  out.append(separator);
  append_number(out, date.day, 2);
}

std::uint64_t date_number(const CivilDate& date) {
  return date.year * 10000 + date.month * 100 + date.day;
}

// A log file's name: "app-", eight ASCII digits, ".log"; the digits as a number.
std::optional<std::uint64_t> log_file_date(std::string_view name) {
  if (name.size() != 16 || !name.starts_with("app-") || !name.ends_with(".log")) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : name.substr(4, 8)) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The whole line or nothing: a write that stops part-way (disk full, quota, file-size limit)
// is cut off again, so the next line does not start in the middle of this one. Writers are
// serialised by the log's lock, so the size before the write is where this line began.
void append_to_file(const std::filesystem::path& file, std::string_view text) {
  const kit::Fd fd(
      ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) {
    return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return;
  }
  bool partial = false;
  while (!text.empty()) {
    const ssize_t written = ::write(fd.get(), text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    partial = true;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (partial && !text.empty()) {
    (void)::ftruncate(fd.get(), st.st_size);
  }
}

}  // namespace

CivilDate civil_from_days(std::uint64_t days) {
  // Howard Hinnant's civil_from_days, for days on or after the epoch: eras of 400 years
  // (146097 days) counted from 0000-03-01, so that the leap day ends each year.
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

std::string stamp(std::uint64_t now) {
  std::string out;
  out.reserve(20);
  append_date(out, civil_from_days(now / seconds_per_day), "-");
  out.push_back('T');
  append_number(out, (now % seconds_per_day) / 3600, 2);
  out.push_back(':');
  append_number(out, (now % 3600) / 60, 2);
  out.push_back(':');
  append_number(out, now % 60, 2);
  out.push_back('Z');
  return out;
}

std::string file_name(std::uint64_t day) {
  std::string out = "app-";
  append_date(out, civil_from_days(day), "");
  out.append(".log");
  return out;
}

}  // namespace log

FileLog::FileLog(std::filesystem::path dir, std::shared_ptr<const Clock> clock)
    : dir_(std::move(dir)), clock_(std::move(clock)), day_(clock_->now() / log::seconds_per_day) {
  prune(dir_, day_);
}

FileLog::FileLog(std::filesystem::path dir, std::shared_ptr<const Clock> clock,
                 std::shared_ptr<const log::Pattern> home)
    : dir_(std::move(dir)),
      clock_(std::move(clock)),
      home_(std::move(home)),
      day_(clock_->now() / log::seconds_per_day) {
  prune(dir_, day_);
}

const log::Pattern* FileLog::home() const {
  return home_ ? home_->get() : log::home_pattern();
}

void FileLog::line(std::string_view text) {
  try {
    // Read before the lock: a line may land after one with a later stamp.
    const std::uint64_t now = clock_->now();
    const std::lock_guard lock(mutex_);
    const std::uint64_t day = now / log::seconds_per_day;
    if (day != day_) {
      day_ = day;
      prune(dir_, day);
    }
    std::string line = log::stamp(now);
    line.push_back(' ');
    line.append(log::redact_with(log::printable(text), home()));
    line.push_back('\n');
    // Made again before every line, so a removed directory costs nothing after the next line.
    if (kit::make_dirs(dir_, 0700) == 0) {
      log::append_to_file(dir_ / log::file_name(day), line);
    }
  } catch (...) {
    // Out of memory or the like: the line is lost, the caller goes on.
  }
}

void FileLog::prune(const std::filesystem::path& dir, std::uint64_t day) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) {
    return;
  }
  const std::uint64_t cutoff =
      log::date_number(log::civil_from_days(day < log::kept_days ? 0 : day - log::kept_days));
  const int fd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const auto date = log::log_file_date(entry->d_name);
    // Eight digits order as dates do; a file dated after today is never touched.
    if (date && *date < cutoff) {
      ::unlinkat(fd, entry->d_name, 0);
    }
  }
  ::closedir(listing);
}

}  // namespace velmora
