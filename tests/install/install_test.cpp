// One install through a scripted shell: the order of the runs, the progress phrases, the
// bounded step log, the exit and failure lines, and the private script file of each run.

#include "workflows/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "support.hpp"

using namespace velmora::cli;

namespace velmora::workflows::install {
namespace {

using namespace std::chrono_literals;
using testing::MemoryLog;
namespace fs = std::filesystem;

// One scripted shell run: each string in lines goes to the line handler in order, then result is
// returned as the run's outcome, which is a default-constructed Output unless a case sets one.
struct Run {
  std::vector<std::string> lines;  // fed to the handler, then the output below
  std::expected<Output, std::error_code> result = Output{};
};

// Builds the Output of a run that ended with the given exit code and was not timed out; an Output
// with no code and false for the last field stands for a run killed by a signal.
Output exited(int code, std::string out = "", std::string err = "") {
  return Output{std::move(out), std::move(err), code, false};
}

// Plays one scripted run per call and looks at the script file the command line names.
class FakeShell final : public Shell {
 public:
  explicit FakeShell(std::vector<Run> runs) : runs_(std::move(runs)) {}

  // Records each call's command line and time limit. Reads the script file and its permission bits
  // while the install still holds it, then plays the next scripted run.
  std::expected<Output, std::error_code> run(std::string_view command_line, cli::Duration within,
                                             const cli::LineHandler& on_line) const override {
    commands.emplace_back(command_line);
    limits.push_back(within);
    const std::string marker = "/bin/sh '";
    // The path is the text between the quote that opens after "/bin/sh " and the next single
    // quote, matching the form command_line builds.
    const auto at = command_line.find(marker) + marker.size();
    const fs::path file(std::string(command_line.substr(at, command_line.find('\'', at) - at)));
    files.push_back(file);
    std::ifstream in(file);
    scripts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    struct stat file_stat {};
    struct stat folder_stat {};
    // Keeps only the permission bits (mask 07777) of the file and of its folder; if either stat
    // fails the pair is {0, 0}, which fails the 0600/0700 check in the tests.
    modes.push_back(::stat(file.c_str(), &file_stat) == 0 &&
                            ::stat(file.parent_path().c_str(), &folder_stat) == 0
                        ? std::pair{file_stat.st_mode & 07777, folder_stat.st_mode & 07777}
                        : std::pair{0u, 0u});
    // Picks the scripted run by call count, so the first call plays runs_[0]; at() throws if the
    // install makes more calls than were scripted.
    const Run& run = runs_.at(commands.size() - 1);
    for (const auto& line : run.lines) on_line(line);
    return run.result;
  }

  // These fields are mutable because run is a const override; each vector gains one entry per
  // call, in call order.
  mutable std::vector<std::string> commands;
  mutable std::vector<cli::Duration> limits;
  mutable std::vector<fs::path> files;
  mutable std::vector<std::string> scripts;  // what each run's file held
  // First is the script file's mode, second its folder's mode.
  mutable std::vector<std::pair<unsigned, unsigned>> modes;

 private:
  std::vector<Run> runs_;
};

// Holds what install_from's callbacks see and report: the log, the progress phrases, how many
// times the installed command was looked for, and the download outcomes.
struct Attempt {
  MemoryLog log;
  std::vector<std::string> steps;
  int checks = 0;
  bool found = true;
  // One result per download; past the end every download succeeds.
  std::vector<std::expected<void, DownloadError>> downloads;
  std::vector<std::string> urls;
  std::vector<cli::Duration> download_limits;

