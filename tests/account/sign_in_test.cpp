// Sign-in attempts against the simulated CLI: the real child, its threads, the time limits,
// the cancel and its races, and the drain after the end.

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "journal.hpp"
#include "support.hpp"
#include "workflows/account.hpp"

using namespace velmora::workflows;

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::Journal;
using testing::Json;
using testing::SimHome;

constexpr const char* ended_prefix = "log: velmora login --json: ";

Json authorize_out(const std::string& url) {
  return {{"out", Json{{"type", "authorize_url"}, {"url", url}}.dump()}};
}
Json result_out(const std::string& status) {
  return {{"out", Json{{"type", "result"}, {"status", status}}.dump()}};
}

struct SignIn : ::testing::Test {
  SimHome home;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();

  void actions(Json list) {
    home.scenario({{"commands", {{"login --json", {{"actions", std::move(list)}}}}}});
  }

  Login start(cli::Duration within = 10s, cli::Duration grace = 5s) {
    auto login = login_within(*home.cli(journal), journal, journal->sink(), within, grace);
    EXPECT_TRUE(login.has_value());
    return std::move(*login);
  }

  pid_t child_pid() const {
    const auto starts = home.records("start");
    return starts.empty() ? -1 : starts.back()["pid"].get<pid_t>();
  }
};

TEST_F(SignIn, SucceedsWithTheDefaultFlow) {
  const Login login = start();
  ASSERT_TRUE(journal->wait_entry("event: done"));
  ASSERT_TRUE(journal->wait_prefix(ended_prefix));
  EXPECT_EQ(journal->only("event: "),
            (std::vector<std::string>{
                "event: browser https://auth.velmora.example/device?code=WDJB-MJHT",
                "event: waiting Waiting for you to approve the sign-in in your browser…",
                "event: done"}));
  // The end line comes from the child's reaper, a thread of its own: only its presence counts.
  EXPECT_EQ(journal->only("log: sign-in: "),
            (std::vector<std::string>{"log: sign-in: browser https://auth.velmora.example/device",
                                      "log: sign-in: waiting", "log: sign-in: result success"}));
  EXPECT_EQ(journal->only(ended_prefix),
            (std::vector<std::string>{"log: velmora login --json: exit 0"}));
  // Standard input is a pipe that nothing writes to.
  EXPECT_EQ(home.records("start").at(0)["stdin"], "pipe");
}

TEST_F(SignIn, FailureResultCarriesItsMessage) {
  home.scenario(
      {{"login", {{"status", "expired"}, {"code", "E42"}, {"message", "The code expired."}}}});
  const Login login = start();
  ASSERT_TRUE(journal->wait_prefix("event: done"));
  EXPECT_EQ(journal->only("event: ").back(), "event: done The code expired.");
  EXPECT_TRUE(journal->wait_entry("log: sign-in: result error E42"));
}

TEST_F(SignIn, SuccessDoesNotDependOnTheExitCode) {
  actions({result_out("success"), {{"exit", 3}}});
  const Login login = start();
  ASSERT_TRUE(journal->wait_prefix("event: done"));
  ASSERT_TRUE(journal->wait_entry("log: velmora login --json: exit 3"));
  EXPECT_EQ(journal->only("event: "), (std::vector<std::string>{"event: done"}));
}

TEST_F(SignIn, OutputEndedWithoutResult) {
  for (const Json& end : {Json{{"exit", 0}}, Json{{"crash", "SEGV"}}}) {
    SCOPED_TRACE(end.dump());
    journal = std::make_shared<Journal>();
    actions({authorize_out("https://a.example/x"), end});
    const Login login = start();
    ASSERT_TRUE(journal->wait_prefix("event: done"));
    EXPECT_EQ(journal->only("event: "),
              (std::vector<std::string>{"event: browser https://a.example/x",
                                        "event: done Sign-in did not finish."}));
    EXPECT_TRUE(journal->wait_prefix(ended_prefix));
    const auto entries = journal->entries();
    EXPECT_NE(std::find(entries.begin(), entries.end(), "log: sign-in: no result"), entries.end());
  }
}

