// One line's bound (the cut before the cleaning), standard error written as the log writes, and
// the app's closable log, whose close ends the file log there and then.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/cut.hpp"
#include "kit/fd.hpp"
#include "kit/text.hpp"
#include "log/error_output.hpp"
#include "log/log.hpp"
#include "log_files.hpp"
#include "test_files.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;

// The fake clock's fixed time: every line the file log writes at it begins with nine_stamp, so
// each expected line is built as nine_stamp followed by the text.
const std::uint64_t nine = testing::utc(2026, 12, 15, 9);
const std::string nine_stamp = "2026-12-15T09:00:00Z ";

// Reads the whole file in binary mode, so ESC, BEL and NUL bytes reach the caller intact and can
// be counted.
std::string contents_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::size_t count_of(const std::string& text, char byte) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), byte));
}

// The head, words and spaces, then the tail: the bound of a line falls `into` bytes into the
// tail.
std::string words_then(const std::string& head, std::size_t into, const std::string& tail) {
  // Pads the head with "word " and then spaces until the text is exactly line_limit - into bytes,
  // so the tail starts `into` bytes before the bound. For example, with into 10 and a tail of
  // "Bearer ABCDEFGHIJKLMNOP", the bound falls right after "Bearer ABC".
  std::string text = head;
  while (text.size() + 5 <= log::line_limit - into) text += "word ";
  text.resize(log::line_limit - into, ' ');
  return text + tail;
}

TEST(LogCut, KeepsWholeWordsUpToTheBound) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string kept;
  };
  // Each row gives a text, a byte limit, and the prefix that cut keeps: whole words only, and
  // never a partial key, quoted value, token or mail address.
  const Row rows[] = {
      {"a text that fits stays whole", "state: saved", 12, "state: saved"},
      {"a word that ends at the bound is whole", "abc def ghi", 7, "abc def"},
      {"the word the bound falls in goes", "abc defgh", 6, "abc "},
      {"a bearer token cut short goes whole", "Authorization: Bearer abcdefghijklmnop", 30,
       "Authorization: Bearer "},
      {"a quoted value goes back to its quote", R"({"password": "hunter2hunter2"})", 20,
       R"({"password": ")"},
      {"a key and its value go together", "x token=abcdefghij", 12, "x "},
      {"half a mail address goes", "mail ann.smith@example.com now", 15, "mail "},
      {"after a comma", "a,bcdefgh", 5, "a,"},
      {"a text without a word's end keeps nothing", "abcdefghij", 5, ""},
      {"two-byte characters are never split", "aa \xc3\xa9\xc3\xa9\xc3\xa9", 6, "aa "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const kit::Cut cut = kit::cut(row.text, row.limit);
    EXPECT_EQ(cut.kept, row.kept);
    // left_out is the number of bytes dropped from the end of the text, so kept plus left_out
    // always equals the text's length.
    EXPECT_EQ(cut.left_out, row.text.size() - row.kept.size());
    EXPECT_TRUE(kit::valid_utf8(cut.kept));
    // cut_text is the kept prefix followed by the words that state how many bytes were left out.
    EXPECT_EQ(kit::cut_text(row.text, row.limit),
              row.kept + kit::left_out_words(row.text.size() - row.kept.size()));
  }
  // Nothing left out means no notice at all, so a text that fits is returned unchanged.
  EXPECT_EQ(kit::left_out_words(0), "");
  EXPECT_EQ(kit::left_out_words(8912825), " \u2026 (8912825 bytes left out)");
}

