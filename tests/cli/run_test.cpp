// One-shot runs with real children: the simulator where the real search finds it, and small
// shell scripts.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "kit/text.hpp"
#include "support.hpp"

using namespace velmora::cli;

namespace velmora::testing {
namespace {

// The fake environment is emptied before each test so that the locale decision, and with it
// LC_ALL, depends only on what a test sets.
class OneShot : public ::testing::Test {
 protected:
  void SetUp() override { set_fake_env({}); }

  // Runs one command whose behaviour the scenario gives.
  std::expected<Output, std::error_code> run(const std::vector<std::string>& args,
                                             const Json& config, cli::Duration within = 5s) {
    // The scenario is keyed by the label without its "velmora " prefix: for {"auth", "status",
    // "--json"} the label "velmora auth status --json" loses 8 characters and leaves "auth status
    // --json".
    sim_.scenario({{"commands", {{cli::label(args).substr(8), config}}}});
    // A new CLI object is built for each call, after the scenario has been written.
    return sim_.cli(log_)->run(args, within);
  }

  std::vector<std::string> log_lines() const { return log_->lines(); }

  SimHome sim_;
  std::shared_ptr<MemoryLog> log_ = std::make_shared<MemoryLog>();
};

// The handler runs on the calling thread, and a last line without a newline is still delivered.
// stdout_text keeps the raw bytes "a\n\nb"; stderr is empty, the code is 0 and the run did not
// time out.
TEST_F(OneShot, LinesReachTheHandlerInOrderOnTheCallersThread) {
  std::vector<std::string> lines;
  const auto caller = std::this_thread::get_id();
  const auto output = cli::run_lines(shell("printf 'a\\n\\nb'"), 5s, [&](const std::string& line) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    lines.push_back(line);
  });
  ASSERT_TRUE(output);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(*output, (Output{"a\n\nb", "", 0, false}));
}

// Every command writes exactly one log line: "exit N", then the first non-blank standard error
// line trimmed if there is one; "killed by a signal" for a crash; or "timed out after" and the
// deadline in seconds.
TEST_F(OneShot, EndsAndTheirLogLines) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Json config;
    cli::Duration within;
    std::string log;
    std::optional<int> code;
    bool timed_out;
  };
  const std::vector<Case> cases = {
      {.what = "no final newline",
       .args = {"--version"},
       .config = {{"actions", {{{"out", "a"}}, {{"out", ""}}, {{"out_raw", "b"}}}}},
       .within = 5s,
       .log = "velmora --version: exit 0",
       .code = 0,
       .timed_out = false},
      {.what = "exit 3 after a line and a blank one",
       .args = {"auth", "status", "--json"},
       .config = {{"actions", {{{"err", "  disk is full  "}}, {{"err", "   "}}}}, {"exit", 3}},
       .within = 5s,
       .log = "velmora auth status --json: exit 3: disk is full",
       .code = 3,
       .timed_out = false},
      {.what = "exit 4 without standard error",
       .args = {"start", "--if-down"},
       .config = {{"actions", Json::array()}, {"exit", 4}},
       .within = 5s,
       .log = "velmora start --if-down: exit 4",
       .code = 4,
       .timed_out = false},
      {.what = "crash by its own signal",
       .args = {"logs", "export", "--json"},
       .config = {{"actions", {{{"crash", "SEGV"}}}}},
       .within = 5s,
       .log = "velmora logs export --json: killed by a signal",
       .code = std::nullopt,
       .timed_out = false},
      {.what = "within zero",
       .args = {"--version"},
       .config = {{"before", {{{"sleep", 0.2}}}}},
       .within = 0s,
       .log = "velmora --version: timed out after 0 s",
       .code = 0,
       .timed_out = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = log_lines().size();
    const auto output = run(c.args, c.config, c.within);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->timed_out, c.timed_out);
    // The code is only compared for runs that ended before their deadline.
    if (!c.timed_out) {
      EXPECT_EQ(output->code, c.code);
    }
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), before + 1);  // exactly one line per command
    EXPECT_EQ(lines.back(), c.log);
  }
}

