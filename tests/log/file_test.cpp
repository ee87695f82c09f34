// The daily log file: stamps, file per UTC day, pruning, modes, failures, many writers, the
// daily cap.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "log_files.hpp"

using namespace velmora::log;

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::lines_of;
using testing::utc;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

void touch(const fs::path& path) { std::ofstream(path) << "old\n"; }

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class FileLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    std::string pattern = (fs::temp_directory_path() / "velmora-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ / "state" / "ai.ostrevalde.velmora.device" / "logs";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    ::umask(old_umask_);
  }

  std::shared_ptr<FakeClock> clock_at(std::uint64_t now) {
    return std::make_shared<FakeClock>(now);
  }

  mode_t old_umask_ = 0;
  fs::path root_;
  fs::path dir_;
};

TEST(LogDates, CivilDatesOfDayNumbers) {
  struct Row {
    std::uint64_t days;
    log::CivilDate date;
  };
  const Row rows[] = {
      {.days = 0, .date = {1970, 1, 1}},        {.days = 31, .date = {1970, 2, 1}},
      {.days = 59, .date = {1970, 3, 1}},       {.days = 365, .date = {1971, 1, 1}},
      {.days = 789, .date = {1972, 2, 29}},     {.days = 10957, .date = {2000, 1, 1}},
      {.days = 11016, .date = {2000, 2, 29}},   {.days = 11017, .date = {2000, 3, 1}},
      {.days = 20802, .date = {2026, 12, 15}},  {.days = 47540, .date = {2100, 2, 28}},
      {.days = 47541, .date = {2100, 3, 1}},    {.days = 2932896, .date = {9999, 12, 31}},
      {.days = 2932897, .date = {10000, 1, 1}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(log::civil_from_days(row.days), row.date) << row.days;
  }
  // Every day of four centuries follows the one before it.
  log::CivilDate previous = log::civil_from_days(0);
  for (std::uint64_t day = 1; day < 146097; ++day) {
    const log::CivilDate date = log::civil_from_days(day);
    const bool next_day =
        date.year == previous.year && date.month == previous.month && date.day == previous.day + 1;
    const bool next_month =
        date.year == previous.year && date.month == previous.month + 1 && date.day == 1;
    const bool next_year = date.year == previous.year + 1 && date.month == 1 && date.day == 1 &&
                           previous.month == 12 && previous.day == 31;
    ASSERT_TRUE(next_day || next_month || next_year) << day;
    previous = date;
  }
}

TEST(LogDates, StampsAndFileNames) {
  EXPECT_EQ(log::stamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(log::stamp(utc(2026, 12, 15, 5, 20, 41)), "2026-12-15T05:20:41Z");
  EXPECT_EQ(log::stamp(utc(2026, 12, 15, 23, 59, 59)), "2026-12-15T23:59:59Z");
  EXPECT_EQ(log::stamp(utc(2027, 1, 1)), "2027-01-01T00:00:00Z");
  EXPECT_EQ(log::file_name(utc(2026, 12, 15) / 86400), "app-20261215.log");
  EXPECT_EQ(log::file_name(0), "app-19700101.log");
}

TEST(LogDates, IgnoreTheTimeZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "Pacific/Kiritimati", 1);
  ::tzset();
  EXPECT_EQ(log::stamp(utc(2026, 12, 15, 23, 30)), "2026-12-15T23:30:00Z");
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(FileLogTest, WritesStampedSanitisedLines) {
  const auto now = utc(2026, 12, 15, 5, 20, 41);
  FileLog log(dir_, clock_at(now), log::home_pattern_for("/home/tester"));
  log.line("install: velmora not found after it");
  log.line("");
  log.line("one\ttwo\r\nthree");
  log.line("\x1b[31mred\x1b[0m at /home/tester/.local/bin with password=hunter2hunter2");
  EXPECT_EQ(read_file(dir_ / "app-20261215.log"),
            "2026-12-15T05:20:41Z install: velmora not found after it\n"
            "2026-12-15T05:20:41Z \n"
            "2026-12-15T05:20:41Z onetwothree\n"
            "2026-12-15T05:20:41Z red at ~/.local/bin with password=<redacted>\n");
}

TEST_F(FileLogTest, CreatesPrivateDirectoriesAndFiles) {
  FileLog log(dir_, clock_at(utc(2026, 12, 15)));
  EXPECT_FALSE(fs::exists(dir_));  // nothing is made before the first line
  log.line("state: hello");
  EXPECT_EQ(mode_of(root_ / "state"), 0700u);
  EXPECT_EQ(mode_of(root_ / "state" / "ai.ostrevalde.velmora.device"), 0700u);
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(dir_ / "app-20261215.log"), 0600u);
}

TEST_F(FileLogTest, ExistingModesStay) {
  fs::create_directories(dir_);
  ::chmod(dir_.c_str(), 0755);
  touch(dir_ / "app-20261215.log");
  ::chmod((dir_ / "app-20261215.log").c_str(), 0644);
  FileLog log(dir_, clock_at(utc(2026, 12, 15)));
  log.line("state: hello");
  EXPECT_EQ(mode_of(dir_), 0755u);
  EXPECT_EQ(mode_of(dir_ / "app-20261215.log"), 0644u);
  EXPECT_EQ(read_file(dir_ / "app-20261215.log"), "old\n2026-12-15T00:00:00Z state: hello\n");
}

TEST_F(FileLogTest, ARemovedDirectoryComesBackWithTheNextLine) {
  FileLog log(dir_, clock_at(utc(2026, 12, 15, 12)));
  log.line("first");
  fs::remove_all(root_ / "state");
  log.line("second");
  EXPECT_EQ(read_file(dir_ / "app-20261215.log"), "2026-12-15T12:00:00Z second\n");
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(dir_ / "app-20261215.log"), 0600u);
}

