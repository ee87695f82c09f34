/*
 * Tests for the terminal-tab follower: checking tty paths, writing the compact JSON tab line,
 * mapping bundle identifiers, strictly parsing select requests, and the TabFollow state machine.
 * The free functions in tabs are checked against tables of inputs and expected results.
 * TabFollowTest starts from a TabFollow that already follows Terminal. It drives that follower
 * through request, next_select, polled, selected, restart and turn_off. It checks each Out
 * returned and the fields left behind: pending, current_tty, failed_polls, failing_since, off and
 * lines. Requests carry Monotonic instants, while polls carry plain integer times in which a span
 * of 60 closes a failure run.
 */
#include <gtest/gtest.h>

#include "follow/tabs.hpp"

using namespace velmora::follow;

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Accepted form, going by these cases: exactly "/dev/ttys" followed by one to four ASCII digits,
// with leading zeros allowed. A trailing space or newline, a missing prefix, another letter case,
// a sign, too many digits or non-ASCII bytes all fail.
TEST(TtyOk, AcceptsOnlyTtysWithOneToFourDigits) {
  const std::pair<const char*, bool> cases[] = {
      {"/dev/ttys0", true},      {"/dev/ttys9999", true},
      {"/dev/ttys042", true},    {"/dev/ttys", false},
      {"/dev/ttys12345", false}, {"/dev/tty001", false},
      {"/dev/ttys01a", false},   {"/dev/ttys1 ", false},
      {"/dev/ttys1\n", false},   {"", false},
      {"dev/ttys1", false},      {"/dev/ttys-1", false},
      {"/dev/TTYS1", false},     {"/dev/ttys\xd9\xa1", false},
  };
  // The tty is streamed after a failed expectation so the message names the case that broke.
  for (const auto& [tty, ok] : cases) EXPECT_EQ(tabs::tty_ok(tty), ok) << tty;
  // A valid path followed by an embedded NUL must still fail, so tty_ok has to judge the full
  // string_view length rather than stop at the first NUL.
  EXPECT_FALSE(tabs::tty_ok(std::string_view("/dev/ttys1\0", 11)));
}

// The line is one compact JSON object with app before tty, and each TabApp is written under its
// wire name, for example Terminal as "terminal-app" and ITerm2 as "iterm". A tty that tty_ok
// rejects gives nullopt instead of a line.
TEST(TabLine, IsCompactWithAppThenTty) {
  EXPECT_EQ(tabs::tab_line(TabApp::Terminal, "/dev/ttys3"),
            R"({"tab":{"app":"terminal-app","tty":"/dev/ttys3"}})");
  EXPECT_EQ(tabs::tab_line(TabApp::ITerm2, "/dev/ttys0"),
            R"({"tab":{"app":"iterm","tty":"/dev/ttys0"}})");
  EXPECT_EQ(tabs::tab_line(TabApp::Ghostty, "/dev/ttys9999"),
            R"({"tab":{"app":"ghostty","tty":"/dev/ttys9999"}})");
  EXPECT_EQ(tabs::tab_line(TabApp::Terminal, "/dev/ttys12345"), std::nullopt);
  EXPECT_EQ(tabs::tab_line(TabApp::Terminal, ""), std::nullopt);
}

// Only exact, case-sensitive identifiers map; a changed case, a trailing space or an empty string
// give nullopt. display_name gives the human name used in log lines, which differs from the wire
// name.
TEST(TabApps, MapExactIdentifiersOnly) {
  EXPECT_EQ(tabs::of_bundle_id("com.apple.Terminal"), TabApp::Terminal);
  EXPECT_EQ(tabs::of_bundle_id("com.googlecode.iterm2"), TabApp::ITerm2);
  EXPECT_EQ(tabs::of_bundle_id("com.mitchellh.ghostty"), TabApp::Ghostty);
  EXPECT_EQ(tabs::of_bundle_id("com.apple.terminal"), std::nullopt);
  EXPECT_EQ(tabs::of_bundle_id("com.apple.Terminal "), std::nullopt);
  EXPECT_EQ(tabs::of_bundle_id(""), std::nullopt);
  EXPECT_EQ(tabs::display_name(TabApp::ITerm2), "iTerm2");
}

