// The effects the runner carries out besides the watch: the CLI search, the workers and their
// answers against the simulated CLI, the sign-in slot, the opener, the login item, the state
// file, the log and the updater.

#include <gtest/gtest.h>

#include "runner_tests.hpp"

namespace velmora {
namespace {

using namespace testing::runner_tests;
using testing::FakeUpdater;

// run gives these UI effects back to its caller unchanged, since it does not act on them itself. A
// Log effect is consumed instead: it is written to the journal and run returns nothing.
TEST(RunnerEffects, HandsBackTheFiveUiEffectsUnchanged) {
  Harness bench;
  Runner runner = bench.start();
  const std::vector<Effect> handed_back = {
      Effect{Effect::Menu{{MenuItem{MenuItem::Label{"Dial attached"}}}}},
      Effect{Effect::Show{View{{"line"}, Screen::SignIn, Phase::Browser}}},
      Effect{Effect::About{"credits"}},
      Effect{Effect::Quit{}},
      Effect{Effect::Relaunch{}},
  };
  for (const Effect& effect : handed_back) {
    EXPECT_EQ(runner.run(effect), std::optional<Effect>(effect));
  }
  EXPECT_EQ(runner.run(Effect{Effect::Log{"kept"}}), std::nullopt);
  EXPECT_EQ(bench.journal->entries(), (Entries{"log: kept"}));
}

TEST(RunnerEffects, FindCliAnswersWithTheSearchAndKeepsItsOutcome) {
  Harness bench;
  Runner runner = bench.start();
  // With the simulated CLI in place the direct search succeeds. The later FindCli effects report
  // their outcome as an event.
  EXPECT_TRUE(runner.find_cli());
  runner.run(Effect{Effect::FindCli{}});
  // Removing the file makes the next search fail. That failure replaces the earlier result rather
  // than leaving the old path in place.
  std::filesystem::remove(bench.home.cli_path());
  runner.run(Effect{Effect::FindCli{}});
  // The failed search cleared the located CLI: the watch is not even tried.
  runner.run(Effect{Effect::StartWatch{}});
  EXPECT_EQ(bench.journal->entries(),
            (Entries{"event: cli_found true", "event: cli_found false", "event: cli_found false"}));
  // The generation still being zero shows that StartWatch never began a watch.
  EXPECT_EQ(runner.shared()->watch_generation->value, 0u);
}

// Answered before run returns, without a thread.
TEST(RunnerEffects, EffectsThatNeedWhatIsMissingAnswerAtOnce) {
  struct Case {
    Effect effect;
    std::string answer;
  };
  // None of these harnesses has searched for the CLI or has an updater. Every effect that needs
  // the CLI answers cli_found false. Log export answers with failure 1. Both the update check and
  // the install answer update_found none rather than a failure.
  const std::vector<Case> cases = {
      {.effect = Effect{Effect::StartWatch{}}, .answer = "event: cli_found false"},
      {.effect = Effect{Effect::StartDevice{}}, .answer = "event: cli_found false"},
      {.effect = Effect{Effect::CheckSignedIn{}}, .answer = "event: cli_found false"},
      {.effect = Effect{Effect::CheckCliVersion{}}, .answer = "event: cli_found false"},
      {.effect = Effect{Effect::SignIn{}}, .answer = "event: cli_found false"},
      {.effect = Effect{Effect::ExportLogs{}}, .answer = "event: logs_exported failure 1"},
      {.effect = Effect{Effect::CheckUpdate{}}, .answer = "event: update_found none"},
      {.effect = Effect{Effect::InstallUpdate{}}, .answer = "event: update_found none"},
  };
  for (const Case& c : cases) {
    Harness bench;  // no CLI searched for yet, no updater
    Runner runner = bench.start();
    runner.run(c.effect);
    EXPECT_EQ(bench.journal->entries(), (Entries{c.answer})) << c.answer;
  }
}

TEST(RunnerEffects, WorkersAnswerFromTheSimulatedCli) {
  struct Case {
    Json scenario;
    Effect effect;
    std::string answer;
  };
  // Each scenario drives the simulated CLI. Its commands map is keyed by the argument text, so
  // start --if-down exiting with 1 yields started false. A --version entry with an empty action
  // list prints no version, answered as none. An empty scenario uses the defaults: started, signed
  // in, version 2.4.1.
  const std::vector<Case> cases = {
      {.scenario = Json::object(),
       .effect = Effect{Effect::StartDevice{}},
       .answer = "event: started true"},
      {.scenario = {{"commands", {{"start --if-down", {{"exit", 1}}}}}},
       .effect = Effect{Effect::StartDevice{}},
       .answer = "event: started false"},
      {.scenario = Json::object(),
       .effect = Effect{Effect::CheckSignedIn{}},
       .answer = "event: signed_in true"},
      {.scenario = {{"signed_in", false}},
       .effect = Effect{Effect::CheckSignedIn{}},
       .answer = "event: signed_in false"},
      {.scenario = Json::object(),
       .effect = Effect{Effect::CheckCliVersion{}},
       .answer = "event: cli_version 2.4.1"},
      {.scenario = {{"commands", {{"--version", {{"actions", Json::array()}}}}}},
       .effect = Effect{Effect::CheckCliVersion{}},
       .answer = "event: cli_version none"},
  };
  for (const Case& c : cases) {
    Harness bench;
    bench.home.scenario(c.scenario);
    Runner runner = bench.start();
    ASSERT_TRUE(runner.find_cli());
    // The worker answers later; run itself returns without waiting for the CLI.
    EXPECT_EQ(runner.run(c.effect), std::nullopt);
    // Only event lines are compared, because the worker may also log. Exactly one event must come
    // back per effect.
    ASSERT_TRUE(bench.journal->wait_prefix("event: ")) << c.answer;
    EXPECT_EQ(bench.journal->only("event: "), (Entries{c.answer}));
  }
}

// While the worker holds them, the jobs of a batch start nothing; the quick effects after them
// (here the watch, started at once) do not wait for their processes. Released, they begin in
// their order and answer as before.
TEST(RunnerEffects, HeldJobsBeginWhenReleased) {
  Harness bench;
  Runner runner = bench.start();
  ASSERT_TRUE(runner.find_cli());
  // Only the answers of the two held jobs are collected. The watch started alongside them also
  // produces events, and those must not count.
  const auto answers = [&] {
    Entries found;
    for (const auto& entry : bench.journal->entries()) {
      if (entry.starts_with("event: signed_in") || entry.starts_with("event: cli_version")) {
        found.push_back(entry);
      }
    }
    return found;
  };
  // Holding must come before the batch is run; jobs run before this call would start at once.
  runner.hold_jobs();
  runner.run(Effect{Effect::CheckSignedIn{}});
  runner.run(Effect{Effect::CheckCliVersion{}});
  runner.run(Effect{Effect::StartWatch{}});
  ASSERT_TRUE(testing::wait_until([&] { return !bench.started("hardware watch --json").empty(); }));
  std::vector<std::string> commands;
  // The simulated CLI records every process it starts. Seeing only the watch proves the held jobs
  // launched nothing.
  for (const auto& record : bench.home.records("start")) commands.push_back(record["command"]);
  EXPECT_EQ(commands, (std::vector<std::string>{"hardware watch --json"}));
  EXPECT_TRUE(answers().empty());

  runner.start_held_jobs();
  ASSERT_TRUE(testing::wait_until([&] { return answers().size() == 2; }));
  auto got = answers();
  // Released jobs begin in order, but they may finish in either order, so the answers are sorted
  // before comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Entries{"event: cli_version 2.4.1", "event: signed_in true"}));
  // Nothing is held any more: the next job starts at once.
  runner.run(Effect{Effect::CheckSignedIn{}});
  EXPECT_TRUE(testing::wait_until([&] { return answers().size() == 3; }));
}

TEST(RunnerEffects, LogExportAnswersWithTheShownPath) {
  Harness bench;
  // The export directory lies under the test home. The answer shows that home shortened to ~,
  // followed by a name that begins velmora-logs-.
  bench.home.scenario({{"export_dir", (bench.home.home() / "Downloads").string()}});
  Runner runner = bench.start();
  ASSERT_TRUE(runner.find_cli());
  runner.run(Effect{Effect::ExportLogs{}});
  ASSERT_TRUE(bench.journal->wait_prefix("event: logs_exported"));
  const auto events = bench.journal->only("event: ");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("event: logs_exported ~/Downloads/velmora-logs-")) << events[0];
}

TEST(RunnerEffects, UpdaterAnswers) {
  struct Case {
    std::expected<std::optional<std::string>, UpdateFailure> found;
    std::expected<void, UpdateFailure> installed;
    Effect effect;
    std::string answer;
  };
  // Each case sets what the fake updater returns. A found version is echoed, and no version gives
  // none. A failure is written by its number: Check appears as 0 and Signature as 2, as these
  // cases expect.
  const std::vector<Case> cases = {
      {.found = std::optional<std::string>("1.2.3"),
       .installed = {},
       .effect = Effect{Effect::CheckUpdate{}},
       .answer = "event: update_found 1.2.3"},
      {.found = std::optional<std::string>(),
       .installed = {},
       .effect = Effect{Effect::CheckUpdate{}},
       .answer = "event: update_found none"},
      {.found = std::unexpected(UpdateFailure::Check),
       .installed = {},
       .effect = Effect{Effect::CheckUpdate{}},
       .answer = "event: update_failed 0"},
      {.found = {},
       .installed = {},
       .effect = Effect{Effect::InstallUpdate{}},
       .answer = "event: update_installed"},
      {.found = {},
       .installed = std::unexpected(UpdateFailure::Signature),
       .effect = Effect{Effect::InstallUpdate{}},
       .answer = "event: update_failed 2"},
  };
  for (const Case& c : cases) {
    Harness bench;
    auto updater = std::make_shared<FakeUpdater>();
    updater->found = c.found;
    updater->installed = c.installed;
    bench.updater = updater;
    Runner runner = bench.start();
    runner.run(c.effect);
    ASSERT_TRUE(bench.journal->wait_prefix("event: ")) << c.answer;
    EXPECT_EQ(bench.journal->entries(), (Entries{c.answer}));
  }
}

TEST(RunnerEffects, InstallWithoutAShellIsNotSupported) {
  Harness bench;
  Runner runner = bench.start();
  // The bench has no shell, so installing the CLI answers with failure and the message "Not
  // supported here." instead of starting anything.
  runner.run(Effect{Effect::InstallCli{}});
  ASSERT_TRUE(bench.journal->wait_prefix("event: "));
  EXPECT_EQ(bench.journal->entries(), (Entries{"event: installed false | Not supported here."}));
}

TEST(RunnerEffects, OpenerArgumentsAndItsFailureLine) {
  struct Case {
    Effect effect;
    std::vector<std::string> args;
    std::string label;
  };
  const std::vector<Case> cases = {
      {.effect = Effect{Effect::OpenUrl{"https://example.com/a"}},
       .args = {"https://example.com/a"},
       .label = "browser"},
      {.effect = Effect{Effect::OpenDesktopApp{}},
       .args = {"-b", "ai.ostrevalde.velmora"},
       .label = "desktop app"},
      {.effect = Effect{Effect::Reveal{"/tmp/x/logs.zip"}},
       .args = {"-R", "/tmp/x/logs.zip"},
       .label = "logs"},
      {.effect = Effect{Effect::OpenAccessibilitySettings{}},
       .args = {"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
       .label = "accessibility settings"},
  };
  for (const Case& c : cases) {
    // Each effect is run once with a working opener and once with a failing one. The arguments
    // passed are the same either way. Success logs nothing, and failure logs one line with the
    // effect's label and the error's message.
    for (const bool fails : {false, true}) {
      Harness bench;
      // The message for this error code, "No such file or directory", is the text the expected log
      // line ends with.
      if (fails) bench.opener->error = std::make_error_code(std::errc::no_such_file_or_directory);
      Runner runner = bench.start();
      runner.run(c.effect);
      EXPECT_EQ(bench.opener->calls, (std::vector<std::vector<std::string>>{c.args}));
      const Entries logged =
          fails ? Entries{"log: " + c.label + ": could not open: No such file or directory"}
                : Entries{};
      EXPECT_EQ(bench.journal->entries(), logged);
    }
  }
}

TEST(RunnerEffects, LoginItemIsLoggedBeforeItsAnswer) {
  Harness bench;
  Runner runner = bench.start();
  runner.run(Effect{Effect::RegisterLoginItem{}});
  // The first registration uses the fake's default success. Setting a failure before the second
  // call makes the two runs show both outcomes, each logged before its event.
  bench.login_item->answer = std::unexpected(std::string("Login item not added (error 13)."));
  runner.run(Effect{Effect::RegisterLoginItem{}});
  EXPECT_EQ(bench.journal->entries(),
            (Entries{"log: login item: registered", "event: login_item true",
                     "log: login item: not registered: Login item not added (error 13).",
                     "event: login_item false"}));
}

TEST(RunnerEffects, SaveFailureIsOneLogLineAndAccessibilityPromptGoesToTheDoor) {
  Harness bench;
  Runner runner = bench.start();
  // A successful save logs nothing. Only the failing one after it writes a line, carrying the
  // error text.
  runner.run(Effect{Effect::Save{Saved{}}});
  bench.state->answer = std::unexpected(SaveError{"No space left on device"});
  runner.run(Effect{Effect::Save{Saved{}}});
  runner.run(Effect{Effect::PromptAccessibility{}});
  EXPECT_EQ(bench.journal->entries(),
            (Entries{"log: state: could not save: No space left on device"}));
  // The accessibility prompt goes straight to the follow door, counted once, and adds nothing to
  // the journal.
  EXPECT_EQ(bench.follow->prompts, 1);
}

TEST(RunnerEffects, SignInReportsThroughTheSink) {
  Harness bench;
  Runner runner = bench.start();
  ASSERT_TRUE(runner.find_cli());
  runner.run(Effect{Effect::SignIn{}});
  ASSERT_TRUE(bench.journal->wait_prefix("event: login done"));
  // The login child reports three stages in order: the browser link, waiting, then done.
  EXPECT_EQ(bench.journal->only("event: "),
            (Entries{"event: login browser https://auth.velmora.example/device?code=WDJB-MJHT",
                     "event: login waiting", "event: login done"}));
  // Ended by itself: a cancel now does nothing.
  runner.run(Effect{Effect::CancelSignIn{}});
  // The sign-in already finished, so its slot is empty and a cancel has nothing to log.
  EXPECT_EQ(bench.journal->count("log: sign-in: cancelled"), 0u);
}

TEST(RunnerEffects, SecondSignInCancelsTheFirstBeforeItsChildStarts) {
  Harness bench;
  // A 30-second delay keeps the first login waiting, so the second SignIn finds it still running.
  bench.home.scenario({{"login", {{"delay", 30}}}});
  Runner runner = bench.start();
  ASSERT_TRUE(runner.find_cli());
  runner.run(Effect{Effect::SignIn{}});
  ASSERT_TRUE(bench.journal->wait_prefix("event: login waiting"));
  runner.run(Effect{Effect::SignIn{}});
  // Cancelled on the worker thread, before the second child was started.
  EXPECT_EQ(bench.journal->count("log: sign-in: cancelled"), 1u);
  // Both login children were started, the second only after the first was cancelled.
  ASSERT_TRUE(testing::wait_until([&] { return bench.started("login --json").size() == 2; }));
  runner.run(Effect{Effect::CancelSignIn{}});
  runner.run(Effect{Effect::CancelSignIn{}});  // nothing left to cancel
  // Only the first cancel acts; the second finds the slot empty. That gives two cancellations in
  // all: one by the second SignIn and one by the first CancelSignIn.
  EXPECT_EQ(bench.journal->count("log: sign-in: cancelled"), 2u);
  // Every login child has exited and none reported done, so cancelling stops the process and
  // suppresses its final answer.
  EXPECT_TRUE(testing::all_gone(bench.started("login --json")));
  EXPECT_EQ(bench.journal->count("event: login done"), 0u);
}

TEST(RunnerEffects, SignInWhoseChildCannotStart) {
  Harness bench;
  Runner runner = bench.start();
  ASSERT_TRUE(runner.find_cli());
  // The CLI was found and then deleted, so the login child cannot be started. The failure is
  // logged with the command line and the system's message. Sign-in then ends with a done event
  // that carries a failure line.
  std::filesystem::remove(bench.home.cli_path());
  runner.run(Effect{Effect::SignIn{}});
  EXPECT_EQ(bench.journal->entries(),
            (Entries{"log: velmora login --json: could not start: entity not found",
                     "event: login done Sign-in did not finish."}));
}

}  // namespace
}  // namespace velmora