TEST_F(FileLogTest, LinesThatCannotBeWrittenAreDroppedQuietly) {
  // A file where a parent directory should be fails even for root.
  touch(root_ / "blocked");
  FileLog blocked(root_ / "blocked" / "logs", clock_at(utc(2026, 12, 15)));
  blocked.line("lost");
  EXPECT_TRUE(fs::is_regular_file(root_ / "blocked"));

  // A directory where today's file should be.
  fs::create_directories(dir_ / "app-20261215.log");
  FileLog log(dir_, clock_at(utc(2026, 12, 15)));
  log.line("lost too");
  EXPECT_TRUE(fs::is_directory(dir_ / "app-20261215.log"));
}

TEST_F(FileLogTest, ALineThatDoesNotFitWhollyLeavesNothingOfItself) {
  const std::uint64_t now = utc(2026, 12, 15, 5, 20, 41);
  const std::string stamp = "2026-12-15T05:20:41Z ";
  const std::string first = stamp + "first line\n";
  const std::string third = stamp + "third line\n";
  const std::string second = "second line " + std::string(60, 'x');
  // The file may grow to 100 bytes: room for the first line and the third, and for part of the
  // second, which is where a full disk or a quota would stop it too.
  ASSERT_LT(first.size() + third.size(), 100u);
  ASSERT_GT(first.size() + stamp.size() + second.size(), 100u);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
    const rlimit limit{100, 100};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    FileLog log(dir_, clock_at(now), nullptr);
    log.line("first line");
    log.line(second);
    log.line("third line");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(dir_ / "app-20261215.log"), first + third);
}

