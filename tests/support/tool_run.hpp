#pragma once
// Runs a helper program as a real child process, for the tests of the tools in build/bin:
// its standard input from a string, what it wrote on standard output and error, and its exit
// status (128 + the signal when a signal ended it, so a crash never passes as an exit code).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace tool_run {

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// argv[0] is a path, or a bare name looked up in this process's PATH. env, when given, is the
// child's whole environment ("NAME=value" entries).
inline Result run(const std::vector<std::string>& argv, const std::string& input = "",
                  const std::optional<std::vector<std::string>>& env = std::nullopt) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "velmora-tool-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  const fs::path dir = pattern;
  std::ofstream(dir / "in", std::ios::binary) << input;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (dir / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const auto& entry : *env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = 0;
  const int started =
      ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  Result result;
  int status = 0;
  if (started == 0 && ::waitpid(pid, &status, 0) == pid) {
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_text(dir / "out");
    result.err = read_text(dir / "err");
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return result;
}

// A line tool given arguments prints its usage line and reads nothing: on standard output with
// exit 0 for a request for help, on standard error with exit 2 otherwise.
inline void expect_usage(const std::string& tool, const std::vector<std::string>& args, int code,
                         const std::string& usage) {
  std::vector<std::string> argv = {tool};
  argv.insert(argv.end(), args.begin(), args.end());
  const Result answer = run(argv, "a line of input\n");
  const std::string label = ::testing::PrintToString(args);
  EXPECT_EQ(answer.code, code) << label;
  EXPECT_TRUE((code == 0 ? answer.out : answer.err).starts_with(usage))
      << label << answer.out << answer.err;
  EXPECT_EQ(code == 0 ? answer.err : answer.out, "") << label;
}

}  // namespace tool_run