  // The check callback counts calls and answers found, and the phrase callback collects progress
  // phrases. The download callback records the address and limit, then either returns a scripted
  // error or writes a script naming its download index.
  std::expected<void, std::vector<std::string>> run(const FakeShell& shell) {
    return install_from(
        script(), shell, log,
        [this] {
          ++checks;
          return found;
        },
        [this](std::string_view phrase) { steps.emplace_back(phrase); },
        [this](const Script& from, const fs::path& file,
               cli::Duration within) -> std::expected<void, DownloadError> {
          urls.push_back(from.url);
          download_limits.push_back(within);
          const std::size_t at = urls.size() - 1;
          // Only an error entry changes the outcome; a success entry or an index past the end
          // falls through to writing the file.
          if (at < downloads.size() && !downloads[at]) return downloads[at];
          // The first download writes "echo run 0", the second "echo run 1", so the shell can tell
          // which download each run executed.
          std::ofstream(file) << "echo run " << at << "\n";
          return {};
        });
  }
};

TEST(Install, BothRunsThenTheCheck) {
  // The first run emits one progress line; both runs exit 0.
  FakeShell shell({{{"▸ Installing velmora"}, exited(0)}, {{}, exited(0)}});
  Attempt attempt;
  EXPECT_TRUE(attempt.run(shell).has_value());
  ASSERT_EQ(shell.commands.size(), 2u);
  EXPECT_EQ(shell.commands[0], "/bin/sh '" + shell.files[0].string() + "' --host");
  EXPECT_EQ(shell.commands[1], "/bin/sh '" + shell.files[1].string() + "' --desktop");
  // Each run downloads afresh from the configured address, then runs what it downloaded.
  EXPECT_EQ(attempt.urls, (std::vector<std::string>{script().url, script().url}));
  EXPECT_TRUE(script().url.starts_with("https://"));
  EXPECT_TRUE(script().url.ends_with("/velmora/cli/install.sh"));
  // Run 0's file held "echo run 0" and run 1's held "echo run 1", so each run executed its own
  // fresh download and not a reused file.
  EXPECT_EQ(shell.scripts, (std::vector<std::string>{"echo run 0\n", "echo run 1\n"}));
  // The download and the script share the run's 600 s.
  EXPECT_EQ(attempt.download_limits, (std::vector<cli::Duration>{600s, 600s}));
  // The shell gets what is left of the 600 s after the download; the 10 s margin allows for the
  // time the download callback took.
  for (const auto limit : shell.limits) {
    EXPECT_LE(limit, 600s);
    EXPECT_GT(limit, 590s);
  }
  // The installed command is looked for once, after both runs.
  EXPECT_EQ(attempt.checks, 1);
  // The progress line is logged with the "install: " prefix, then each run's flag and exit code.
  EXPECT_EQ(attempt.log.lines(),
            (std::vector<std::string>{"install: ▸ Installing velmora", "install: --host exit 0",
                                      "install: --desktop exit 0"}));
  // Each run had its own private file, gone afterwards.
  EXPECT_NE(shell.files[0], shell.files[1]);
  // While it ran, each file was 0600 in a 0700 folder, and each folder is removed afterwards.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(shell.modes[i], (std::pair{0600u, 0700u}));
    EXPECT_FALSE(fs::exists(shell.files[i].parent_path()));
  }
}

TEST(Install, PhrasesAreReportedWhenTheyChangeAcrossBothRuns) {
  // Trace: the Node lines and "Installing velmora" all give "Downloading Velmora…" and are
  // reported once. The tmux line changes it. "✓" and plain lines give none, and the last "▸
  // Installing velmora" changes it back. The second run's line gives the same phrase again, so
  // nothing is added across the run boundary.
  FakeShell shell({{{"▸ Installing the Velmora Node runtime", "▸ downloading Node 20", "plain",
                     "▸ Installing velmora", "▸ Installing the managed tmux",
                     "✓ Installing velmora", "▸ Installing velmora"},
                    exited(0)},
                   {{"▸ Installing velmora for the desktop"}, exited(0)}});
  Attempt attempt;
  EXPECT_TRUE(attempt.run(shell).has_value());
  EXPECT_EQ(attempt.steps, (std::vector<std::string>{"Downloading Velmora…", "Installing tmux…",
                                                     "Downloading Velmora…"}));
}

TEST(Install, StepLogIsBoundedPerRun) {
  std::vector<std::string> many;
  for (int i = 1; i <= 250; ++i) many.push_back("✓ step " + std::to_string(i));
  many.insert(many.begin() + 100, "plain text is not logged");
  FakeShell shell({{many, exited(0)}, {many, exited(0)}});
  Attempt attempt;
  EXPECT_TRUE(attempt.run(shell).has_value());
  const auto lines = attempt.log.lines();
  // Per run: 200 step lines, one line saying more were not logged, and the exit line, so 202 per
  // run and 404 in all; the count starts afresh for the second run.
  ASSERT_EQ(lines.size(), 2u * (200 + 2));
  EXPECT_EQ(lines[0], "install: ✓ step 1");
  EXPECT_EQ(lines[199], "install: ✓ step 200");
  EXPECT_EQ(lines[200], "install: --host more step lines not logged");
  EXPECT_EQ(lines[201], "install: --host exit 0");
  EXPECT_EQ(lines[202], "install: ✓ step 1");
  EXPECT_EQ(lines[402], "install: --desktop more step lines not logged");
  EXPECT_EQ(lines[403], "install: --desktop exit 0");
}

TEST(Install, LongStepLineIsLoggedCut) {
  // 600 characters in all; the log keeps 512 characters, with "▸" counted as one character, not by
  // its bytes.
  const std::string line = "▸ " + std::string(598, 's');
  FakeShell shell({{{line}, exited(0)}, {{}, exited(0)}});
  Attempt attempt;
  EXPECT_TRUE(attempt.run(shell).has_value());
  EXPECT_EQ(attempt.log.lines().at(0), "install: ▸ " + std::string(510, 's'));
}

// shown is the error the install returns, log the expected log lines, runs_made the number of
// shell calls, and checks how often the command was looked for.
struct FailureCase {
  const char* what;
  std::vector<Run> runs;
  std::vector<std::string> shown;
  std::vector<std::string> log;
  std::size_t runs_made;
  int checks;
};

TEST(Install, Failures) {
  const auto not_found =
      std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  // Trace of the run 2 case: blank and whitespace-only lines are dropped, "\r\n" ends a line, and
  // stderr follows stdout. That gives one, two, three, four, five, and the last four are shown.
  // Run 1's stdout and the handler's coloured line with no marker appear nowhere.
  const FailureCase cases[] = {
      {.what = "run 1 exits 1 silently",
       .runs = {{{}, exited(1)}},
       .shown = {"Velmora was not installed."},
       .log = {"install: --host exit 1"},
       .runs_made = 1,
       .checks = 0},
      {.what = "run 1 times out silently",
       .runs = {{{}, Output{"", "", std::nullopt, true}}},
       .shown = {"Setup timed out."},
       .log = {"install: --host timed out after 600 s"},
       .runs_made = 1,
       .checks = 0},
      {.what = "run 1 killed",
       .runs = {{{}, Output{"a\nb\n", "", std::nullopt, false}}},
       .shown = {"a", "b"},
       .log = {"install: --host killed by a signal", "install: last: a", "install: last: b"},
       .runs_made = 1,
       .checks = 0},
      {.what = "run 1 cannot start",
       .runs = {{{}, not_found}},
       .shown = {"entity not found"},
       .log = {"install: --host could not start: entity not found"},
       .runs_made = 1,
       .checks = 0},
      {.what = "run 2 exits 2 with output",
       .runs = {{{}, exited(0, "from run 1\n")},
                {{"\x1b[31mbad\x1b[0m"}, exited(2, "one\ntwo\r\n\n   \nthree\n", "four\r\nfive")}},
       .shown = {"two", "three", "four", "five"},
       .log = {"install: --host exit 0", "install: --desktop exit 2", "install: last: two",
               "install: last: three", "install: last: four", "install: last: five"},
       .runs_made = 2,
       .checks = 0},
      {.what = "run 2 cannot start",
       .runs = {{{}, exited(0, "x\n")}, {{}, not_found}},
       .shown = {"entity not found"},
       .log = {"install: --host exit 0", "install: --desktop could not start: entity not found"},
       .runs_made = 2,
       .checks = 0},
      {.what = "run 2 times out with output",
       .runs = {{{}, exited(0)}, {{}, Output{"10%\r50%\n", "", std::nullopt, true}}},
       .shown = {"50%"},
       .log = {"install: --host exit 0", "install: --desktop timed out after 600 s",
               "install: last: 50%"},
       .runs_made = 2,
       .checks = 0},
  };
  // In every case a failed run stops the install before the command is looked for, so checks stays
  // 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeShell shell(c.runs);
    Attempt attempt;
    const auto result = attempt.run(shell);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.shown);
    EXPECT_EQ(attempt.log.lines(), c.log);
    EXPECT_EQ(shell.commands.size(), c.runs_made);
    EXPECT_EQ(attempt.checks, c.checks);
    // Each run's folder is removed even when the run fails.
    for (const auto& file : shell.files) EXPECT_FALSE(fs::exists(file.parent_path()));
  }
}