TEST_F(FileLogTest, MidnightStartsANewFileAndPrunes) {
  auto clock = clock_at(utc(2026, 12, 15, 23, 59, 59));
  FileLog log(dir_, clock);
  fs::create_directories(dir_);
  touch(dir_ / "app-20261130.log");  // too old, but the start-up day was pruned already
  touch(dir_ / "app-20261201.log");  // 14 days back: kept today, gone tomorrow
  log.line("before");
  EXPECT_TRUE(fs::exists(dir_ / "app-20261130.log"));
  EXPECT_TRUE(fs::exists(dir_ / "app-20261201.log"));
  clock->set(utc(2026, 12, 16));
  log.line("after");
  EXPECT_EQ(read_file(dir_ / "app-20261215.log"), "2026-12-15T23:59:59Z before\n");
  EXPECT_EQ(read_file(dir_ / "app-20261216.log"), "2026-12-16T00:00:00Z after\n");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"app-20261215.log", "app-20261216.log"}));
}

TEST_F(FileLogTest, AClockMovingBackAndForthPrunesOnEachChange) {
  auto clock = clock_at(utc(2026, 12, 15, 10));
  FileLog log(dir_, clock);
  clock->set(utc(2026, 12, 14, 10));
  log.line("yesterday again");
  fs::create_directories(dir_);
  touch(dir_ / "app-20261130.log");  // survives a prune with the 14th
  log.line("still the 14th");
  EXPECT_TRUE(fs::exists(dir_ / "app-20261130.log"));
  clock->set(utc(2026, 12, 15, 10));
  log.line("today");
  EXPECT_FALSE(fs::exists(dir_ / "app-20261130.log"));
  EXPECT_EQ(read_file(dir_ / "app-20261214.log"),
            "2026-12-14T10:00:00Z yesterday again\n2026-12-14T10:00:00Z still the 14th\n");
}

TEST_F(FileLogTest, StartUpPrunesOnlyOldLogFiles) {
  fs::create_directories(dir_);
  const std::vector<std::string> kept = {
      "app-20261215.log", "app-20261201.log",   "app-20261216.log",  "app-20270101.log",
      "app-2026120.log",  "app-20261130.log.1", "App-20261130.log",  "app-2026113x.log",
      "app-20261130.txt", "notes.txt",          "app-20261130-x.log"};
  for (const auto& name : kept) {
    touch(dir_ / name);
  }
  for (const auto& name : {"app-20261130.log", "app-20251215.log", "app-19700101.log"}) {
    touch(dir_ / name);
  }
  fs::create_directories(dir_ / "app-20200101.log");  // a directory: deletion fails, ignored
  FileLog log(dir_, clock_at(utc(2026, 12, 15, 8)));
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert("app-20200101.log");
  EXPECT_EQ(names_in(dir_), expected);
}

TEST_F(FileLogTest, EarlyClocksKeepEverythingFromTheEpoch) {
  fs::create_directories(dir_);
  touch(dir_ / "app-19700101.log");
  touch(dir_ / "app-19691231.log");
  FileLog log(dir_, clock_at(utc(1970, 1, 10)));
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"app-19700101.log"}));
  FileLog::prune(dir_, 0);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"app-19700101.log"}));
}

