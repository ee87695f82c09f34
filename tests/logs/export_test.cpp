// Log export: the strict reading of the CLI's answer, the path rules, the shown text, the
// reveal arguments, and the run against the simulated CLI with its time limit.

#include <gtest/gtest.h>

#include "support.hpp"
#include "workflows/desktop.hpp"
#include "workflows/logs.hpp"

using namespace velmora::core;
using namespace velmora::cli;

namespace velmora::workflows::logs {
namespace {

using namespace std::chrono_literals;
using desktop::reveal_args;
using testing::Json;
using testing::MemoryLog;
using testing::SimHome;

// A file name that passes the name rule: lowercase "velmora-logs-", eight ASCII digits, a hyphen,
// four digits, then ".zip" as the last extension; PathRules varies each part of it.
constexpr const char* good_name = "velmora-logs-20240131-0915.zip";

// Builds the CLI result that parse reads. By default the exit code is 0 and there is no timeout,
// so each case changes only the one thing it tests.
Output answer(const std::string& out, std::optional<std::int32_t> code = 0,
              bool timed_out = false) {
  // Standard error is never empty here. The passing cases show that text on it does not stop a
  // good answer on standard output from being read.
  return Output{out, "some error text\n", code, timed_out};
}
// A compact one-key object such as {"path":"/a"}, which is the shape of answer that parse expects
// as the last line.
std::string path_line(const std::string& path) { return Json{{"path", path}}.dump(); }

// One table row: a label for the trace, the CLI output, and the path or failure that parse must
// return.
struct ParseCase {
  const char* what;
  Output output;
  std::expected<std::string, ExportFailure> result;
};

// The order of failures is: a timeout gives TimedOut even with a good line; then a nonzero or
// missing exit code, or a last line that is not exactly one JSON object, gives NoAnswer; then an
// object without exactly one valid string "path" gives NoFile.
TEST(LogExport, ParsesTheLastLine) {
  const std::string path = std::string("/home/ann/x/") + good_name;
  const std::string line = path_line(path);
  using F = ExportFailure;
  // Wraps a failure so it compares equal to parse's std::expected result.
  const auto fail = [](F f) { return std::unexpected(f); };
  // Only the last line counts, so "Done." after the answer fails. A nested "path":1 under "x" is
  // ignored. Padding with trailing spaces, which are JSON whitespace, makes size the only
  // difference: 65536 bytes passes and 65537 gives NoAnswer.
  const ParseCase cases[] = {
      {.what = "progress then answer",
       .output = answer("Collecting logs…\n" + line + "\n"),
       .result = path},
      {.what = "no final newline", .output = answer(line), .result = path},
      {.what = "crlf", .output = answer(line + "\r\n"), .result = path},
      {.what = "more keys",
       .output = answer(R"({"files":3,"path":")" + path + R"(","x":{"path":1}})"),
       .result = path},
      {.what = "plain line after it",
       .output = answer(line + "\nDone.\n"),
       .result = fail(F::NoAnswer)},
      {.what = "exit 1", .output = answer(line + "\n", 1), .result = fail(F::NoAnswer)},
      {.what = "signal", .output = answer(line + "\n", std::nullopt), .result = fail(F::NoAnswer)},
      {.what = "timed out", .output = answer(line + "\n", 0, true), .result = fail(F::TimedOut)},
      {.what = "timed out, nothing",
       .output = answer("", std::nullopt, true),
       .result = fail(F::TimedOut)},
      {.what = "empty", .output = answer(""), .result = fail(F::NoAnswer)},
      {.what = "empty, exit 1", .output = answer("", 1), .result = fail(F::NoAnswer)},
      {.what = "array", .output = answer(R"(["/a"])"), .result = fail(F::NoAnswer)},
      {.what = "string", .output = answer(R"("/a")"), .result = fail(F::NoAnswer)},
      {.what = "not json", .output = answer("path: /a\n"), .result = fail(F::NoAnswer)},
      {.what = "text after the object",
       .output = answer(line + " ok\n"),
       .result = fail(F::NoAnswer)},
      {.what = "no path", .output = answer(R"({"file":"/a"})"), .result = fail(F::NoFile)},
      {.what = "path a number", .output = answer(R"({"path":1})"), .result = fail(F::NoFile)},
      {.what = "path null", .output = answer(R"({"path":null})"), .result = fail(F::NoFile)},
      {.what = "path twice",
       .output = answer(R"({"path":")" + path + R"(","path":")" + path + R"("})"),
       .result = fail(F::NoFile)},
      {.what = "over 65536 bytes",
       .output = answer(line + std::string(65537 - line.size(), ' ')),
       .result = fail(F::NoAnswer)},
      {.what = "65536 bytes",
       .output = answer(line + std::string(65536 - line.size(), ' ')),
       .result = path},
  };
  for (const auto& c : cases) {
    // Labels any failing expectation with the row's description.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse(c.output), c.result);
  }
}

TEST(LogExport, PathRules) {
  // The path must be absolute, must not end in a slash, and must have no control bytes. Tab, DEL,
  // U+0085, U+2028 and U+2029 fail, while U+2027 and é pass.
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string("/") + good_name, true},
      {"/tmp/velmora-logs-1234567-0915.zip", false},
      {"/tmp/velmora-logs-123456789-0915.zip", false},
      {"/tmp/velmora-logs-20240131-091.zip", false},
      {"/tmp/velmora-logs-20240131-09155.zip", false},
      {"/tmp/velmora-logs-20240131_0915.zip", false},
      {"/tmp/velmora-logs-20240131-0915.tar", false},
      {"/tmp/velmora-logs-20240131-0915.zip.exe", false},
      {"/tmp/velmora-log-20240131-0915.zip", false},
      {"/tmp/Velmora-logs-20240131-0915.zip", false},
      {"/tmp/velmora-logs-2024013a-0915.zip", false},
      {"/tmp/velmora-logs-٢٠٢٤٠١٣١-0915.zip", false},  // digits, but not ASCII
      {std::string("tmp/") + good_name, false},
      {good_name, false},
      {std::string("/tmp/") + good_name + "/", false},
      {std::string("/tm\tp/") + good_name, false},
      {std::string("/tm\x7fp/") + good_name, false},
      {std::string("/tm\xC2\x85p/") + good_name, false},      // U+0085
      {std::string("/tm\xE2\x80\xA8p/") + good_name, false},  // U+2028
      {std::string("/tm\xE2\x80\xA9p/") + good_name, false},  // U+2029
      {std::string("/tm\xE2\x80\xA7p/") + good_name, true},   // U+2027 is no control
      {std::string("/tmé/") + good_name, true},
  };
  for (const auto& [path, ok] : cases) {
    SCOPED_TRACE(path);
    // Only success is checked here; the failure kind for the length limit is checked below.
    EXPECT_EQ(parse(answer(path_line(path))).has_value(), ok);
  }
  const std::string name = std::string("/") + good_name;
  // The name is "/" plus 30 bytes, so 31 bytes. Then 1 + 992 'd' + 31 = 1024 bytes, exactly the
  // limit.
  const std::string at_limit = "/" + std::string(1024 - name.size() - 1, 'd') + name;
  ASSERT_EQ(at_limit.size(), 1024u);
  EXPECT_EQ(parse(answer(path_line(at_limit))), at_limit);
  const std::string over = "/" + std::string(1024 - name.size(), 'd') + name;
  // With one more 'd' the path is 1025 bytes, and it fails with NoFile, not NoAnswer: length is a
  // path rule, not an output-size limit.
  EXPECT_EQ(parse(answer(path_line(over))), std::unexpected(ExportFailure::NoFile));
}

