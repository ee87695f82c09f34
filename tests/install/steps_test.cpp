// The pieces of an install: cleaning output lines, step phrases, the bounded and redacted log
// text, the failure lines, and the command line of one run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <velmora/config.hpp>

#include "support.hpp"
#include "workflows/install.hpp"

namespace velmora::workflows::install {
namespace {

using testing::MemoryLog;

// clean keeps the last non-blank segment between "\r" characters. It drops escape sequences and
// tabs, trims ordinary and ideographic spaces, and replaces an invalid byte with U+FFFD. It gives
// nullopt when nothing is left.
TEST(InstallClean, KeepsTheLatestNonBlankSegment) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"10%\r55%\r100%", "100%"},
      {"100%\r   ", "100%"},
      {"done\r\r \t\r", "done"},
      {"  \x1b[32m✓\x1b[0m ok  ", "✓ ok"},
      {"a\tb", "ab"},
      {"", std::nullopt},
      {" \r \r\t", std::nullopt},
      {"\x1b[2K\r", std::nullopt},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"\xE3\x80\x80wide\xE3\x80\x80", "wide"},  // ideographic spaces
  };
  for (const auto& [raw, cleaned] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(clean(raw), cleaned);
  }
}

// A phrase needs "▸" first, with or without spaces after it. The words are matched as written, so
// "installing velmora" and "Installing the manager" give nothing, and "✓" or "✗" lines never do.
TEST(InstallSteps, PhraseOfEachRow) {
  const std::string tmux = "Installing tmux…";
  const std::string velmora = "Downloading Velmora…";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"▸   Installing the managed tmux 3.4", tmux},
      {"▸downloading tmux", tmux},
      {"▸ Installing the Velmora Node runtime", velmora},
      {"▸ downloading Node 20", velmora},
      {"▸ Installing velmora 2.4.1", velmora},
      {"▸ installing velmora", std::nullopt},
      {"▸ Installing the manager", std::nullopt},
      {"✓ Installing velmora", std::nullopt},
      {"✗ downloading tmux", std::nullopt},
      {"Installing velmora", std::nullopt},
      {"▸", std::nullopt},
  };
  for (const auto& [line, phrase] : cases) {
    SCOPED_TRACE(line);
    const auto found = step_of(line);
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, phrase);
  }
}

// The home prefix becomes "~" before the cut, so the 120-character limit keeps 9 more characters
// of the path. Limits count characters, so "é" uses one of the two.
TEST(InstallLog, RedactsBeforeCutting) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  const std::string long_line = "▸ " + std::string(600, 'x');
  EXPECT_EQ(logged(long_line, 512), "▸ " + std::string(510, 'x'));
  const std::string in_home = std::string(home) + "/.velmora/" + std::string(200, 'a');
  EXPECT_EQ(logged(in_home, 120), ("~/.velmora/" + std::string(200, 'a')).substr(0, 120));
  EXPECT_EQ(logged("é" + std::string(3, 'b'), 2), "éb");
}

// With no lines, the fallback is returned and nothing is logged. Otherwise the last four are kept
// and each is cut to 120 characters for display, keeping the home path. The logged copy shows "~/"
// plus 118 'w'.
TEST(InstallShown, LastFourLinesCutAndLogged) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  MemoryLog log;
  EXPECT_EQ(shown(log, {}, "Velmora was not installed."),
            (std::vector<std::string>{"Velmora was not installed."}));
  EXPECT_TRUE(log.lines().empty());

  const std::string wide = std::string(home) + "/" + std::string(200, 'w');
  const auto lines = shown(log, {"one", "two", "three", "four", wide}, "unused");
  EXPECT_EQ(lines, (std::vector<std::string>{"two", "three", "four", wide.substr(0, 120)}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"install: last: two", "install: last: three",
                                                   "install: last: four",
                                                   "install: last: ~/" + std::string(118, 'w')}));
}

TEST(InstallCommand, TheConfiguredScriptAndTheShellOnTheDownloadedFile) {
  EXPECT_EQ(script_url("https://get.velmora.example"),
            "https://get.velmora.example/velmora/cli/install.sh");
  const Script configured = script();
  EXPECT_EQ(configured.url, std::string(config::install_script_host) + "/velmora/cli/install.sh");
  EXPECT_FALSE(configured.test_ca_file.has_value());
  EXPECT_EQ(configured.limit, std::chrono::seconds(600));

  // The file stays one word for the shell whatever its path holds.
  EXPECT_EQ(command_line("/tmp/d/script-1", "--host"), "/bin/sh '/tmp/d/script-1' --host");
  // The quote in "it's" becomes '\'' (close the quote, add an escaped quote, reopen), and "$(x)"
  // stays inside single quotes, so the shell does not expand it.
  EXPECT_EQ(command_line("/t/it's $(x)", "--desktop"), "/bin/sh '/t/it'\\''s $(x)' --desktop");
}

}  // namespace
}  // namespace velmora::workflows::install
