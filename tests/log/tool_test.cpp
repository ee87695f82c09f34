// build/bin/sanitize as other implementations see it: lines in, sanitised lines out, the
// home pattern taken from HOME.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tool_run.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the tool with only the given HOME (or none) in its environment.
std::string sanitize(const std::string& input, const std::optional<std::string>& home) {
  // mkdtemp rewrites the trailing XXXXXX in place, which is why pattern is a mutable string passed
  // through data().
  std::string pattern = (fs::temp_directory_path() / "velmora-sanitize-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "no temporary directory";
    return {};
  }
  const fs::path dir = pattern;
  const fs::path in = dir / "in";
  const fs::path out = dir / "out";
  // The temporary ofstream is flushed and closed at the end of this statement, before the tool
  // opens the file.
  std::ofstream(in, std::ios::binary) << input;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The tool's stdin and stdout are files in dir, so its output is read back after it exits, with
  // no pipe to drain.
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string tool = VELMORA_BINARY_DIR "/bin/sanitize";
  std::vector<char*> argv = {const_cast<char*>(tool.c_str()), nullptr};
  std::string home_entry = "HOME=" + home.value_or("");
  // envp holds HOME only when home is set, so otherwise the tool starts with an empty environment.
  // envp points into home_entry, which lives until the spawn is done.
  std::vector<char*> envp;
  if (home) {
    envp.push_back(home_entry.data());
  }
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  std::string result;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << tool;
  } else {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A failed exit is recorded, but the output is still returned for the caller's comparison.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream file(out, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    result = text.str();
  }
  std::error_code ignored;
  // The error_code overload keeps a failed cleanup from throwing out of the helper.
  fs::remove_all(dir, ignored);
  return result;
}

// Every input line yields one output line ending in "\n", including the last, which had none.
// "\r\n" becomes "\n", and a trailing slash on HOME still lets /home/tester become ~.
TEST(SanitizeTool, WritesEachLineSanitised) {
  const std::string input =
      "plain line\n"
      "\x1b[31mred\x1b[0m\tcolumn\r\n"
      "Authorization: Bearer abcdefghijk\n"
      "\n"
      "see /home/tester/Library/Logs and /home/testerbackup\n"
      "bad \xff byte, mail jane@example.com, https://h.example/p?q=abcdefgh#x\n"
      "last line without a line feed /home/tester";
  EXPECT_EQ(sanitize(input, "/home/tester/"),
            "plain line\n"
            "redcolumn\n"
            "Authorization: Bearer <redacted>\n"
            "\n"
            "see ~/Library/Logs and /home/testerbackup\n"
            "bad \xef\xbf\xbd byte, mail <email>, https://h.example/p\n"
            "last line without a line feed ~\n");
}

// With HOME unset, empty or all slashes, no path becomes ~. A HOME with an invalid byte gives no
// pattern either, and the byte is still replaced in the output.
TEST(SanitizeTool, NoHomePatternWithoutAUsableHome) {
  const std::string input = "/home/tester/x\n/x\n";
  for (const auto& home : std::vector<std::optional<std::string>>{
           std::nullopt, std::string(""), std::string("/"), std::string("//")}) {
    EXPECT_EQ(sanitize(input, home), input) << home.value_or("(unset)");
  }
  EXPECT_EQ(sanitize("/home/t\xff/x\n", std::string("/home/t\xff")), "/home/t\xef\xbf\xbd/x\n");
}

TEST(SanitizeTool, AnswersAnArgumentWithItsUsage) {
  // The help flags exit 0, while any other argument, a file name included, exits 2; each prints
  // the usage line.
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"--help"}, 0}, {{"-h"}, 0}, {{"--bogus"}, 2}, {{"file.log"}, 2}};
  for (const auto& [args, code] : cases) {
    tool_run::expect_usage(VELMORA_BINARY_DIR "/bin/sanitize", args, code, "usage: sanitize");
  }
}

}  // namespace