// The simulator starts a holder grandchild that sleeps for 30 s and then hangs. At the 1.5 s
// deadline the run reports a timeout with no code, because the kill ended the child, and it logs
// the deadline as "1.5 s".
TEST_F(OneShot, AHangIsKilledWithItsGroupAtTheDeadline) {
  sim_.scenario(
      {{"commands", {{"start --if-down", {{"actions", {{{"holder", 30}}, {{"hang", true}}}}}}}}});
  const auto start = std::chrono::steady_clock::now();
  // Long enough for a loaded machine to start the simulator and its grandchild before the end.
  const auto output = sim_.cli(log_)->run({"start", "--if-down"}, 1500ms);
  const double took = seconds_since(start);
  ASSERT_TRUE(output);
  EXPECT_TRUE(output->timed_out);
  EXPECT_EQ(output->code, std::nullopt);
  EXPECT_GE(took, 1.5);
  EXPECT_LT(took, 6.0);
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{"velmora start --if-down: timed out after 1.5 s"}));
  const auto holders = sim_.records("holder");
  ASSERT_EQ(holders.size(), 1u);
  const pid_t holder = holders[0]["holder"];
  // The grandchild went with the group (it would sleep for 30 s).
  EXPECT_TRUE(reap_adopted(holder, 2000ms));
}

// 400 lines at 10 ms each would take 4 s; the 300 ms deadline still ends the run well under 2 s,
// with lines left unhandled.
TEST_F(OneShot, LinesThatKeepArrivingDoNotHoldTheRunPastTheDeadline) {
  // Every line is there at once and the handler is slow: taking them all would need 4 s.
  std::size_t handled = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto output = cli::run_lines(shell("seq 1 400"), 300ms, [&](const std::string&) {
    ++handled;
    std::this_thread::sleep_for(10ms);
  });
  const double took = seconds_since(start);
  ASSERT_TRUE(output);
  EXPECT_TRUE(output->timed_out);
  EXPECT_LT(handled, 400u);
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 2.0);
}

// The simulator prints its version and exits 0, but the holder keeps the output open. The run
// therefore times out, yet keeps the child's code and the text it printed, and the holder is then
// reaped within 2 s.
TEST_F(OneShot, ABackgroundProcessHoldingTheOutputMeansTimedOutWithTheChildsCode) {
  // Long enough for the simulator to print its version on a loaded machine.
  const auto output = run({"--version"}, {{"before", {{{"holder", 30}}}}}, 2s);
  ASSERT_TRUE(output);
  EXPECT_TRUE(output->timed_out);
  EXPECT_EQ(output->code, 0);
  EXPECT_EQ(output->stdout_text, "2.4.1\n");
  EXPECT_EQ(log_lines().back(), "velmora --version: timed out after 2 s");
  const pid_t holder = sim_.records("holder").at(0)["holder"];
  EXPECT_TRUE(reap_adopted(holder, 2000ms));
}

