#include "log/log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "kit/cut.hpp"
#include "kit/fd.hpp"
#include "kit/files.hpp"

namespace velmora::log {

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
// serialised by the log's lock, so `size`, the file's size before the write, is where this line
// began.
void write_whole(int fd, off_t size, std::string_view text) {
  bool partial = false;
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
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
    (void)::ftruncate(fd, size);
  }
}

constexpr std::string_view notice_head = "log: this day's log reached ";
constexpr std::string_view notice_tail = "; its later lines are dropped";

// Whether `text` is the notice of some cap: a cap other than this process's, from a version
// with another default, ends the day's file as well.
bool is_notice(std::string_view text) {
  if (!text.starts_with(notice_head) || !text.ends_with(notice_tail)) {
    return false;
  }
  text.remove_prefix(notice_head.size());
  text.remove_suffix(notice_tail.size());
  if (text.ends_with(" MiB")) {
    text.remove_suffix(4);
  } else if (text.ends_with(" bytes")) {
    text.remove_suffix(6);
  } else {
    return false;
  }
  return !text.empty() && text.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Whether the file, `size` bytes long, ends with a notice line. Only its last bytes are read:
// a notice line is far shorter than that.
bool ends_with_notice(const std::filesystem::path& file, off_t size) {
  if (size <= 0) {
    return false;
  }
  const kit::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    return false;
  }
  char tail[256];
  const auto want = static_cast<std::size_t>(std::min<off_t>(size, sizeof tail));
  ssize_t got = -1;
  do {
    got = ::pread(fd.get(), tail, want, size - static_cast<off_t>(want));
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(want)) {
    return false;
  }
  std::string_view text(tail, want);
  if (!text.ends_with('\n')) {
    return false;
  }
  text.remove_suffix(1);
  // The last line must lie wholly in the tail: after a line feed, or from the file's start.
  const auto feed = text.rfind('\n');
  if (feed != std::string_view::npos) {
    text.remove_prefix(feed + 1);
  } else if (static_cast<off_t>(want) < size) {
    return false;
  }
  // A stamp has no space; the text follows the first one.
  const auto space = text.find(' ');
  return space != std::string_view::npos && is_notice(text.substr(space + 1));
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

std::string full_notice(std::uint64_t cap) {
  std::string out(notice_head);
  out.append(log::size_words(cap));
  out.append(notice_tail);
  return out;
}

FileLog::FileLog(std::filesystem::path dir, std::shared_ptr<const kit::Clock> clock,
                 std::uint64_t cap)
    : dir_(std::move(dir)),
      clock_(std::move(clock)),
      cap_(cap),
      notice_(log::full_notice(cap)),
      day_(clock_->now() / log::seconds_per_day),
      budgets_(AreaLimits{}) {
  prune(dir_, day_);
}

FileLog::FileLog(std::filesystem::path dir, std::shared_ptr<const kit::Clock> clock,
                 std::shared_ptr<const log::Pattern> home, std::uint64_t cap, AreaLimits limits)
    : dir_(std::move(dir)),
      clock_(std::move(clock)),
      home_(std::move(home)),
      cap_(cap),
      notice_(log::full_notice(cap)),
      day_(clock_->now() / log::seconds_per_day),
      budgets_(limits) {
  prune(dir_, day_);
}

const log::Pattern* FileLog::home() const { return home_ ? home_->get() : log::home_pattern(); }

FileLog::~FileLog() {
  try {
    const std::uint64_t now = clock_->now();
    const std::lock_guard lock(mutex_);
    const std::uint64_t day = day_of(now);
    for (const auto& text : budgets_.take_left_out()) write(now, day, text);
  } catch (...) {
    // The counts are lost; the end goes on.
  }
}

std::uint64_t FileLog::day_of(std::uint64_t now) {
  const std::uint64_t day = now / log::seconds_per_day;
  if (day != day_) {
    day_ = day;
    prune(dir_, day);
    budgets_.new_day();
  }
  return day;
}

void FileLog::line(std::string_view text) {
  try {
    // Read before the lock: a line may land after one with a later stamp.
    const std::uint64_t now = clock_->now();
    const std::lock_guard lock(mutex_);
    const std::uint64_t day = day_of(now);
    if (full_ && seen_day_ == day) {
      return;
    }
    // Cut first, then judged on the text as given, before the cost of cleaning it: a flood
    // costs little more than counting, and a long line no more than its bound.
    const kit::Cut cut = kit::cut(text, log::line_limit);
    const std::string after = kit::left_out_words(cut.left_out);
    const auto verdict = budgets_.admit(cut.kept, now, after.size());
    if (!verdict.first.empty()) {
      write(now, day, verdict.first);
    }
    if (verdict.write) {
      write(now, day, cut.kept, after);
    }
  } catch (...) {
    // Out of memory or the like: the line is lost, the caller goes on.
  }
}

void FileLog::write(std::uint64_t now, std::uint64_t day, std::string_view text,
                    std::string_view after) {
  if (full_ && seen_day_ == day) {
    return;
  }
  std::string line = log::stamp(now);
  line.push_back(' ');
  line.append(log::redact_with(log::printable(text), home()));
  // The app's own words, written as they are.
  line.append(after);
  line.push_back('\n');
  // Made again before every line, so a removed directory costs nothing after the next line.
  if (kit::make_dirs(dir_, 0700) == 0) {
    append(now, day, line);
  }
}

void FileLog::append(std::uint64_t now, std::uint64_t day, const std::string& line) {
  const std::filesystem::path file = dir_ / log::file_name(day);
  const kit::Fd fd(
      ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) {
    return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return;
  }
  if (seen_day_ != day) {
    // This process's first line of the day: an earlier run may have filled the file already.
    seen_day_ = day;
    full_ = log::ends_with_notice(file, st.st_size);
    if (full_) {
      return;
    }
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size <= cap_ && line.size() <= cap_ - size) {
    log::write_whole(fd.get(), st.st_size, line);
    return;
  }
  // Full from now on, even when the notice cannot be written: the file must not grow further.
  // The notice is this app's own text, so it skips the sanitising (an odd HOME could bend it).
  full_ = true;
  std::string notice = log::stamp(now);
  notice.push_back(' ');
  notice.append(notice_);
  notice.push_back('\n');
  log::write_whole(fd.get(), st.st_size, notice);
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

void ClosableLog::line(std::string_view text) {
  const std::lock_guard lock(mutex_);
  if (log_) log_->line(text);
}

void ClosableLog::close() {
  std::unique_ptr<kit::Log> ending;
  {
    const std::lock_guard lock(mutex_);
    ending = std::move(log_);
  }
  // Ends outside the lock; a line meanwhile is already dropped.
  ending.reset();
}

}  // namespace velmora::log