TEST(LogExport, ShownPath) {
  const std::string file = std::string("/") + good_name;
  // A trailing slash on home makes no difference to the "~" form.
  EXPECT_EQ(shown("/home/ann/x" + file, "/home/ann"), "~/x" + file);
  EXPECT_EQ(shown("/home/ann/x" + file, "/home/ann/"), "~/x" + file);
  // Home must end at a component boundary, so "/home/anna" is not under "/home/ann".
  EXPECT_EQ(shown("/home/anna/x" + file, "/home/ann"), "/home/anna/x" + file);
  EXPECT_EQ(shown("/tmp" + file, "/home/ann"), "/tmp" + file);
  // The home folder itself shows as a bare "~".
  EXPECT_EQ(shown("/home/ann", "/home/ann"), "~");
  // An empty home replaces nothing.
  EXPECT_EQ(shown("/tmp" + file, ""), "/tmp" + file);
  // The invalid byte 0xFF is shown as U+FFFD (EF BF BD).
  EXPECT_EQ(shown("/h\xFF/x" + file, "/home/ann"), "/h\xEF\xBF\xBD/x" + file);
  // The home prefix is matched on the raw bytes, before the replacement, so a home with 0xFF still
  // matches.
  EXPECT_EQ(shown("/h\xFF/x" + file, "/h\xFF"), "~/x" + file);
}

