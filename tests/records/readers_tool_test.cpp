// The readers helper: one answer line per input line, in the fixed comparison format.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tool_run.hpp"

namespace {

// Writes the input to a file named after the mode. It then runs bin/readers through the shell with
// redirected standard input and output, requires exit status 0, and returns the output bytes.
// Paths are single-quoted for the shell.
std::string run_readers(const std::string& mode, const std::string& input) {
  const auto dir = std::filesystem::path(::testing::TempDir());
  const auto in = dir / ("readers-in-" + mode);
  const auto out = dir / ("readers-out-" + mode);
  // Binary mode keeps "\r\n" and raw bytes exactly as given.
  std::ofstream(in, std::ios::binary) << input;
  const std::string command = std::string(VELMORA_BINARY_DIR) + "/bin/readers " + mode + " < '" +
                              in.string() + "' > '" + out.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream file(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

TEST(ReadersTool, StatusLines) {
  const std::string input =
      "{\"attached\":true}\n"
      "\n"
      "{\"attached\":false,\"fw\":\"1.0\",\"problem\":\"caf\\u00e9\\n\\u0001\",\"muted\":false,"
      "\"notify\":\"you\",\"x\":[{}]}\r\n"
      "{\"attached\":true,\"notify\":\"full\",\"updating\":\"5%\",\"hw\":\"h\",\"board\":\"b\"}\n"
      "{\"attached\":true,\"fw\":\"\xFF\"}\n"
      "[1]\n"
      "{\"attached\":false,\"fw\":\"\\ud800\",\"battery\":1e400}\n"
      "{\"attached\":true,\"muted\":true}";
  // Every line, including a blank line and an unterminated last line, gets one answer. Keys are
  // written in a fixed order, with null when absent and "unknown" when notify is absent. An é
  // escape comes out as raw UTF-8, U+0001 stays escaped, and a lone surrogate becomes U+FFFD.
  EXPECT_EQ(
      run_readers("status", input),
      "{\"attached\":true,\"updating\":null,\"fw\":null,\"hw\":null,\"board\":null,"
      "\"problem\":null,\"muted\":null,\"notify\":\"unknown\"}\n"
      "not-a-status\n"
      "{\"attached\":false,\"updating\":null,\"fw\":\"1.0\",\"hw\":null,\"board\":null,"
      "\"problem\":\"caf\xC3\xA9\\n\\u0001\",\"muted\":false,\"notify\":\"you\"}\n"
      "{\"attached\":true,\"updating\":\"5%\",\"fw\":null,\"hw\":\"h\",\"board\":\"b\","
      "\"problem\":null,\"muted\":null,\"notify\":\"full\"}\n"
      "not-a-status\n"
      "not-a-status\n"
      "{\"attached\":false,\"updating\":null,\"fw\":\"\xEF\xBF\xBD\",\"hw\":null,\"board\":null,"
      "\"problem\":null,\"muted\":null,\"notify\":\"unknown\"}\n"
      "{\"attached\":true,\"updating\":null,\"fw\":null,\"hw\":null,\"board\":null,"
      "\"problem\":null,\"muted\":true,\"notify\":\"unknown\"}\n");
}

TEST(ReadersTool, SavedLines) {
  const std::string input =
      "{\"loginItem\":true,\"cliSeen\":false,\"askedSignIn\":true,\"version\":7}\n"
      "{}\n"
      "\n";
  // Optional flags absent from the input are written as false. Both "{}" and a blank line answer
  // "error".
  EXPECT_EQ(run_readers("saved", input),
            "{\"version\":7,\"cliSeen\":false,\"askedSignIn\":true,\"loginItem\":true,"
            "\"askedFollow\":false,\"askedAx\":false}\n"
            "error\n"
            "error\n");
}

TEST(ReadersTool, RefusesAnUnknownMode) {
  // Standard error is discarded; only a nonzero exit status is required.
  const std::string command =
      std::string(VELMORA_BINARY_DIR) + "/bin/readers other </dev/null 2>/dev/null";
  EXPECT_NE(std::system(command.c_str()), 0);
}

TEST(ReadersTool, AnswersOtherArgumentsWithItsUsage) {
  // "--help" exits 0. No mode, an extra argument, or a wrong-case mode exits 2. Each case must
  // print the usage line.
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"--help"}, 0}, {{}, 2}, {{"status", "extra"}, 2}, {{"Status"}, 2}};
  for (const auto& [args, code] : cases) {
    tool_run::expect_usage(VELMORA_BINARY_DIR "/bin/readers", args, code,
                           "usage: readers status|saved");
  }
}

}  // namespace