// select_of accepts one JSON object whose "select" member is an object holding a string "app"
// equal to a wire name and a string "tty" that passes tty_ok. An optional "raise" must be a real
// boolean and defaults to false. Member order and unknown keys do not matter, JSON escapes such as
// \/ are decoded, and anything after the object is refused.
TEST(SelectOf, ReadsRequestsAndRejectsEverythingElse) {
  // TabSelect is built in the order tty, raise, app.
  const TabSelect iterm{"/dev/ttys4", false, TabApp::ITerm2};
  const std::pair<const char*, std::optional<TabSelect>> cases[] = {
      {R"({"select":{"app":"iterm","tty":"/dev/ttys4"}})", iterm},
      {R"(  {"select":{"tty":"/dev/ttys4","app":"iterm"}} )", iterm},
      {R"({"select":{"app":"iterm","tty":"/dev/ttys4","raise":false,"x":1},"attached":true})",
       iterm},
      {R"({"select":{"app":"ghostty","tty":"/dev/ttys7","raise":true}})",
       TabSelect{"/dev/ttys7", true, TabApp::Ghostty}},
      {R"({"select":{"app":"terminal-app","tty":"\/dev\/ttys1"}})",
       TabSelect{"/dev/ttys1", false, TabApp::Terminal}},
      {R"({"select":{"app":"iterm","tty":"/dev/ttys4","raise":null}})", std::nullopt},
      {R"({"select":{"app":"iterm","tty":"/dev/ttys4","raise":1}})", std::nullopt},
      {R"({"select":{"app":"iterm","tty":"/dev/ttys4","raise":"true"}})", std::nullopt},
      {R"({"select":{"app":"iTerm2","tty":"/dev/ttys4"}})", std::nullopt},
      {R"({"select":{"app":1,"tty":"/dev/ttys4"}})", std::nullopt},
      {R"({"select":{"app":null,"tty":"/dev/ttys4"}})", std::nullopt},
      {R"({"select":{"tty":"/dev/ttys4"}})", std::nullopt},
      {R"({"select":{"app":"iterm"}})", std::nullopt},
      {R"({"select":{"app":"iterm","tty":4}})", std::nullopt},
      {R"({"select":{"app":"iterm","tty":"/dev/ttys12345"}})", std::nullopt},
      {R"({"select":{"app":"iterm","tty":"/dev/ttys4 "}})", std::nullopt},
      {R"({"select":"iterm"})", std::nullopt},
      {R"({"select":{"app":"iterm","tty":"/dev/ttys4"}} x)", std::nullopt},
      {R"({"select":{"app":"iterm","tty":"/dev/ttys4"}}{})", std::nullopt},
      {R"([{"select":{"app":"iterm","tty":"/dev/ttys4"}}])", std::nullopt},
      {R"({"attached":true})", std::nullopt},
      {"", std::nullopt},
      {"{\"select\":{\"app\":\"iterm\",\"tty\":\"/dev/ttys4\xff\"}}", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(tabs::select_of(line), expected) << line;
}

// Surrounding JSON whitespace is allowed. Trailing NULs, bytes before the opening brace, comments,
// duplicate keys at either level that is read, and arrays, objects or null where a string or
// object is read all reject. Values that are never read only need to be valid grammar, even
// numbers out of range or lone surrogate escapes.
TEST(SelectOf, ReadsOnlyWhatTheStrictStatusReaderWouldAlsoRead) {
  using namespace std::string_literals;
  const std::string request = R"({"select":{"app":"iterm","tty":"/dev/ttys4"}})";
  const TabSelect iterm{"/dev/ttys4", false, TabApp::ITerm2};
  const std::pair<std::string, std::optional<TabSelect>> cases[] = {
      {request, iterm},
      {" \t\r\n" + request + "\n", iterm},
      // Deeper values, and "select" members of other objects, are skipped.
      {R"({"x":{"select":{"app":"ghostty"}},"select":{"app":"iterm","y":[{"tty":1}],)"
       R"("tty":"/dev/ttys4"},"z":[[{}]]})",
       iterm},
      {request + "\0junk"s, std::nullopt},
      {request + "\0"s, std::nullopt},
      {"\xEF\xBB\xBF" + request, std::nullopt},
      {R"({"select":{"app":"iterm","tty":"/dev/ttys4"},"select":{"app":"ghostty","tty":"/dev/ttys4"}})",
       std::nullopt},
      {R"({"select":{"app":"ghostty","app":"iterm","tty":"/dev/ttys4"}})", std::nullopt},
      {R"({"select":{"app":"iterm","tty":"/dev/ttys5","tty":"/dev/ttys4"}})", std::nullopt},
      {R"({"select":{"app":"iterm","tty":"/dev/ttys4","raise":true,"raise":false}})", std::nullopt},
      {R"({"select":{"app":["iterm"],"tty":"/dev/ttys4"}})", std::nullopt},
      {R"({"select":{"app":"iterm","tty":{"path":"/dev/ttys4"}}})", std::nullopt},
      {R"({"select":["iterm"]})", std::nullopt},
      {R"({"select":null})", std::nullopt},
      {R"("select")", std::nullopt},
      {request + "/* note */", std::nullopt},
      // Any number and any escape the grammar allows where nothing is read; where "raise" is.
      {R"({"n":1e400,"select":{"app":"iterm","x":["\ud800"],"tty":"/dev/ttys4"},"\udc00":-1e400})",
       iterm},
      {R"({"select":{"app":"iterm","tty":"/dev/ttys4","raise":1e400}})", std::nullopt},
      {R"({"select":{"app":"iterm\ud800","tty":"/dev/ttys4"}})", std::nullopt},
  };
  for (const auto& [line, expected] : cases) {
    // PrintToString escapes the NUL bytes that some lines hold, so failure messages show the whole
    // input.
    EXPECT_EQ(tabs::select_of(line), expected) << ::testing::PrintToString(line);
  }
}

// Each test starts from a follower with Terminal in front, watch running and the device attached,
// which is what makes Terminal the followed app.
class TabFollowTest : public ::testing::Test {
 protected:
  // Terminal in front, watch running, device attached.
  TabFollowTest() {
    follow.front = TabApp::Terminal;
    follow.watch_running = true;
    follow.attached = true;
  }
  // Writes pending directly, as if a select line had arrived at the given time.
  void request(TabSelect select, Monotonic at) { follow.pending = TabFollow::Pending{select, at}; }

  TabFollow follow;
  // t0 lies 1000s past the clock's zero, so tests can subtract 5s without going below it.
  Monotonic t0 = Monotonic{} + 1000s;
};

// next_select consumes pending and pairs the request with whether its app is the one in front. A
// request aged 2s is taken and one aged 2500ms is discarded, so the age limit lies between the
// two.
TEST_F(TabFollowTest, NextSelectTakesRequestsYoungEnoughAndTellsWhetherInFront) {
  const TabSelect terminal{"/dev/ttys1", false, TabApp::Terminal};
  request(terminal, t0);
  EXPECT_EQ(follow.next_select(t0 + 2s), std::pair(terminal, true));
  // Taking a request clears it, so a second call finds nothing.
  EXPECT_EQ(follow.pending, std::nullopt);
  EXPECT_EQ(follow.next_select(t0 + 2s), std::nullopt);

  request(terminal, t0);
  // A request that is too old is dropped rather than kept for a later call.
  EXPECT_EQ(follow.next_select(t0 + 2500ms), std::nullopt);
  EXPECT_EQ(follow.pending, std::nullopt);

  // A clock reading before the arrival counts as no age at all.
  request(terminal, t0);
  EXPECT_EQ(follow.next_select(t0 - 5s), std::pair(terminal, true));

  // With nothing in front, the request is still returned, flagged false.
  follow.front = std::nullopt;
  request(terminal, t0);
  EXPECT_EQ(follow.next_select(t0), std::pair(terminal, false));
}

// A Ghostty request that does not raise is only kept when Ghostty is already in front; a raising
// one is always passed on.
TEST_F(TabFollowTest, GhosttyRequestsThatNeitherRaiseNorTargetTheFrontAreDropped) {
  const TabSelect quiet{"/dev/ttys1", false, TabApp::Ghostty};
  request(quiet, t0);
  EXPECT_EQ(follow.next_select(t0), std::nullopt);

  const TabSelect raising{"/dev/ttys1", true, TabApp::Ghostty};
  request(raising, t0);
  EXPECT_EQ(follow.next_select(t0), std::pair(raising, false));

  follow.front = TabApp::Ghostty;
  request(quiet, t0);
  EXPECT_EQ(follow.next_select(t0), std::pair(quiet, true));
}

// polled sets Out's line only when the tty differs from current_tty, and it then records the new
// tty in current_tty. The lines member stays empty here.
TEST_F(TabFollowTest, PolledSendsTheTabLineOnlyWhenTheTtyChanges) {
  const auto line3 = tabs::tab_line(TabApp::Terminal, "/dev/ttys3");
  EXPECT_EQ(follow.polled(TabApp::Terminal, "/dev/ttys3", 1), (Out{{}, line3}));
  EXPECT_EQ(follow.polled(TabApp::Terminal, "/dev/ttys3", 2), Out{});
  EXPECT_EQ(follow.polled(TabApp::Terminal, "/dev/ttys4", 3),
            (Out{{}, tabs::tab_line(TabApp::Terminal, "/dev/ttys4")}));
  // No tty, or one of another form, changes nothing.
  EXPECT_EQ(follow.polled(TabApp::Terminal, std::optional<std::string>(), 4), Out{});
  // A path that tty_ok rejects is treated like no tty at all, so current_tty keeps the last valid
  // value.
  EXPECT_EQ(follow.polled(TabApp::Terminal, "/dev/pts/3", 5), Out{});
  EXPECT_EQ(follow.current_tty, "/dev/ttys4");
}

// A restart while nothing is followed forgets current_tty, so following Terminal again reports the
// same tty anew.
TEST_F(TabFollowTest, SwitchingAwayAndBackSendsTheSameTabAgain) {
  const auto line = tabs::tab_line(TabApp::Terminal, "/dev/ttys3");
  EXPECT_EQ(follow.polled(TabApp::Terminal, "/dev/ttys3", 1).line, line);
  follow.front = std::nullopt;
  follow.restart();
  follow.front = TabApp::Terminal;
  follow.restart();
  EXPECT_EQ(follow.polled(TabApp::Terminal, "/dev/ttys3", 2).line, line);
  // A restart that keeps following the same terminal keeps the tab.
  follow.restart();
  EXPECT_EQ(follow.polled(TabApp::Terminal, "/dev/ttys3", 3).line, std::nullopt);
}

// A poll for an app other than the followed one, or a poll while the device is detached, gives
// neither a line nor a current_tty.
TEST_F(TabFollowTest, PollOfAnAppNoLongerFollowedGivesNoLine) {
  follow.front = TabApp::Terminal;
  EXPECT_EQ(follow.polled(TabApp::ITerm2, "/dev/ttys3", 1), Out{});
  follow.attached = false;
  EXPECT_EQ(follow.polled(TabApp::Terminal, "/dev/ttys3", 1), Out{});
  EXPECT_EQ(follow.current_tty, std::nullopt);
}

// A failure run starts at the first failed poll, and failing_since records that time. The run's
// count is reported in Out.lines only once a poll arrives 60 or more after the start: here at 70,
// after a run begun at 10. Successful polls in between neither reset nor report the run. Reporting
// clears both fields.
TEST_F(TabFollowTest, FailedPollsAreSummarisedOnceAMinute) {
  const TtyResult failed = std::unexpected(TabFailure::Failed);
  for (std::uint64_t at : {10, 11, 12})
    EXPECT_EQ(follow.polled(TabApp::Terminal, failed, at), Out{});
  for (std::uint64_t at = 13; at < 70; ++at) {
    EXPECT_EQ(follow.polled(TabApp::Terminal, "/dev/ttys3", at).lines.size(), 0u) << at;
  }
  EXPECT_EQ(follow.polled(TabApp::Terminal, "/dev/ttys3", 70).lines,
            std::vector<std::string>{"tabs: 3 polls failed"});
  EXPECT_EQ(follow.failed_polls, 0u);
  EXPECT_EQ(follow.failing_since, std::nullopt);
  // The next failure starts a new run.
  EXPECT_EQ(follow.polled(TabApp::Terminal, failed, 80), Out{});
  EXPECT_EQ(follow.failing_since, 80u);
  EXPECT_EQ(follow.polled(TabApp::Terminal, failed, 140).lines,
            std::vector<std::string>{"tabs: 2 polls failed"});
}

// When restart stops following, an open run is flushed at once into the follower's own lines,
// because no Out is returned.
TEST_F(TabFollowTest, FailuresAreSummarisedAtOnceWhenFollowingStops) {
  const TtyResult failed = std::unexpected(TabFailure::Failed);
  follow.polled(TabApp::Terminal, failed, 10);
  follow.polled(TabApp::Terminal, failed, 11);
  follow.attached = false;
  follow.restart();
  EXPECT_EQ(follow.lines, std::vector<std::string>{"tabs: 2 polls failed"});
  EXPECT_EQ(follow.failed_polls, 0u);
  // A failed poll with nothing followed reports at once.
  EXPECT_EQ(follow.polled(TabApp::Terminal, failed, 12).lines,
            std::vector<std::string>{"tabs: 1 polls failed"});
}

// NotAllowed is permanent. The app is added to off, its pending request is dropped, and followed()
// becomes nullopt. Following stops, so the run still open from the poll at 5 is flushed to lines.
TEST_F(TabFollowTest, PermanentPollFailureTurnsTheTerminalOffOnce) {
  request({"/dev/ttys1", true, TabApp::Terminal}, t0);
  follow.polled(TabApp::Terminal, std::unexpected(TabFailure::Failed), 5);
  EXPECT_EQ(follow.polled(TabApp::Terminal, std::unexpected(TabFailure::NotAllowed), 6).lines,
            std::vector<std::string>{"tabs: Terminal not allowed"});
  EXPECT_EQ(follow.off, std::vector<TabApp>{TabApp::Terminal});
  EXPECT_EQ(follow.pending, std::nullopt);
  EXPECT_EQ(follow.followed(), std::nullopt);
  // Following stopped: the pending failure summary went to the follower's own lines.
  EXPECT_EQ(follow.lines, std::vector<std::string>{"tabs: 1 polls failed"});
  // An app that is already off is not added twice, and a later NoTty result for it logs nothing.
  EXPECT_EQ(follow.selected(TabApp::Terminal, std::unexpected(TabFailure::NoTty)), Out{});
  EXPECT_EQ(follow.off, std::vector<TabApp>{TabApp::Terminal});
}

// Each select result logs one line that names the app by display name. Of these results only NoTty
// turns ITerm2 off, which leaves off with a single entry.
TEST_F(TabFollowTest, SelectedLogsEachOutcome) {
  const std::pair<SelectResult, std::vector<std::string>> cases[] = {
      {true, {"tabs: iTerm2 select ok"}},
      {false, {"tabs: iTerm2 select none"}},
      {std::unexpected(TabFailure::Failed), {"tabs: iTerm2 select failed"}},
      {std::unexpected(TabFailure::NoTty), {"tabs: iTerm2 has no tty"}},
  };
  for (const auto& [result, lines] : cases) {
    EXPECT_EQ(follow.selected(TabApp::ITerm2, result), (Out{lines, std::nullopt}));
  }
  EXPECT_EQ(follow.off, std::vector<TabApp>{TabApp::ITerm2});
}

// NoScripting turns Ghostty off and drops the pending Ghostty request.
TEST_F(TabFollowTest, NoScriptingForGhosttyDropsItsPendingRequest) {
  request({"/dev/ttys2", true, TabApp::Ghostty}, t0);
  EXPECT_EQ(follow.selected(TabApp::Ghostty, std::unexpected(TabFailure::NoScripting)).lines,
            std::vector<std::string>{"tabs: Ghostty has no scripting"});
  EXPECT_EQ(follow.pending, std::nullopt);
  // Another terminal's request stays.
  request({"/dev/ttys2", true, TabApp::ITerm2}, t0);
  // turn_off drops pending only when the request belongs to the app being turned off. It writes
  // into whatever line list it is given, here the follower's own.
  follow.turn_off(TabApp::Terminal, TabFailure::NotAllowed, follow.lines);
  EXPECT_TRUE(follow.pending.has_value());
  // A transient failure turns nothing off.
  follow.turn_off(TabApp::ITerm2, TabFailure::Failed, follow.lines);
  EXPECT_FALSE(follow.is_off(TabApp::ITerm2));
}

}  // namespace
}  // namespace velmora