TEST(Install, AFailedDownloadRunsNothing) {
  struct Case {
    const char* what;
    std::vector<std::expected<void, DownloadError>> downloads;
    std::vector<std::string> shown;
    std::vector<std::string> log;
    std::size_t runs_made;
  };
  // A DownloadError whose first field is false is an ordinary failure; true marks a timeout, which
  // is reported like a shell timeout.
  const auto failure =
      std::unexpected(DownloadError{false, "The requested URL returned error: 404"});
  // The third case shows the reason cut to 120 characters while the log keeps all 300.
  const Case cases[] = {
      {.what = "run 1's download fails",
       .downloads = {failure},
       .shown = {"The install script could not be downloaded.",
                 "The requested URL returned error: 404"},
       .log = {"install: --host download failed: The requested URL returned error: 404"},
       .runs_made = 0},
      {.what = "run 1's download times out",
       .downloads = {std::unexpected(DownloadError{true, "Operation timed out"})},
       .shown = {"Setup timed out."},
       .log = {"install: --host timed out after 600 s"},
       .runs_made = 0},
      {.what = "run 2's download fails",
       .downloads = {{}, std::unexpected(DownloadError{false, std::string(300, 'x')})},
       .shown = {"The install script could not be downloaded.", std::string(120, 'x')},
       .log = {"install: --host exit 0",
               "install: --desktop download failed: " + std::string(300, 'x')},
       .runs_made = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both scripted runs would succeed, so only the download outcomes decide the result; runs_made
    // counts the shell calls that still happened.
    FakeShell shell({{{}, exited(0)}, {{}, exited(0)}});
    Attempt attempt;
    attempt.downloads = c.downloads;
    const auto result = attempt.run(shell);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.shown);
    EXPECT_EQ(attempt.log.lines(), c.log);
    EXPECT_EQ(shell.commands.size(), c.runs_made);
    EXPECT_EQ(attempt.checks, 0);
  }
}

// With velmora absent after two clean exits, the error shows the second run's last output lines
// only; run 1's output is never shown. With no output, the fallback sentence is shown instead.
TEST(Install, CliNotFoundAfterBothRuns) {
  for (const bool printed : {true, false}) {
    FakeShell shell({{{}, exited(0, "run 1 said this\n")},
                     {{}, exited(0, printed ? "installed the desktop app\n" : "")}});
    Attempt attempt;
    attempt.found = false;
    const auto result = attempt.run(shell);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(attempt.checks, 1);
    if (printed) {
      EXPECT_EQ(result.error(), (std::vector<std::string>{"installed the desktop app"}));
      EXPECT_EQ(attempt.log.lines(),
                (std::vector<std::string>{"install: --host exit 0", "install: --desktop exit 0",
                                          "install: velmora not found after it",
                                          "install: last: installed the desktop app"}));
    } else {
      EXPECT_EQ(result.error(), (std::vector<std::string>{"Velmora was not installed."}));
    }
  }
}

}  // namespace
}  // namespace velmora::workflows::install
