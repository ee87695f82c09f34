// build/bin/core-replay on bad input: what is not a readable scenario file and what is not a
// JSON expectation are bad input (exit 2), never a pass or a mere difference in the effects.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tool_run.hpp"

namespace {

namespace fs = std::filesystem;

// Both paths come from macros the build defines, so the tool must be built before these tests run.
const std::string kTool = VELMORA_BINARY_DIR "/bin/core-replay";
const std::string kScenarios = VELMORA_SOURCE_DIR "/tests/core/scenarios";
// A start line alone, used both as a scenario to annotate and as the input before an expectation.
const std::string kStart =
    R"({"cli_found":true,"now":0,"saved":{"cliSeen":true,"loginItem":true}})";

class ReplayTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable string, which then
    // names the new directory.
    std::string pattern = (fs::temp_directory_path() / "velmora-replay-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // Gives a file locked by a test back its owner read and write before the directory is removed;
    // errors such as the file not existing are ignored.
    fs::permissions(dir_ / "locked.jsonl", fs::perms::owner_read | fs::perms::owner_write, ignored);
    fs::remove_all(dir_, ignored);
  }
  std::string file(const std::string& name, const std::string& text) {
    // Binary mode writes the text byte for byte, and the temporary stream is flushed and closed
    // before the path is returned.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }
  fs::path dir_;
};

TEST_F(ReplayTool, WhatIsNotAReadableFileCannotBeRead) {
  // A directory, a missing file and /dev/null must all count as unreadable.
  std::vector<std::string> paths = {kScenarios, (dir_ / "missing.jsonl").string(), "/dev/null"};
  // Root reads a file whatever its mode.
  if (::geteuid() != 0) {
    const std::string locked = file("locked.jsonl", kStart + "\n");
    fs::permissions(locked, fs::perms::none);
    paths.push_back(locked);
  }
  for (const auto& path : paths) {
    // Every mode, --check, --annotate and none, must answer with exit 2, one exact message and
    // empty stdout.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {kTool, "--check", path}, {kTool, "--annotate", path}, {kTool, path}}) {
      const auto run = tool_run::run(args);
      EXPECT_EQ(run.code, 2) << args[1] << " " << path;
      EXPECT_EQ(run.err, "core-replay: cannot read " + path + "\n") << args[1];
      EXPECT_EQ(run.out, "") << args[1] << " " << path;
    }
  }
}

TEST_F(ReplayTool, AnExpectationThatIsNotJsonIsBadInput) {
  struct Case {
    const char* expectation;
    int code;
    std::string message;
  };
  const std::string path = (dir_ / "s.jsonl").string();
  // Unparseable JSON, a bare "=>" and trailing text after valid JSON are all bad input, exit 2;
  // only valid JSON listing other effects is a difference, exit 1.
  const Case cases[] = {
      {.expectation = "=> [oops", .code = 2, .message = path + ":3: the \"=>\" line is not JSON\n"},
      {.expectation = "=>", .code = 2, .message = path + ":3: the \"=>\" line is not JSON\n"},
      {.expectation = "=> [\"check_signed_in\"] trailing",
       .code = 2,
       .message = path + ":3: the \"=>\" line is not JSON\n"},
      // valid JSON, other effects
      {.expectation = "=> []", .code = 1, .message = path + ":3: effects differ\n"},
  };
  for (const auto& c : cases) {
    file("s.jsonl",
         "# a start line, then its expectation\n" + kStart + "\n" + c.expectation + "\n");
    const auto run = tool_run::run({kTool, "--check", path});
    EXPECT_EQ(run.code, c.code) << c.expectation;
    // Only the start is compared, since more can follow the first message.
    EXPECT_TRUE(run.err.starts_with(c.message)) << c.expectation << "\n" << run.err;
  }
}

TEST_F(ReplayTool, ChecksAFileAndPrintsItsUsage) {
  const auto annotated = tool_run::run({kTool, "--annotate", file("a.jsonl", kStart + "\n")});
  ASSERT_EQ(annotated.code, 0) << annotated.err;
  // The annotated output is itself a scenario that checks clean, with one step for the start line.
  const auto checked = tool_run::run({kTool, "--check", file("b.jsonl", annotated.out)});
  EXPECT_EQ(checked.code, 0) << checked.err;
  EXPECT_EQ(checked.out, (dir_ / "b.jsonl").string() + ": 1 steps ok\n");

  const auto help = tool_run::run({kTool, "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("usage: core-replay")) << help.out;
  // An unknown option prints the usage on stderr with exit 2, while --help prints it on stdout
  // with exit 0.
  const auto unknown = tool_run::run({kTool, "--frobnicate"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_TRUE(unknown.err.starts_with("usage: core-replay")) << unknown.err;
}

}  // namespace