// head writes 65,537 x's, one more than the line limit, so that line never reaches the handler,
// while stdout_text still holds it, its newline and "short".
TEST_F(OneShot, OverLongLinesAreDroppedButStayInTheTail) {
  std::vector<std::string> lines;
  const std::string script = "head -c 65537 /dev/zero | tr '\\0' x; echo; echo short";
  const auto output =
      cli::run_lines(shell(script), 5s, [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(output);
  EXPECT_EQ(lines, (std::vector<std::string>{"short"}));
  EXPECT_EQ(output->stdout_text, std::string(65537, 'x') + "\nshort\n");
}

// The count of 60010 is 60000 standard output lines plus 10 standard error lines, so the handler
// gets the lines of both streams. The output is longer than tail_bytes and keeps only its newest
// tail_bytes; the short standard error is kept whole.
TEST_F(OneShot, TheTailHoldsExactlyTheNewestBytes) {
  std::string all;
  for (int i = 1; i <= 60000; ++i) all += std::to_string(i) + "\n";
  ASSERT_GT(all.size(), cli::tail_bytes);
  std::size_t count = 0;
  const auto output =
      cli::run_lines(shell("seq 1 60000; seq 1 10 >&2"), 10s, [&](const std::string&) { ++count; });
  ASSERT_TRUE(output);
  EXPECT_EQ(count, 60010u);
  EXPECT_EQ(output->stdout_text, all.substr(all.size() - cli::tail_bytes));
  EXPECT_EQ(output->stderr_text, "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
}

// The bytes 61 ff 62 0a become "a", U+FFFD (EF BF BD), "b" and a newline. Whatever the garbage
// action then writes, the kept text is valid UTF-8.
TEST_F(OneShot, InvalidUtf8IsReplaced) {
  const auto output =
      run({"--version"}, {{"actions", {{{"out_hex", "61 ff 62 0a"}}, {{"garbage", 5000}}}}});
  ASSERT_TRUE(output);
  EXPECT_TRUE(
      output->stdout_text.starts_with("a\xEF\xBF\xBD"
                                      "b\n"));
  EXPECT_TRUE(kit::valid_utf8(output->stdout_text));
}

// A missing program fails with no_such_file_or_directory and a file without the execute bit with
// permission denied; each is logged with the error's own text after "could not start:".
TEST_F(OneShot, StartFailuresAreLoggedWithTheKindsText) {
  auto cli = sim_.cli(log_);
  fs::remove(sim_.cli_path());
  const auto missing = cli->run({"--version"}, 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(log_lines().back(), "velmora --version: could not start: entity not found");

  write_file(sim_.cli_path(), "#!/bin/sh\necho 1.0\n");  // no execute bit
  const auto denied = cli->run({"--version"}, 5s);
  ASSERT_FALSE(denied);
  EXPECT_EQ(log_lines().back(), "velmora --version: could not start: permission denied");

  // Nothing was remembered: the next command finds what is there now.
  fs::remove(sim_.cli_path());
  fs::create_symlink(sim_path(), sim_.cli_path());
  // The same CLI object now runs the symlinked simulator, so failed starts are not cached; the
  // three log lines are the two failures and this run.
  EXPECT_EQ(cli::version(*cli), "2.4.1");
  EXPECT_EQ(log_lines().size(), 3u);
}

// The test blocks SIGUSR1 on this thread and holds a LeakyPipe open during the run; the child's
// record must show neither the mask nor the extra descriptor.
TEST_F(OneShot, TheChildStartsCleanInItsOwnGroup) {
  // Whatever this thread blocks or ignores must not reach the child.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  // The optional lets reset close the pipe right after the run, before the assertions.
  std::optional<LeakyPipe> leak(std::in_place);
  const auto output = run({"--version"}, Json::object());
  leak.reset();
  // The signal mask is restored before any ASSERT can return early and leave SIGUSR1 blocked.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(output);

  const auto starts = sim_.records("start");
  ASSERT_EQ(starts.size(), 1u);
  const Json& start = starts[0];
  // pgid equal to pid means the child leads its own process group, which the group kills in the
  // other tests rely on.
  EXPECT_EQ(start["pgid"], start["pid"]);
  EXPECT_EQ(start["ppid"].get<pid_t>(), ::getpid());
  EXPECT_EQ(start["stdin"], "null");
  EXPECT_EQ(start["sigpipe"], "default");
  EXPECT_EQ(start["blocked"], Json::array());
  EXPECT_EQ(start["argv"], Json::array({sim_.cli_path().string(), "--version"}));
  EXPECT_EQ(start["cwd"], fs::current_path().string());
  // Only the standard streams, whatever this process left open without close-on-exec.
  EXPECT_EQ(start["fds"].get<std::vector<int>>(), (std::vector<int>{0, 1, 2}));
  // The environment: the local bin directory first, a UTF-8 locale, the rest inherited.
  EXPECT_EQ(start["env"]["PATH"], (sim_.home() / ".local/bin").string());
  EXPECT_EQ(start["env"]["LC_ALL"], "C.UTF-8");
  // HOME is compared only when this process has one, to show that inherited variables pass
  // through.
  if (const char* home = std::getenv("HOME")) {
    EXPECT_EQ(start["env"]["HOME"], home);
  }
}

// LANG is UTF-8, so no LC_ALL is added, and the child has LC_ALL only if this process has it. The
// child's PATH is the local bin followed by the start-up PATH.
TEST_F(OneShot, TheChildPathExtendsTheStartupPath) {
  set_fake_env({{"LANG", "en_GB.UTF-8"}});
  sim_.scenario(Json::object());
  const Lookup where = sim_.lookup("/usr/bin:/bin");
  const auto found = cli::find_cli_with(where.home, where.path, where.cli_override, where.var);
  ASSERT_TRUE(found);
  ASSERT_TRUE(VelmoraCli(*found, log_).run({"--version"}, 5s));
  const Json start = sim_.records("start").at(0);
  EXPECT_EQ(start["env"]["PATH"], (sim_.home() / ".local/bin").string() + ":/usr/bin:/bin");
  const char* inherited = std::getenv("LC_ALL");
  EXPECT_EQ(start["env"].contains("LC_ALL"), inherited != nullptr);
}

// Only the trimmed first line of a run that exits 0 is taken, and only when it looks like a plain
// version. A 33-digit line, a prefixed line, an empty first line, a non-zero exit and a crash
// after a good line all give nullopt; an empty config gives the simulator's own 2.4.1.
TEST_F(OneShot, VersionTakesOnlyAStrictFirstLine) {
  struct Case {
    Json config;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {.config = {{"actions", {{{"out", "  1.2.3-beta+7  "}}, {{"out", "ignored"}}}}},
       .version = "1.2.3-beta+7"},
      {.config = {{"actions", {{{"out", std::string(33, '1')}}}}}, .version = std::nullopt},
      {.config = {{"actions", {{{"out", "velmora 1.2.3"}}}}}, .version = std::nullopt},
      {.config = {{"actions", {{{"out", ""}}, {{"out", "1.2.3"}}}}}, .version = std::nullopt},
      {.config = {{"actions", {{{"out", "1.2.3"}}}}, {"exit", 1}}, .version = std::nullopt},
      {.config = {{"actions", {{{"out", "1.2.3"}}, {{"crash", "ABRT"}}}}}, .version = std::nullopt},
      {.config = Json::object(), .version = "2.4.1"},
  };
  for (const auto& c : cases) {
    sim_.scenario({{"commands", {{"--version", c.config}}}});
    EXPECT_EQ(cli::version(*sim_.cli(log_)), c.version) << c.config.dump();
  }
}

// The node link points at the simulator, and the velmora-sim.json beside it sets the version to
// 9.9.9. The pointer text has a leading space and a trailing newline.
TEST_F(OneShot, NodeFormRunsTheEntryPointWithTheSameLabel) {
  const fs::path runtime = sim_.home() / ".velmora" / "runtime";
  const fs::path entry = sim_.home() / ".velmora" / "cli" / "cli.js";
  fs::create_directories(runtime / "v20");
  fs::create_symlink(sim_path(), runtime / "v20" / "node");
  write_file(entry, "// the CLI\n");
  write_file(runtime / "current-node", " " + (runtime / "v20" / "node").string() + "\n");
  write_file(runtime / "v20" / "velmora-sim.json", R"({"version":"9.9.9"})");
  auto cli = sim_.cli(log_);
  EXPECT_EQ(cli::version(*cli), "9.9.9");
  // The log label stays "velmora --version" although the program run is node.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"velmora --version: exit 0"}));
  // The first record line is the start record, whose argv is node, then the entry point, then the
  // command.
  std::ifstream in(runtime / "v20" / "velmora-sim.record.jsonl");
  std::string first;
  std::getline(in, first);
  const Json start = Json::parse(first);
  EXPECT_EQ(start["argv"],
            Json::array({(runtime / "v20" / "node").string(), entry.string(), "--version"}));
}

}  // namespace
}  // namespace velmora::testing