TEST_F(SignIn, ChildThatNeverEndsIsStoppedAtTheEndOfTheWindow) {
  actions({authorize_out("https://a.example/x"), {{"hang", true}}});
  const auto begun = std::chrono::steady_clock::now();
  const Login login = start(400ms, 1s);
  ASSERT_TRUE(journal->wait_entry("event: done Sign-in did not finish."));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 400ms);
  // The stop's SIGTERM ends the child; its end line follows.
  ASSERT_TRUE(journal->wait_entry("log: velmora login --json: killed by a signal"));
  const auto entries = journal->entries();
  const auto no_result = std::find(entries.begin(), entries.end(), "log: sign-in: no result");
  const auto done =
      std::find(entries.begin(), entries.end(), "event: done Sign-in did not finish.");
  EXPECT_LT(no_result, done);
  // A later cancel finds the attempt over: nothing is logged.
  login.cancel();
  EXPECT_EQ(journal->only("log: sign-in: cancelled").size(), 0u);
}

TEST_F(SignIn, CancelBeforeTheResultStopsTheChildAndSilencesTheAttempt) {
  actions({authorize_out("https://a.example/x"), {{"sleep", 5}}, result_out("success")});
  const Login login = start();
  ASSERT_TRUE(journal->wait_prefix("event: browser"));
  login.cancel();
  ASSERT_TRUE(journal->wait_entry("log: velmora login --json: killed by a signal"));
  login.cancel();  // the second finds the slot empty
  EXPECT_EQ(journal->only("event: "),
            (std::vector<std::string>{"event: browser https://a.example/x"}));
  EXPECT_EQ(journal->only("log: sign-in: cancelled").size(), 1u);
}

TEST_F(SignIn, ResultPrintedAfterTheCancelIsNotReported) {
  // The child survives the SIGTERM and still prints a success before it exits.
  actions({{{"ignore_term", true}},
           authorize_out("https://a.example/x"),
           {{"sleep", 0.3}},
           result_out("success"),
           {{"exit", 0}}});
  const Login login = start();
  ASSERT_TRUE(journal->wait_prefix("event: browser"));
  login.cancel();
  ASSERT_TRUE(journal->wait_entry("log: velmora login --json: exit 0"));
  // The sign-in thread sees the end of the output at about the same time as the reaper; once it
  // has let go of the killer slot it has reported all it ever will.
  ASSERT_TRUE(testing::wait_released(login.killer, 1));
  EXPECT_EQ(journal->only("event: "),
            (std::vector<std::string>{"event: browser https://a.example/x"}));
  EXPECT_EQ(journal->only("log: sign-in: "),
            (std::vector<std::string>{"log: sign-in: browser https://a.example/x",
                                      "log: sign-in: cancelled"}));
  EXPECT_EQ(home.records("term").size(), 1u);
}

TEST_F(SignIn, CancelAfterTheResultDoesNothingAndTheDrainEndsAfterItsGrace) {
  // After its result the child prints more and keeps running until its input closes, which
  // happens when the sign-in thread lets go of the child at the end of the drain.
  actions({result_out("success"),
           {{"out", Json{{"type", "waiting"}, {"message", "late"}}.dump()}},
           {{"read_to_end", true}},
           {{"exit", 0}}});
  const Login login = start(10s, 1s);
  ASSERT_TRUE(journal->wait_entry("event: done"));
  const auto done_at = std::chrono::steady_clock::now();
  login.cancel();
  ASSERT_TRUE(journal->wait_entry("log: velmora login --json: exit 0", 5000ms));
  // Seen a little after the result, so somewhat less than the grace has passed here.
  EXPECT_GE(std::chrono::steady_clock::now() - done_at, 700ms);
  EXPECT_EQ(journal->only("event: "), (std::vector<std::string>{"event: done"}));
  EXPECT_TRUE(journal->only("log: sign-in: cancelled").empty());
  EXPECT_TRUE(home.records("term").empty());
  EXPECT_EQ(home.records("stdin_end").size(), 1u);
}

TEST_F(SignIn, ChildThatCannotStartGivesTheError) {
  const auto cli = home.cli(journal);
  std::filesystem::remove(home.cli_path());
  const auto login = login_within(*cli, journal, journal->sink(), 10s, 1s);
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(
      journal->entries(),
      (std::vector<std::string>{"log: velmora login --json: could not start: entity not found"}));
}

}  // namespace
}  // namespace velmora
