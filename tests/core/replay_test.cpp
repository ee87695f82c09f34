// The replay harness itself: what it accepts, what it rejects, and how a mismatch shows.

#include "replay.hpp"

#include <gtest/gtest.h>

using namespace velmora::core;

namespace velmora {
namespace {

TEST(Replay, RejectsEventsBeforeStartAndBadLines) {
  // feed returns either a value or an error message, and any event before the start line is an
  // error.
  replay::Replay r;
  auto early = r.feed(R"({"event":"tick","now":1})");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "an event before the start line");
  // The start line carries cli_found and now instead of an event.
  ASSERT_TRUE(r.feed(R"({"cli_found":true,"now":0})"));
  // Each bad line goes to the same started replay, and a rejected line leaves it usable for the
  // next. Keys must match exactly, so "cliseen" fails where "cliSeen" is accepted.
  const std::pair<const char*, const char*> bad[] = {
      {"not json", "not JSON"},
      {"[1]", "a line must be a JSON object"},
      {R"({"event":"tock","now":1})", "unknown event \"tock\""},
      {R"({"event":"tick","now":1,"desktop":true})", "tick: unknown key \"desktop\""},
      {R"({"event":"tick","now":-1})", "tick: \"now\" must be a whole number >= 0"},
      {R"({"event":"menu","id":"Quit"})", "menu: unknown id \"Quit\""},
      {R"({"event":"act","action":"Retry"})", "act: unknown action \"Retry\""},
      {R"({"event":"login","done":true,"waiting":"x"})",
       "login: give exactly one of browser, waiting, done, failure"},
      {R"({"event":"status","status":{"attached":true,"notify":"FULL"}})",
       "status: unknown notify \"FULL\""},
      {R"({"event":"installed","ok":true,"lines":["x"]})", "installed: a success carries no lines"},
      {R"({"cli_found":true,"now":0,"saved":{"cliseen":true}})", "saved: unknown key \"cliseen\""},
  };
  for (const auto& [line, message] : bad) {
    auto out = r.feed(line);
    ASSERT_FALSE(out) << line;
    EXPECT_EQ(out.error(), message) << line;
  }
}

TEST(Replay, StartLineBuildsAFreshApp) {
  replay::Replay r;
  // Saved keys are written in camelCase here, for the record's cli_seen and login_item.
  ASSERT_TRUE(r.feed(R"({"cli_found":false,"now":5,"saved":{"cliSeen":true,"loginItem":true}})"));
  ASSERT_TRUE(r.feed(R"({"event":"menu","id":"install"})"));
  EXPECT_EQ(r.app()->model.cli_state, CliState::Installing);
  // A second start line replaces the Installing app with a fresh one, back at Missing. Its output
  // is the new app's effects as a JSON array: the menu, then its log line.
  auto again = r.feed(R"({"cli_found":false,"now":5,"saved":{"cliSeen":true,"loginItem":true}})");
  ASSERT_TRUE(again);
  EXPECT_EQ(r.app()->model.cli_state, CliState::Missing);
  EXPECT_EQ(
      *again,
      R"([{"menu":[{"label":"Velmora removed"},{"item":"Install","id":"install"},"separator",)"
      R"({"item":"About","id":"about"},{"item":"Quit","id":"quit"}]},)"
      R"({"log":"menu: Velmora removed | Install | About | Quit"}])");
}

TEST(Replay, InstallStepPhraseOutlivesItsLine) {
  replay::Replay r;
  ASSERT_TRUE(r.feed(R"({"cli_found":false,"now":0,"saved":{"loginItem":true}})"));
  // An install_step event shows the install screen with the phrase as its only line and keeps the
  // phrase in install_step.
  auto out = r.feed(R"({"event":"install_step","phrase":"Installing tmux…"})");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            R"([{"show":{"screen":"install","phase":"working","lines":["Installing tmux…"]}}])");
  EXPECT_EQ(r.app()->install_step, "Installing tmux…");
}

TEST(Replay, ScenarioParsingAndComparison) {
  // Comment and blank lines are skipped, and surrounding spaces and a trailing \r are dropped.
  // "=>" may stand with or without a space before its JSON.
  const auto steps = replay::parse_scenario(
      "# comment\n"
      "\n"
      "{\"cli_found\":true,\"now\":0,\"saved\":{\"cliSeen\":true,\"loginItem\":true}}\r\n"
      "=> [ \"check_signed_in\" ]\n"
      "  {\"event\":\"menu\",\"id\":\"open_velmora\"}\n"
      "=> [\"open_desktop_app\"]\n"
      "{\"event\":\"menu\",\"id\":\"update\"}\n"
      "=>[{\"open_url\":\"@device_page@\"}]\n");
  ASSERT_TRUE(steps);
  ASSERT_EQ(steps->size(), 3u);
  // Line numbers count every line from 1, comments and blanks included.
  EXPECT_EQ((*steps)[0].line, 3u);
  EXPECT_EQ((*steps)[0].expected_line, 4u);
  EXPECT_EQ((*steps)[1].input, R"({"event":"menu","id":"open_velmora"})");
  const auto results = replay::run(*steps);
  // run compares each step's whole effect list, so leaving entries out fails.
  EXPECT_FALSE(results[0].ok);  // the menu and its log line are missing from the expectation
  EXPECT_TRUE(results[1].ok);
  EXPECT_TRUE(results[2].ok);

  // An expectation with no input before it, or a second expectation for one input, fails to parse.
  EXPECT_FALSE(replay::parse_scenario("=> []\n"));
  EXPECT_FALSE(replay::parse_scenario("{}\n=> []\n=> []\n"));
}

}  // namespace
}  // namespace velmora
