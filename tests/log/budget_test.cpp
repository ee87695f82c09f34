// The log's budget per area: a flood of one kind of line is cut, counted and told, the other
// kinds go on, a new day starts afresh, the day's file stays within its cap; and the floods of a
// status stream replayed against the real log with a clock the test sets.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "log_files.hpp"
#include "test_files.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using log::FileLog;
using testing::FakeClock;

// 2026-12-15T23:50:00Z; the next UTC day begins 600 s later.
const std::uint64_t start = testing::utc(2026, 12, 15, 23, 50);

// Every line of the log folder's files, in the order of their days.
std::vector<std::string> logged(const fs::path& dir) {
  std::vector<fs::path> files;
  if (fs::exists(dir)) {
    for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const auto& file : files) {
    for (auto& line : testing::lines_of(file)) lines.push_back(std::move(line));
  }
  return lines;
}

std::uint64_t folder_size(const fs::path& dir) {
  std::uint64_t size = 0;
  for (const auto& entry : fs::directory_iterator(dir)) size += entry.file_size();
  return size;
}

// A text whose line in the file, stamp and line feed included, is 100 bytes.
std::string hundred(const std::string& area) {
  std::string text = area.empty() ? "" : area + ": ";
  text.resize(78, 'x');
  return text;
}

// `times` lines of `text` at `at` seconds after the start: what is logged, or what the file
// must hold.
struct Lines {
  std::uint64_t at;
  std::string text;
  int times = 1;
};