TEST(LogBound, ALongLineIsCutBeforeItIsCleanedAndLeavesNoPartOfASecret) {
  const std::string huge(8 << 20, 'x');
  struct Row {
    const char* name;
    std::string text;
    std::string kept;    // as the line shows it
    std::string secret;  // nothing of which may show
  };
  const std::string head = "window: the window program says: ";
  // An empty `kept` skips the exact-prefix check, and only the secret's absence is tested. For
  // example, in the bearer row the bound falls 3 bytes into "ABCDEFGHIJKLMNOP", so "ABC" must not
  // show.
  const Row rows[] = {
      {"a line without a word's end after its area", "window: " + huge, "window: ", "xx"},
      {"a bearer token at the bound", words_then(head, 10, "Bearer ABCDEFGHIJKLMNOP and more"), "",
       "ABC"},
      {"a key's value at the bound", words_then(head, 16, "access_token=QRSTUVWXYZ123 and more"),
       "", "QRS"},
      {"a mail address at the bound", words_then(head, 12, "ann.smith@example.com and more"), "",
       "ann"},
      {"a quoted password at the bound",
       words_then(head, 16, R"("password": "hunter2hunter2" and more)"), "", "hun"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir temp;
    log::FileLog log(temp.path(), std::make_shared<FakeClock>(nine), nullptr);
    log.line(row.text);
    const auto lines = testing::lines_of(temp.path() / "app-20261215.log");
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    // The cut is computed independently at the log's own bound, and the written line must equal
    // its kept prefix plus the notice.
    const kit::Cut cut = kit::cut(row.text, log::line_limit);
    ASSERT_GT(cut.left_out, 0u);
    EXPECT_EQ(line, nine_stamp + std::string(cut.kept) + kit::left_out_words(cut.left_out));
    if (!row.kept.empty()) {
      EXPECT_EQ(cut.kept, row.kept);
    }
    // 40 bytes leaves room for the left-out notice, whose digits grow with the dropped count.
    EXPECT_LE(line.size(), nine_stamp.size() + log::line_limit + 40);
    // The secret must appear neither in the notice after the kept prefix nor in the prefix itself.
    EXPECT_EQ(line.substr(nine_stamp.size() + cut.kept.size()).find(row.secret), std::string::npos);
    EXPECT_EQ(std::string(cut.kept).find(row.secret), std::string::npos);
  }
}

TEST(LogBound, EightHugeNoticesCostLittleAndLeaveTheirAreaItsBudget) {
  // The window program's own area: a crash logged right after the notices is written.
  testing::TempDir temp;
  log::FileLog log(temp.path(), std::make_shared<FakeClock>(nine), nullptr);
  const std::string notice =
      "window: the window program says: token=abcdefghijkl " + std::string((8 << 20) - 100, 'n');
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) log.line(notice);
  const auto spent = std::chrono::steady_clock::now() - began;
  // A short line in the same area, written after eight huge ones, must still appear. Each cut line
  // costs the area at most about one bound's worth of bytes, not 8 MiB.
  log.line("window: the window program ended: signal 9 (Killed)");
  const auto lines = testing::lines_of(temp.path() / "app-20261215.log");
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines.back(), nine_stamp + "window: the window program ended: signal 9 (Killed)");
  EXPECT_LE(fs::file_size(temp.path() / "app-20261215.log"), 9u * (log::line_limit + 100));
  // The token sits inside the kept part of each notice, so its absence shows that the kept prefix
  // is still cleaned after the cut.
  EXPECT_EQ(contents_of(temp.path() / "app-20261215.log").find("abcdefghijkl"), std::string::npos);
  // Cleaning whole 8 MiB lines took seconds; the bound leaves room for a sanitizer build.
  EXPECT_LT(std::chrono::duration<double>(spent).count(), 1.0);
}

// What a window program's notice may hold that must reach neither the log nor standard error:
// terminal codes (ANSI, OSC title and hyperlink), BEL, NUL, and secrets.
struct Hostile {
  std::string text;
  // Rows with an empty secret check only that the control bytes are stripped.
  std::string secret;  // empty: no secret, only control bytes
};

std::vector<Hostile> hostile_texts() {
  return {
      {"velmora-device: \x1b[2J\x1b[31mred\x1b[0m", ""},
      {"velmora-device: \x1b]0;a new title\x07 and \x1b]8;;https://example.com\x07link\x1b]8;;\x07",
       ""},
      {std::string("velmora-device: bell\x07 nul") + '\0' + " end", ""},
      {"velmora-device: Authorization: Bearer abcdefghijklmnop", "abcdefghijklmnop"},
      {"velmora-device: https://example.com/cb?token=qrstuvwxyz123", "qrstuvwxyz123"},
      {"velmora-device: key sk-ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},
      {"velmora-device: access_token=zyxwvutsrq987", "zyxwvutsrq987"},
      {"velmora-device: from ann.smith@example.com", "ann.smith@example.com"},
  };
}

class StandardError : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = temp_.path() / "stderr";
    // O_APPEND and O_CREAT give the output a fresh file to append to. `fd_` must be open before
    // the test body builds an ErrorOutput on it.
    fd_ = kit::Fd(::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd_);
  }
  // What `out` has written, once it has written all it was given.
  std::string written(log::ErrorOutput& out) const {
    // Flushes first, so the file holds everything queued before it is read.
    EXPECT_TRUE(out.flush(std::chrono::seconds(60), std::chrono::seconds(60)));
    return contents_of(file_);
  }

  testing::TempDir temp_;
  fs::path file_;
  kit::Fd fd_;
};