TEST(LogExport, RevealArgs) {
  const std::string path = std::string("/home/ann/x/") + good_name;
  // For "macos" the arguments are "-R" and the file itself; every other platform gets the parent
  // folder alone.
  EXPECT_EQ(reveal_args("macos", path), (std::vector<std::string>{"-R", path}));
  EXPECT_EQ(reveal_args("linux", path), (std::vector<std::string>{"/home/ann/x"}));
  EXPECT_EQ(reveal_args("other", std::string("/") + good_name), (std::vector<std::string>{"/"}));
  // The root has no parent and stays "/".
  EXPECT_EQ(reveal_args("linux", "/"), (std::vector<std::string>{"/"}));
  // A name with no slash is passed unchanged.
  EXPECT_EQ(reveal_args("linux", good_name), (std::vector<std::string>{good_name}));
  // A trailing slash is dropped before the parent is taken, so "/a/b/" gives "/a".
  EXPECT_EQ(reveal_args("linux", "/a/b/"), (std::vector<std::string>{"/a"}));
}

// A CLI that remembers how it was asked and has no answer.
class AskedCli final : public Cli {
 public:
  // Records the arguments and time limit, then fails as if the program did not exist. export_logs
  // must map that failure to NoAnswer.
  std::expected<Output, std::error_code> run(const std::vector<std::string>& args,
                                             cli::Duration within) const override {
    this->args = args;
    this->within = within;
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // Export never spawns, so this fails with not_supported.
  std::expected<Child, std::error_code> spawn(const std::vector<std::string>&) const override {
    return std::unexpected(std::make_error_code(std::errc::not_supported));
  }
  // These are mutable because the const run method records into them.
  mutable std::vector<std::string> args;
  mutable cli::Duration within{};
};

// export_logs must run "logs export --json" with a 60-second limit, and a launch failure must give
// NoAnswer.
TEST(LogExport, RunsTheExportWithinSixtySeconds) {
  const AskedCli cli;
  EXPECT_EQ(export_logs(cli, "/home/ann"), std::unexpected(ExportFailure::NoAnswer));
  EXPECT_EQ(cli.args, (std::vector<std::string>{"logs", "export", "--json"}));
  EXPECT_EQ(cli.within, std::chrono::seconds(60));
}

TEST(LogExport, AgainstTheSimulatedCli) {
  SimHome home;
  auto log = std::make_shared<MemoryLog>();
  const auto cli = home.cli(log);
  const auto folder = home.home() / "x";
  // Points the simulated export at a folder under the home, so the shown path must start with "~".
  home.scenario({{"export_dir", folder.string()}});
  const auto exported = export_within(*cli, home.home(), 10s);
  ASSERT_TRUE(exported.has_value());
  // The file is written inside the chosen folder under the required prefix, and it exists as a
  // regular file.
  EXPECT_TRUE(exported->reveal.starts_with(folder.string() + "/velmora-logs-"));
  EXPECT_TRUE(std::filesystem::is_regular_file(exported->reveal));
  EXPECT_EQ(exported->shown, "~/x/" + std::filesystem::path(exported->reveal).filename().string());

  // Makes the simulated command hang.
  home.scenario({{"commands", {{"logs export --json", {{"actions", {{{"hang", true}}}}}}}}});
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(export_within(*cli, home.home(), 300ms), std::unexpected(ExportFailure::TimedOut));
  // The 3-second bound shows the call gives up at about 300 ms instead of waiting for the hang.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);

  // The simulated CLI answers with a path whose name breaks the name rule, so the result is
  // NoFile.
  home.scenario({{"commands",
                  {{"logs export --json",
                    {{"actions", {{{"out", Json{{"path", "/tmp/other.zip"}}.dump()}}}}}}}}});
  EXPECT_EQ(export_within(*cli, home.home(), 10s), std::unexpected(ExportFailure::NoFile));

  // Deleting the simulated CLI program makes running it fail, and the result is NoAnswer.
  std::filesystem::remove(home.cli_path());
  EXPECT_EQ(export_within(*cli, home.home(), 10s), std::unexpected(ExportFailure::NoAnswer));
}

}  // namespace
}  // namespace velmora::workflows::logs
