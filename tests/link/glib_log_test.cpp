// GLib's log writer: every message of GLib and the libraries on it becomes one line on standard
// error and in the app's log, cleaned and redacted as the app's own; what GLib would drop is
// dropped; a fatal message still ends the process, after its line.

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kit/fd.hpp"
#include "kit/log_clock.hpp"
#include "kit/text.hpp"
#include "link/gtk_glib_log.hpp"
#include "log/error_output.hpp"
#include "log/log.hpp"
#include "test_files.hpp"

namespace velmora::link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The test's standard error as a file, for as long as it lives.
class StandardErrorToFile {
 public:
  explicit StandardErrorToFile(const fs::path& path)
      : file_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
        saved_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)) {
    EXPECT_TRUE(file_ && saved_);
    EXPECT_EQ(::dup2(file_.get(), STDERR_FILENO), STDERR_FILENO);
  }
  ~StandardErrorToFile() {
    (void)log::standard_error().flush(60s, 60s);
    ::dup2(saved_.get(), STDERR_FILENO);
  }

 private:
  kit::Fd file_;
  kit::Fd saved_;
};

TEST(GlibLog, EachMessageIsOneCleanLineOnStandardErrorAndInTheLog) {
  g_unsetenv("G_MESSAGES_DEBUG");
  testing::TempDir temp;
  const fs::path err = temp.path() / "stderr";
  auto file_log = std::make_shared<log::ClosableLog>(
      std::make_unique<log::FileLog>(temp.path() / "logs", std::make_shared<kit::SystemClock>()));
  {
    const StandardErrorToFile redirected(err);
    route_glib_log();
    route_glib_log();  // once only: GLib refuses a second writer
    log::standard_error().set_log(file_log);
    // As the tray library warns of a watcher's error.
    g_log("libayatana-appindicator", G_LOG_LEVEL_WARNING,
          "Unable to register: GDBus.Error:org.example.Failed: token=sk-live-abcdef123456 "
          "(Authorization: Bearer abc.def.ghi)");
    g_log(nullptr, G_LOG_LEVEL_MESSAGE, "two\nlines \x1b]0;title\x07 and a bell");
    g_log_structured("WebKit", G_LOG_LEVEL_CRITICAL, "MESSAGE", "structured %s", "too");
    // GLib's own writer drops these unless G_MESSAGES_DEBUG names them.
    g_log("GLib-GIO", G_LOG_LEVEL_DEBUG, "a debug line");
    g_log("Gtk", G_LOG_LEVEL_INFO, "an info line");
    EXPECT_TRUE(log::standard_error().flush(60s, 60s));
    log::standard_error().set_log(nullptr);
  }
  file_log->close();
  const std::vector<std::string> expected = {
      "libayatana-appindicator: warning: Unable to register: "
      "GDBus.Error:org.example.Failed: token=<redacted> (Authorization: Bearer <redacted>)",
      "glib: message: two lines ]0;title and a bell",
      "WebKit: critical: structured too",
  };
  const std::string text = whole_file(err);
  std::vector<std::string> lines;
  for (const auto line : kit::split_lines(text)) lines.emplace_back(line);
  EXPECT_EQ(lines, expected) << text;

  std::vector<std::string> logged;
  for (const auto& entry : fs::directory_iterator(temp.path() / "logs")) {
    const std::string day = whole_file(entry.path());
    for (const auto line : kit::split_lines(day)) {
      // After the stamp "YYYY-MM-DDTHH:MM:SSZ ".
      logged.emplace_back(line.substr(21));
    }
  }
  EXPECT_EQ(logged, expected);
  for (const std::string secret : {"abcdef123456", "abc.def.ghi", "\x1b", "\x07"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    for (const auto& line : logged) EXPECT_EQ(line.find(secret), std::string::npos) << secret;
  }
}

TEST(GlibLog, TheLineNamesTheDomainAndTheLevel) {
  EXPECT_EQ(glib_line("Gtk", G_LOG_LEVEL_WARNING, "w"), "Gtk: warning: w");
  EXPECT_EQ(glib_line("", G_LOG_LEVEL_CRITICAL, "c"), "glib: critical: c");
  EXPECT_EQ(glib_line("GLib", GLogLevelFlags(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL), "e"),
            "GLib: error: e");
  EXPECT_EQ(glib_line("Gdk", G_LOG_LEVEL_DEBUG, "d"), "Gdk: debug: d");
  EXPECT_EQ(glib_line("Gtk", G_LOG_LEVEL_MESSAGE, "one\ntwo\n"), "Gtk: message: one two ");
}

TEST(GlibLogDeathTest, AFatalMessageStillEndsTheProcessAfterItsCleanLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // g_error, by the old API, which ends the process itself once the writer returns.
  EXPECT_EXIT(
      {
        route_glib_log();
        g_error("the end: token=sk-live-abcdef123456");
      },
      ::testing::KilledBySignal(SIGTRAP), "glib: error: the end: token=<redacted>");
  // A level made fatal, by the structured API, which leaves the end to the writer.
  EXPECT_EXIT(
      {
        g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
        route_glib_log();
        g_log_structured("Gtk", G_LOG_LEVEL_CRITICAL, "MESSAGE", "made fatal");
      },
      ::testing::KilledBySignal(SIGTRAP), "Gtk: critical: made fatal");
}

}  // namespace
}  // namespace velmora::link