std::vector<Lines> joined(std::vector<std::vector<Lines>> parts) {
  std::vector<Lines> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// One line for each of `count` areas named `prefix` and a number, each at `at`.
std::vector<Lines> one_each(const std::string& prefix, int count, std::uint64_t at) {
  std::vector<Lines> lines;
  for (int i = 0; i < count; ++i) lines.push_back({at, hundred(prefix + std::to_string(i))});
  return lines;
}

TEST(LogBudget, CutsCountsAndTellsEachAreasFlood) {
  // Ten lines of 100 bytes at once, then one a second; 3000 bytes an area a day.
  const log::AreaLimits limits{.burst = 1000, .per_second = 100, .per_day = 3000};
  const std::string menu = hundred("menu");
  const std::string state = hundred("state");
  const std::string exit_line = "velmora hardware watch --json: exit 3";
  const std::string plain = hundred("");  // no ": " at all
  const std::string no_word = ": " + hundred("").substr(2);
  const std::string area_64 = hundred(std::string(64, 'a'));
  const std::string area_65 = hundred(std::string(65, 'a'));
  const std::string day_used =
      "menu: these lines reached 3000 bytes today; later ones are left out until the next day";
  struct Row {
    const char* name;
    std::vector<Lines> logged;
    std::vector<Lines> kept;
    std::uint64_t cap = FileLog::default_cap;
  };
  const Row rows[] = {
      {.name = "a flood of one area stops at its budget; the others are untouched",
       .logged = {{0, menu, 25}, {0, state, 3}, {0, exit_line}, {0, menu, 5}},
       .kept = {{0, menu, 10}, {0, state, 3}, {0, exit_line}}},
      {.name = "the area's next line after a refill first says how many were left out",
       .logged = {{0, menu, 25}, {1, menu, 3}, {3, menu}},
       .kept = {{0, menu, 10},
                {1, "menu: 15 lines were left out"},
                {1, menu},
                {3, "menu: 2 lines were left out"},
                {3, menu}}},
      {.name = "one line left out",
       .logged = {{0, menu, 11}, {5, menu}},
       .kept = {{0, menu, 10}, {5, "menu: 1 line was left out"}, {5, menu}}},
      {.name = "a clock stepping back refills nothing",
       .logged = {{10, menu, 11}, {5, menu}, {6, menu}},
       .kept = {{10, menu, 10}, {6, "menu: 2 lines were left out"}, {6, menu}}},
      {.name = "lines without an area word share one budget, told as other lines",
       .logged = {{0, plain, 6}, {0, no_word, 3}, {0, area_65, 3}, {2, plain}},
       .kept = {{0, plain, 6},
                {0, no_word, 3},
                {0, area_65},
                {2, "log: 2 other lines were left out"},
                {2, plain}}},
      {.name = "an area word of 64 bytes is an area",
       .logged = {{0, area_64, 12}, {0, plain}, {1, area_64}},
       .kept = {{0, area_64, 10},
                {0, plain},
                {1, std::string(64, 'a') + ": 2 lines were left out"},
                {1, area_64}}},
      {.name = "an area that used its share of the day is left out until the next day",
       .logged = {{0, menu, 10},
                  {10, menu, 20},
                  {20, menu, 20},
                  {30, menu, 5},
                  {40, state},
                  {300, menu},
                  {600, menu}},
       .kept = {{0, menu, 10},
                {10, menu, 10},
                {20, "menu: 10 lines were left out"},
                {20, menu, 10},
                {30, day_used},
                {40, state},
                {600, "menu: 16 lines were left out"},
                {600, menu}}},
      {.name = "a new day gives every area its whole budget again",
       .logged = {{599, menu, 12}, {600, menu, 13}},
       .kept = {{599, menu, 10}, {600, "menu: 2 lines were left out"}, {600, menu, 10}}},
      {.name = "areas beyond the 128th of a day share the budget of the lines without one",
       .logged = joined({one_each("a", 127, 0),
                         one_each("b", 15, 0),
                         {{1, hundred("b0")}},
                         {{1, hundred("a0")}}}),
       .kept = joined({one_each("a", 127, 0),
                       one_each("b", 10, 0),
                       {{1, "log: 5 other lines were left out"}, {1, hundred("b0")}},
                       {{1, hundred("a0")}}})},
      {.name = "the day's file stops at its cap, budgets or not",
       .logged = {{0, hundred("a"), 12},
                  {0, hundred("b"), 12},
                  {0, hundred("c")},
                  {5, hundred("a")},
                  {5, hundred("d")}},
       .kept = {{0, hundred("a"), 10},
                {0, hundred("b"), 10},
                {0, "log: this day's log reached 2000 bytes; its later lines are dropped"}},
       .cap = 2000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir temp;
    const fs::path dir = temp.path() / "logs";
    const auto clock = std::make_shared<FakeClock>(start);
    FileLog log(dir, clock, nullptr, row.cap, limits);
    for (const auto& lines : row.logged) {
      clock->set(start + lines.at);
      for (int i = 0; i < lines.times; ++i) log.line(lines.text);
    }
    std::vector<std::string> expected;
    for (const auto& lines : row.kept) {
      for (int i = 0; i < lines.times; ++i) {
        expected.push_back(log::stamp(start + lines.at) + " " + lines.text);
      }
    }
    EXPECT_EQ(logged(dir), expected);
    const std::uint64_t notice = 22 + log::full_notice(row.cap).size();
    EXPECT_LE(fs::file_size(dir / "app-20261215.log"), row.cap + notice);
  }
}

// A menu line of a flood's status, 300 bytes, as the core logs it for each changed menu.
std::string menu_line(int n) {
  static const std::string tail =
      " | Signed in | Sound \xe2\x9c\x93 | Notifications: All | Export logs | About | Quit";
  std::string text = "menu: Flood " + std::to_string(n) + " ";
  text.resize(225, '~');
  return text + tail;
}

// What the day's log holds of the menu lines: those written and those told as left out.
struct MenuTally {
  std::uint64_t written = 0;
  std::uint64_t told = 0;
  int day_used = 0;
};

MenuTally tally(const std::vector<std::string>& texts) {
  MenuTally out;
  for (const auto& text : texts) {
    if (!text.starts_with("menu: ")) continue;
    std::uint64_t count = 0;
    const char* end = text.data() + text.size();
    const auto [after, error] = std::from_chars(text.data() + 6, end, count);
    const std::string_view rest(after, static_cast<std::size_t>(end - after));
    if (error == std::errc{} &&
        (rest == " lines were left out" || (count == 1 && rest == " line was left out"))) {
      out.told += count;
    } else if (text.starts_with("menu: these lines reached ")) {
      ++out.day_used;
    } else {
      ++out.written;
    }
  }
  return out;
}

TEST(LogBudget, StatusFloodsLeaveTheOtherLinesWhole) {
  const std::string exit_line = "velmora hardware watch --json: exit 3";
  struct Row {
    const char* name;
    int per_second;  // menu lines
    int seconds;
    int day_used;  // lines saying the menu's share of the day is used
  };
  // Full speed: the 32 MiB of a day in 7 s. Paced: 500 statuses a second. Long: one flooding
  // area through its day's share.
  const Row rows[] = {
      {.name = "full speed for 20 s", .per_second = 16000, .seconds = 20, .day_used = 0},
      {.name = "500 a second for 20 s", .per_second = 500, .seconds = 20, .day_used = 0},
      {.name = "100 a second for 5 minutes", .per_second = 100, .seconds = 300, .day_used = 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir temp;
    const fs::path dir = temp.path() / "logs";
    const auto clock = std::make_shared<FakeClock>(start - 3600);
    FileLog log(dir, clock, nullptr);
    std::vector<std::string> others;
    const auto other = [&](std::string text) {
      log.line(text);
      others.push_back(std::move(text));
    };
    int menus = 0;
    for (int second = 0; second < row.seconds; ++second) {
      clock->set(start - 3600 + static_cast<std::uint64_t>(second));
      for (int i = 0; i < row.per_second; ++i) {
        log.line(menu_line(++menus));
        // Now and then, lines of other areas: the keep-alive, the watch's own error output, the
        // tray.
        if (i % 250 == 0) {
          other("keep-alive: tick " + std::to_string(second) + "." + std::to_string(i));
          other("velmora hardware watch --json: note " + std::to_string(menus));
          other("menu or window: drawn " + std::to_string(menus));
        }
      }
    }
    other(exit_line);
    clock->set(start - 3600 + static_cast<std::uint64_t>(row.seconds) + 60);
    other("state: saved");
    // The menu's next line tells the rest of the flood (the next day's, when the day's share is
    // used).
    clock->set(start + 600);
    log.line(menu_line(++menus));

    const auto lines = logged(dir);
    std::vector<std::string> texts;
    for (const auto& line : lines) texts.push_back(line.substr(21));
    std::vector<std::string> kept;
    std::copy_if(texts.begin(), texts.end(), std::back_inserter(kept),
                 [](const auto& text) { return !text.starts_with("menu: "); });
    EXPECT_EQ(kept, others) << "every line of another area is kept, in order";
    const auto menu = tally(texts);
    EXPECT_EQ(menu.written + menu.told, static_cast<std::uint64_t>(menus));
    EXPECT_EQ(menu.day_used, row.day_used);
    EXPECT_LE(folder_size(dir), FileLog::default_cap + (1 << 20));
    // A flood's area writes at most its burst and 16 KiB a second, 4 MiB a day, and may
    // overdraw by a line; one more comes the next day.
    const std::uint64_t cost = menu_line(1).size() + 22;
    const std::uint64_t budget = std::min<std::uint64_t>(
        (1 << 20) + static_cast<std::uint64_t>(row.seconds) * (16 << 10), 4 << 20);
    EXPECT_LE(menu.written * cost, budget + 2 * cost);
  }
}

// What the log's files hold, area by area: the lines written and the lines told as left out
// (those of the lines without an area of their own under ""), apart from the lines saying that an
// area used its share of the day.
struct AreaTally {
  std::map<std::string, std::uint64_t> written;
  std::map<std::string, std::uint64_t> told;
};

AreaTally tally_areas(const fs::path& dir) {
  AreaTally out;
  for (const auto& line : logged(dir)) {
    const std::string text = line.substr(21);
    const std::string area(log::area_of(text));
    const std::string_view rest = std::string_view(text).substr(area.size() + 2);
    std::uint64_t count = 0;
    const auto [after, error] = std::from_chars(rest.data(), rest.data() + rest.size(), count);
    const std::string_view words(after,
                                 static_cast<std::size_t>(rest.data() + rest.size() - after));
    if (error == std::errc{} && words == " lines were left out") {
      out.told[area] += count;
    } else if (error == std::errc{} && area == "log" && words == " other lines were left out") {
      out.told[""] += count;
    } else if (error == std::errc{} && count == 1 && words == " line was left out") {
      out.told[area] += 1;
    } else if (error == std::errc{} && area == "log" && count == 1 &&
               words == " other line was left out") {
      out.told[""] += 1;
    } else if (!rest.starts_with("these lines reached ") &&
               !rest.starts_with("other lines reached ")) {
      ++out.written[area];
    }
  }
  return out;
}

// A text of 200 bytes in the area.
std::string text_of(const std::string& area, std::uint64_t n) {
  std::string text = area + ": line " + std::to_string(n) + " ";
  text.resize(200, '~');
  return text;
}

TEST(LogBudget, TheLogsEndTellsWhatEachSourceLeftOut) {
  // Each source sends `per_second` lines a second for `seconds` seconds into its own area; the
  // log is closed `close_after` seconds after the last. Then for each area, the lines written and
  // those told as left out are the lines sent.
  struct Source {
    std::string area;
    std::uint64_t per_second;
    std::uint64_t seconds;
  };
  struct Row {
    const char* name;
    std::vector<Source> sources;
    std::uint64_t close_after = 0;
  };
  std::vector<Source> many;
  for (int i = 0; i < 10000; ++i) many.push_back({"source " + std::to_string(i), 1, 1});
  const Row rows[] = {
      {.name = "20,000 lines of one area in one second", .sources = {{"menu", 20000, 1}}},
      {.name = "a 200,000-line flood of a watch's errors and a 50,000-status flood",
       .sources = {{"velmora hardware watch --json", 20000, 10}, {"menu", 5000, 10}},
       .close_after = 1},
      {.name = "a flood that used its area's share of the day",
       .sources = {{"menu", 200, 200}, {"keep-alive", 1, 200}},
       .close_after = 1},
      {.name = "10,000 areas of one line each, most beyond the tracked ones", .sources = many},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir temp;
    const fs::path dir = temp.path() / "logs";
    const auto clock = std::make_shared<FakeClock>(start - 3600);
    std::map<std::string, std::uint64_t> sent;
    std::uint64_t seconds = 0;
    for (const auto& source : row.sources) seconds = std::max(seconds, source.seconds);
    {
      FileLog log(dir, clock, nullptr);
      for (std::uint64_t second = 0; second < seconds; ++second) {
        clock->set(start - 3600 + second);
        for (const auto& source : row.sources) {
          if (second >= source.seconds) continue;
          for (std::uint64_t i = 0; i < source.per_second; ++i) {
            log.line(text_of(source.area, sent[source.area]++));
          }
        }
      }
      clock->set(start - 3600 + seconds + row.close_after);
    }
    const auto found = tally_areas(dir);
    std::uint64_t all_sent = 0;
    std::uint64_t all_found = found.told.contains("") ? found.told.at("") : 0;
    for (const auto& [area, count] : sent) {
      const std::uint64_t written = found.written.contains(area) ? found.written.at(area) : 0;
      const std::uint64_t told = found.told.contains(area) ? found.told.at(area) : 0;
      // Lines beyond the tracked areas are told among the other lines.
      if (!found.told.contains("")) {
        EXPECT_EQ(written + told, count) << area;
      }
      all_sent += count;
      all_found += written + told;
    }
    EXPECT_EQ(all_found, all_sent);
    EXPECT_GT(found.told.size(), 0u) << "some lines were left out";
  }
}

TEST(LogBudget, AWindowProgramsEndIsWrittenUnderItsOwnAreaAfterHoursOfDrawingNotes) {
  // Thirty drawing notes a second for thirty minutes, then the window program's crash: under the
  // notes' area the crash line is left out (that area's share of the day is used); under its own
  // it is written.
  const std::string note = "menu or window: a menu text had 1 control character shown as a space";
  struct Row {
    const char* name;
    std::string crash;
    bool written;
  };
  const Row rows[] = {
      {"in the notes' area", "menu or window: the window program ended: signal 9 (Killed)", false},
      {"in its own area", "window: the window program ended: signal 9 (Killed)", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir temp;
    const fs::path dir = temp.path() / "logs";
    const auto clock = std::make_shared<FakeClock>(start - 7200);
    FileLog log(dir, clock, nullptr);
    for (std::uint64_t second = 0; second < 1800; ++second) {
      clock->set(start - 7200 + second);
      for (int i = 0; i < 30; ++i) log.line(note);
    }
    log.line(row.crash);
    const auto lines = logged(dir);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().substr(21) == row.crash, row.written);
  }
}

}  // namespace
}  // namespace velmora