TEST_F(FileLogTest, PruningAMissingDirectoryDoesNothing) {
  FileLog::prune(dir_, 20000);
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(FileLogTest, WritersOnManyThreadsNeverMixTheirLines) {
  // 2.4 MB in one second: more than a budget lets through, which is not what this is about.
  const AreaLimits unlimited{.burst = UINT64_MAX, .per_second = UINT64_MAX, .per_day = UINT64_MAX};
  FileLog log(dir_, clock_at(utc(2026, 12, 15, 9)), nullptr, FileLog::default_cap, unlimited);
  constexpr int threads = 4;
  constexpr int lines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&log, t] {
      const std::string body(3000, static_cast<char>('a' + t));
      for (int i = 0; i < lines; ++i) {
        log.line("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + body);
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  std::ifstream in(dir_ / "app-20261215.log");
  std::string text;
  std::vector<int> next(threads, 0);
  int count = 0;
  while (std::getline(in, text)) {
    ++count;
    std::istringstream fields(text);
    std::string stamp, word, line_word, body;
    int t = -1, i = -1;
    fields >> stamp >> word >> t >> line_word >> i >> body;
    ASSERT_EQ(stamp, "2026-12-15T09:00:00Z");
    ASSERT_TRUE(t >= 0 && t < threads) << text.substr(0, 60);
    EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
    EXPECT_EQ(body, std::string(3000, static_cast<char>('a' + t)));
  }
  EXPECT_EQ(count, threads * lines);
}

TEST(LogNotice, NamesTheCap) {
  struct Row {
    std::uint64_t cap;
    const char* figure;
  };
  const Row rows[] = {
      {.cap = FileLog::default_cap, .figure = "32 MiB"},
      {.cap = 1 << 20, .figure = "1 MiB"},
      {.cap = 3 << 20, .figure = "3 MiB"},
      {.cap = (1 << 20) + (1 << 19), .figure = "1.5 MiB"},
      {.cap = (1 << 20) - 1, .figure = "1048575 bytes"},
      {.cap = 4096, .figure = "4096 bytes"},
      {.cap = 0, .figure = "0 bytes"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(log::full_notice(row.cap), std::string("log: this day's log reached ") + row.figure +
                                             "; its later lines are dropped")
        << row.cap;
  }
}

TEST_F(FileLogTest, ADayStopsAtItsCapWithOneNotice) {
  const std::string stamp = "2026-12-15T05:20:41Z ";
  const std::string notice =
      stamp + "log: this day's log reached 200 bytes; its later lines are dropped";
  const std::string short_text(30, 's');  // 52 bytes as a line
  const std::string long_text(150, 'l');
  struct Row {
    const char* name;
    std::vector<std::string> texts;
    std::size_t kept;  // how many of the texts come before the notice
  };
  const Row rows[] = {
      {.name = "short lines until one does not fit",
       .texts = std::vector<std::string>(8, short_text),
       .kept = 3},
      {.name = "a long line ends the day although shorter ones would fit",
       .texts = {short_text, long_text, short_text, "x"},
       .kept = 1},
      {.name = "a line that fills the cap exactly is kept",
       .texts = {std::string(200 - stamp.size() - 1, 'f'), "x", "y"},
       .kept = 1},
      {.name = "a first line longer than the cap",
       .texts = {std::string(300, 'l'), "x"},
       .kept = 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_);
    FileLog log(dir_, clock_at(utc(2026, 12, 15, 5, 20, 41)), nullptr, 200);
    for (const auto& text : row.texts) {
      log.line(text);
    }
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < row.kept; ++i) {
      expected.push_back(stamp + row.texts[i]);
    }
    expected.push_back(notice);
    const fs::path file = dir_ / "app-20261215.log";
    EXPECT_EQ(lines_of(file), expected);
    EXPECT_LE(fs::file_size(file), 200 + notice.size() + 1);
  }
}

TEST_F(FileLogTest, TheNextDayStartsAFreshFileAndAFullDayStaysFull) {
  auto clock = clock_at(utc(2026, 12, 15, 23, 59));
  FileLog log(dir_, clock, nullptr, 100);
  for (int i = 0; i < 5; ++i) {
    log.line("status line " + std::to_string(i) + " of the 15th");
  }
  clock->set(utc(2026, 12, 16, 0, 1));
  log.line("first of the 16th");
  log.line("second of the 16th");
  clock->set(utc(2026, 12, 15, 23, 59, 59));  // the clock steps back into the full day
  log.line("late for the 15th");
  EXPECT_EQ(lines_of(dir_ / "app-20261215.log"),
            (std::vector<std::string>{
                "2026-12-15T23:59:00Z status line 0 of the 15th",
                "2026-12-15T23:59:00Z status line 1 of the 15th",
                "2026-12-15T23:59:00Z log: this day's log reached 100 bytes; its later lines "
                "are dropped"}));
  EXPECT_EQ(read_file(dir_ / "app-20261216.log"),
            "2026-12-16T00:01:00Z first of the 16th\n"
            "2026-12-16T00:01:00Z second of the 16th\n");
}

TEST_F(FileLogTest, ARestartOnTheSameDayKeepsAFullFileFull) {
  const std::string stamp = "2026-12-15T08:00:00Z ";
  const std::string notice_of_cap =
      stamp + "log: this day's log reached 300 bytes; its later lines are dropped\n";
  const std::string notice_of_1mib =
      stamp + "log: this day's log reached 1 MiB; its later lines are dropped\n";
  std::string many_lines;
  while (many_lines.size() < 10000) {
    many_lines += stamp + "menu: Velmora Device · dial attached\n";
  }
  const std::string line = stamp + "state: hello\n";
  struct Row {
    const char* name;
    std::string before;
    std::string added;  // by two lines "state: hello" with a cap of 300 bytes
  };
  const Row rows[] = {
      {.name = "ends with the notice", .before = stamp + "one\n" + notice_of_cap, .added = ""},
      {.name = "only the notice", .before = notice_of_cap, .added = ""},
      {.name = "a long file ending with the notice",
       .before = many_lines + notice_of_cap,
       .added = ""},
      {.name = "ends with the notice of another cap",
       .before = stamp + "one\n" + notice_of_1mib,
       .added = ""},
      {.name = "the notice quoted inside a line",
       .before = stamp + "menu: " + notice_of_cap.substr(stamp.size()),
       .added = line + line},
      {.name = "a last line too long to be the notice",
       .before =
           stamp + "menu: " + std::string(300, 'x') + " " + notice_of_cap.substr(stamp.size()),
       .added = notice_of_cap},
      {.name = "room left", .before = stamp + "one\n", .added = line + line},
      {.name = "full without the notice", .before = many_lines, .added = notice_of_cap},
  };
  const fs::path file = dir_ / "app-20261215.log";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(file, row.before);
    FileLog log(dir_, clock_at(utc(2026, 12, 15, 8)), nullptr, 300);
    log.line("state: hello");
    log.line("state: hello");
    EXPECT_EQ(read_file(file), row.before + row.added);
  }
}

TEST_F(FileLogTest, ARestartAfterTheNoticeAddsNothing) {
  const auto now = utc(2026, 12, 15, 9);
  {
    FileLog log(dir_, clock_at(now), nullptr, 120);
    for (int i = 0; i < 10; ++i) {
      log.line("watch: status " + std::to_string(i));
    }
  }
  const std::string before = read_file(dir_ / "app-20261215.log");
  ASSERT_TRUE(
      before.ends_with("log: this day's log reached 120 bytes; its later lines are "
                       "dropped\n"));
  FileLog again(dir_, clock_at(now + 60), nullptr, 120);
  again.line("x");
  again.line("watch: status after the restart");
  EXPECT_EQ(read_file(dir_ / "app-20261215.log"), before);
}

TEST_F(FileLogTest, ManyWritersFillTheCapWithWholeLinesAndOneNotice) {
  constexpr std::uint64_t cap = 64 * 1024;
  FileLog log(dir_, clock_at(utc(2026, 12, 15, 9)), nullptr, cap);
  constexpr int threads = 4;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&log, t] {
      const std::string body(90, static_cast<char>('a' + t));
      for (int i = 0; i < 400; ++i) {
        log.line("thread " + std::to_string(t) + " " + body);
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  const std::string notice =
      "2026-12-15T09:00:00Z log: this day's log reached 65536 bytes; its later lines are dropped";
  const auto lines = lines_of(dir_ / "app-20261215.log");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), notice);
  std::uint64_t size = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto& line = lines[i];
    // "<stamp> thread <t> <90 times the thread's letter>"
    ASSERT_EQ(line.size(), 20u + 1 + 7 + 1 + 1 + 90) << i;
    const char letter = static_cast<char>('a' + (line[28] - '0'));
    EXPECT_EQ(line.substr(30), std::string(90, letter)) << i;
    size += line.size() + 1;
  }
  EXPECT_LE(size, cap);
  EXPECT_GT(size + lines[0].size() + 1, cap) << "the lines stop only when the next does not fit";
}

}  // namespace
}  // namespace velmora