TEST_F(StandardError, GetsWhatTheLogGets) {
  const auto home = log::home_pattern_for("/home/tester");
  // `home` is declared before `out`, so the raw pointer taken from it outlives `out`.
  log::ErrorOutput out(fd_.get(), std::make_shared<FakeClock>(nine), home.get());
  for (const auto& hostile : hostile_texts()) out.line(hostile.text);
  out.line("velmora-device: cannot restart /home/tester/app: No such file or directory");
  const std::string text = written(out);
  EXPECT_EQ(count_of(text, '\x1b'), 0u);
  EXPECT_EQ(count_of(text, '\x07'), 0u);
  EXPECT_EQ(count_of(text, '\0'), 0u);
  for (const auto& hostile : hostile_texts()) {
    if (!hostile.secret.empty()) {
      EXPECT_EQ(text.find(hostile.secret), std::string::npos);
    }
  }
  const auto lines = kit::split_lines(text);
  // Exactly one line per hostile text plus the final one. The embedded NUL neither splits nor
  // merges lines.
  ASSERT_EQ(lines.size(), hostile_texts().size() + 1);
  // The escape sequences are removed whole, parameters included, and leave no stray characters
  // behind.
  EXPECT_EQ(lines[0], "velmora-device: red");
  EXPECT_EQ(lines[3], "velmora-device: Authorization: Bearer <redacted>");
  // The home folder given to home_pattern_for is shown as "~".
  EXPECT_EQ(lines.back(), "velmora-device: cannot restart ~/app: No such file or directory");
}

TEST_F(StandardError, EightHugeLinesAddAFewKiB) {
  log::ErrorOutput out(fd_.get(), std::make_shared<FakeClock>(nine), nullptr);
  const std::string huge = "velmora-device: " + std::string((8 << 20) - 100, 'n');
  for (int i = 0; i < 8; ++i) out.line(huge);
  const std::string text = written(out);
  EXPECT_LE(text.size(), 8u * (log::line_limit + 64));
  const auto lines = kit::split_lines(text);
  ASSERT_EQ(lines.size(), 8u);
  // After the area there is no word end within the bound, so only "velmora-device: " (16 bytes) is
  // kept and the rest is reported as left out.
  EXPECT_EQ(lines[0], "velmora-device: " + kit::left_out_words(huge.size() - 16));
}

TEST_F(StandardError, AFloodIsHeldToItsAreasBudgetAndToldLater) {
  // Ten lines of 100 bytes at once, then one a second, as the log's budget.
  const log::AreaLimits limits{.burst = 1000, .per_second = 100, .per_day = 100000};
  const auto clock = std::make_shared<FakeClock>(nine);
  log::ErrorOutput out(fd_.get(), clock, nullptr, limits);
  std::string tray = "velmora-device: tray icon not shown ";
  // 78 bytes of text makes each line cost 100 bytes against the budget, so the 1000-byte burst
  // admits 10 lines.
  tray.resize(78, '.');
  for (int i = 0; i < 500; ++i) out.line(tray);
  // Its area, "Velmora setup failed", has its own budget, so it is written even though the tray's
  // area is exhausted.
  out.line("Velmora setup failed: no tray");
  // One second later the tray area gains 100 bytes, which is one line. Its next line is preceded
  // by a count of the 490 lines dropped (500 sent minus 10 kept).
  clock->set(nine + 1);
  out.line(tray);
  const std::string text = written(out);
  const auto lines = kit::split_lines(text);
  // The 13 lines are 10 tray lines, the setup line, the count, and the tray line. Standard error
  // lines carry no timestamp.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[9], tray);
  EXPECT_EQ(lines[10], "Velmora setup failed: no tray");
  EXPECT_EQ(lines[11], "velmora-device: 490 lines were left out");
  EXPECT_EQ(lines[12], tray);
}

TEST(ClosableLog, CloseEndsTheFileLogWhichTellsWhatItLeftOut) {
  testing::TempDir temp;
  const log::AreaLimits limits{.burst = 1000, .per_second = 100, .per_day = 100000};
  log::ClosableLog log(std::make_unique<log::FileLog>(
      temp.path(), std::make_shared<FakeClock>(nine), nullptr, log::FileLog::default_cap, limits));
  std::string menu = "menu: ";
  menu.resize(78, 'm');
  // Writers on other threads, as the app's, while the log closes.
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    // 3 threads each write 1000 lines at the same fixed time. With no refill, 10 lines fit the
    // burst and 2990 are dropped.
    writers.emplace_back([&log, &menu] {
      for (int i = 0; i < 1000; ++i) log.line(menu);
    });
  }
  for (auto& writer : writers) writer.join();
  // close writes the pending left-out count as the file's last line, giving 11 lines in total.
  log.close();
  const fs::path file = temp.path() / "app-20261215.log";
  const auto lines = testing::lines_of(file);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines.back(), nine_stamp + "menu: 2990 lines were left out");
  // Later lines, and a second close, change nothing.
  log.line("state: saved");
  log.close();
  EXPECT_EQ(testing::lines_of(file), lines);
}

}  // namespace
}  // namespace velmora
