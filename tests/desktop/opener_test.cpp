// The opener: the Linux meaning of each macOS argument list, the start of the command (null
// streams, the app's process group, default signals) and the reaper's log lines. The opening
// programs are stand-ins that record how they were run: nothing is opened on this machine.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "support.hpp"
#include "workflows/desktop.hpp"

namespace velmora::workflows::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::fake_env;
using testing::MemoryLog;
using testing::set_fake_env;
using testing::TempDir;
using testing::write_file;
using testing::write_script;

constexpr const char* log_name = "velmora-logs-20240131-0915.zip";

// Records its arguments and surroundings, then ends as the file "how" says: a code or "signal".
constexpr const char* recorder = R"sh(dir=$(dirname "$0")
in=$(readlink /proc/$$/fd/0)
out=$(readlink /proc/$$/fd/1)
err=$(readlink /proc/$$/fd/2)
{
  printf 'program=%s\n' "$(basename "$0")"
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
  printf 'streams=%s %s %s\n' "$in" "$out" "$err"
  printf 'pgid=%s\n' "$(cut -d' ' -f5 /proc/$$/stat)"
  grep -E '^Sig(Ign|Blk):' /proc/$$/status | tr -d '\t'
  for f in /proc/$$/fd/*; do printf 'fd=%s\n' "$(readlink "$f")"; done
  printf 'pid=%s\n' "$$"
} > "$dir/record.tmp"
mv "$dir/record.tmp" "$dir/record"
how=$(cat "$dir/how")
[ "$how" = signal ] && kill -9 $$
exit "$how"
)sh";

struct Opener : ::testing::Test {
  TempDir dir;
  std::shared_ptr<MemoryLog> log = std::make_shared<MemoryLog>();
  Programs programs{dir.path() / "xdg-open", dir.path() / "gio", fake_env};

  Opener() {
    write_script(programs.open, recorder);
    write_script(programs.launch, recorder);
    ends("0");
    set_fake_env({{"HOME", (dir.path() / "home").string()},
                  {"XDG_DATA_DIRS", (dir.path() / "none").string()}});
  }

  void ends(const std::string& how) const { write_file(dir.path() / "how", how); }

  // The record of the one run, once the stand-in has written it and has been reaped; the
  // targets of its open descriptors go to `links`.
  std::vector<std::string> record(std::vector<std::string>* links = nullptr) const {
    const fs::path file = dir.path() / "record";
    testing::wait_until([&] { return fs::exists(file); });
    std::vector<std::string> lines;
    std::ifstream in(file);
    std::string line;
    pid_t pid = -1;
    while (std::getline(in, line)) {
      if (line.starts_with("pid="))
        pid = std::stoi(line.substr(4));
      else if (line.starts_with("fd=")) {
        if (links != nullptr) links->push_back(line.substr(3));
      } else
        lines.push_back(line);
    }
    // Reaped: not even a zombie is left.
    EXPECT_EQ(testing::wait_state(pid, 0), 0) << pid;
    // The reaper logs right after the reap, then lets go of the log.
    EXPECT_TRUE(testing::wait_released(log, 1));
    return lines;
  }
};

TEST_F(Opener, UrlGoesToXdgOpenWithNullStreamsInTheAppsGroup) {
  std::optional<testing::LeakyPipe> leak(std::in_place);
  const std::string leaked = leak->link();
  ASSERT_TRUE(run_open_with(programs, {"https://example.com/device?x=1"}, log).has_value());
  leak.reset();
  std::vector<std::string> links;
  auto lines = record(&links);
  // Nothing this process left open without close-on-exec reached the opener.
  EXPECT_GE(links.size(), 3u);
  EXPECT_EQ(std::count(links.begin(), links.end(), leaked), 0) << leaked;
  std::map<std::string, unsigned long long> masks;
  std::erase_if(lines, [&](const std::string& line) {
    if (!line.starts_with("Sig")) return false;
    masks[line.substr(0, 6)] = std::stoull(line.substr(7), nullptr, 16);
    return true;
  });
  EXPECT_EQ(lines,
            (std::vector<std::string>{"program=xdg-open", "arg=https://example.com/device?x=1",
                                      "streams=/dev/null /dev/null /dev/null",
                                      "pgid=" + std::to_string(::getpgrp())}));
  // The broken-pipe signal, ignored by this process, is back at its default; nothing is
  // blocked.
  ASSERT_EQ(masks.size(), 2u);
  EXPECT_EQ(masks["SigIgn"] & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(masks["SigBlk"], 0u);
  EXPECT_TRUE(log->lines().empty());
}

TEST_F(Opener, HowTheCommandEndedIsLogged) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", "open: exit 1"}, {"255", "open: exit 255"}, {"signal", "open: killed by a signal"}};
  for (const auto& [how, line] : cases) {
    SCOPED_TRACE(how);
    log = std::make_shared<MemoryLog>();
    fs::remove(dir.path() / "record");
    ends(how);
    ASSERT_TRUE(run_open_with(programs, {"https://example.com"}, log).has_value());
    ASSERT_TRUE(log->wait_line(line));
    record();
    EXPECT_EQ(log->lines(), (std::vector<std::string>{line}));
  }
}

TEST_F(Opener, RevealOpensTheFolderOfTheFile) {
  const std::string path = "/home/ann/Downloads/" + std::string(log_name);
  ASSERT_TRUE(run_open_with(programs, {"-R", path}, log).has_value());
  const auto lines = record();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "program=xdg-open");
  EXPECT_EQ(lines[1], "arg=/home/ann/Downloads");
}

TEST_F(Opener, DesktopAppIsLaunchedThroughItsEntry) {
  const fs::path entry =
      dir.path() / "home" / ".local" / "share" / "applications" / "ai.ostrevalde.velmora.desktop";
  write_file(entry, "[Desktop Entry]\nType=Application\nName=Velmora\nExec=velmora\n");
  ASSERT_TRUE(run_open_with(programs, {"-b", std::string(app_id)}, log).has_value());
  const auto lines = record();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"program=gio", "arg=launch", "arg=" + entry.string()}));
}

TEST_F(Opener, RefusalsStartNothing) {
  struct Refusal {
    std::vector<std::string> args;
    std::errc error;
  };
  const Refusal cases[] = {
      // no entry
      {.args = {"-b", std::string(app_id)}, .error = std::errc::no_such_file_or_directory},
      {.args = {std::string(accessibility_settings)}, .error = std::errc::function_not_supported},
      {.args = {}, .error = std::errc::invalid_argument},
      {.args = {"-b"}, .error = std::errc::invalid_argument},
      {.args = {"-R"}, .error = std::errc::invalid_argument},
      {.args = {"--help"}, .error = std::errc::invalid_argument},
      {.args = {"-x", "y"}, .error = std::errc::invalid_argument},
      {.args = {"a", "b", "c"}, .error = std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto opened = run_open_with(programs, c.args, log);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.error);
  }
  EXPECT_EQ(cli::kind_text(std::make_error_code(std::errc::function_not_supported)), "unsupported");
  // No reaper holds the log: nothing was started, so nothing is still to be recorded or logged.
  EXPECT_EQ(log.use_count(), 1);
  EXPECT_FALSE(fs::exists(dir.path() / "record"));
  EXPECT_TRUE(log->lines().empty());
}

TEST_F(Opener, StartFailureIsReturnedAndNotLogged) {
  programs.open = dir.path() / "missing";
  const auto opened = run_open_with(programs, {"https://example.com"}, log);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(log.use_count(), 1);  // no reaper that could log later
  EXPECT_TRUE(log->lines().empty());
}

TEST(OpenerCommand, LinuxMeaningOfEachRequest) {
  const Programs programs{"/usr/bin/xdg-open", "/usr/bin/gio", fake_env};
  set_fake_env({});
  EXPECT_EQ(command_for(programs, {"https://example.com/a b"}),
            (std::vector<std::string>{"/usr/bin/xdg-open", "https://example.com/a b"}));
  EXPECT_EQ(command_for(programs, {"-R", "/tmp/" + std::string(log_name)}),
            (std::vector<std::string>{"/usr/bin/xdg-open", "/tmp"}));
  EXPECT_EQ(command_for(programs, {"-R", "/" + std::string(log_name)}),
            (std::vector<std::string>{"/usr/bin/xdg-open", "/"}));
  // The defaults never name the macOS command.
  const Programs defaults;
  EXPECT_EQ(defaults.open, "/usr/bin/xdg-open");
  EXPECT_EQ(defaults.launch, "/usr/bin/gio");
}

}  // namespace
}  // namespace velmora::workflows::desktop
