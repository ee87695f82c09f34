/*
 * Tests the follow logic: thread_line turns an optional thread title into a one-key JSON line, or
 * into an emptied one when the title breaks its limits. ChatgptFollow decides from four facts when
 * an observer starts, stays or stops, and each start carries a new generation. heard() acts only
 * on reports of the current generation while observing, sending a line only when it differs from
 * the last one sent and warning of a missing observer once per observation. chatgpt_installed and
 * follow_macos::bundle_id are tested through readers the tests supply.
 */
#include "follow/follow.hpp"

#include <gtest/gtest.h>

#include <map>

#include "fake_lists.hpp"
#include "follow/follow_macos.hpp"

using namespace velmora::follow;

namespace velmora {
namespace {

// Builds long titles for the length limits.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// shown goes in verbatim, so callers pass text already in its escaped form.
std::string line_with(std::string_view shown) {
  return "{\"thread\":\"" + std::string(shown) + "\"}";
}

// Rules read from the cases: a title must fit 256 UTF-16 units and the whole line must stay under
// 512 bytes. Control characters, DEL, C1 controls, invalid UTF-8 and surrogates empty the title
// rather than being escaped, while quotes and backslashes are escaped; nullopt and "" both give
// the empty line.
TEST(ThreadLine, ShowsTitlesThatFitAndEmptiesTheRest) {
  const std::string cjk = "\xe4\xb8\xad";        // 3 bytes, 1 UTF-16 unit
  const std::string emoji = "\xf0\x9f\x98\x80";  // 4 bytes, 2 UTF-16 units
  // 256 "x" fit and 257 do not. The 127 four-byte units take only 254 UTF-16 units, yet their 508
  // bytes plus the 13 of {"thread":""} make 521, so the byte limit empties them.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, line_with("")},
      {"", line_with("")},
      {"Fix the build", line_with("Fix the build")},
      {"say \"hi\"", line_with("say \\\"hi\\\"")},
      {"a\\b", line_with("a\\\\b")},
      {"caf\xc3\xa9 / \xc2\xa0", line_with("caf\xc3\xa9 / \xc2\xa0")},
      {repeat("x", 256), line_with(repeat("x", 256))},
      {repeat("x", 257), line_with("")},
      {repeat(emoji, 124), line_with(repeat(emoji, 124))},  // 248 units, 509-byte line
      {repeat(emoji, 127), line_with("")},                  // 254 units, 521-byte line
      {repeat(emoji, 129), line_with("")},
      {repeat(cjk, 200), line_with("")},
      // 498 bytes of value make a 511-byte line; one more byte makes 512.
      {repeat(cjk, 166), line_with(repeat(cjk, 166))},
      {repeat(cjk, 166) + "x", line_with("")},
      // Escaping counts: 250 quotation marks stay within 256 units but not within 512 bytes.
      {repeat("\"", 250), line_with("")},
      {"tab\there", line_with("")},
      {"new\nline", line_with("")},
      {std::string("nul\0", 4), line_with("")},
      {"del\x7f", line_with("")},
      {"c1\xc2\x85", line_with("")},
      {"c1\xc2\x9f", line_with("")},
      {"bad \xff utf-8", line_with("")},
      {"surrogate \xed\xa0\x80", line_with("")},
  };
  for (const auto& [title, line] : cases) {
    EXPECT_EQ(follow::thread_line(title), line) << title.value_or("<none>");
  }
  // 166 three-byte units: 498 + 13 = 511 bytes, the largest line kept.
  const auto kept = follow::thread_line(repeat(cjk, 166));
  EXPECT_EQ(kept.size(), 511u);
  // 100 three-byte units and 156 "x" make 256 UTF-16 units and a 13 + 300 + 156 = 469-byte line,
  // within both limits.
  EXPECT_EQ(follow::thread_line(repeat("\xe2\x82\xac", 100) + repeat("x", 156)).size(),
            13u + 300u + 156u);
}

// observer() compares the wanted state, all four facts true, with observing. It returns Start with
// the next generation on a change to wanted, Stop on a change to unwanted and Keep otherwise.
TEST(ChatgptFollow, ObserverStartsKeepsAndStopsByTheFourFacts) {
  ChatgptFollow follow;
  EXPECT_EQ(follow.observer(), ObserverStep{ObserverStep::Keep{}});
  follow.chatgpt_front = follow.watch_running = follow.attached = follow.trusted = true;
  follow.last_line = "old";
  follow.warned = true;
  // Starting clears last_line and warned, so a new observation sends its first line again and may
  // warn again.
  EXPECT_EQ(follow.observer(), ObserverStep{ObserverStep::Start{1}});
  EXPECT_TRUE(follow.observing);
  EXPECT_EQ(follow.last_line, std::nullopt);
  EXPECT_FALSE(follow.warned);
  EXPECT_EQ(follow.observer(), ObserverStep{ObserverStep::Keep{}});
  follow.attached = false;
  EXPECT_EQ(follow.observer(), ObserverStep{ObserverStep::Stop{}});
  EXPECT_FALSE(follow.observing);
  EXPECT_EQ(follow.observer(), ObserverStep{ObserverStep::Keep{}});
  follow.attached = true;
  // Generations count starts: the second start carries 2.
  EXPECT_EQ(follow.observer(), ObserverStep{ObserverStep::Start{2}});
  // installed and front_known play no part.
  follow.installed = true;
  follow.front_known = true;
  EXPECT_EQ(follow.observer(), ObserverStep{ObserverStep::Keep{}});
  // Each remaining fact alone stops the observer, and restoring it starts a new one.
  for (bool ChatgptFollow::*fact :
       {&ChatgptFollow::chatgpt_front, &ChatgptFollow::watch_running, &ChatgptFollow::trusted}) {
    follow.*fact = false;
    EXPECT_EQ(follow.observer(), ObserverStep{ObserverStep::Stop{}});
    follow.*fact = true;
    EXPECT_TRUE(std::holds_alternative<ObserverStep::Start>(follow.observer().value));
  }
}

Heard title(std::optional<std::string> text) { return Heard{Heard::Title{std::move(text)}}; }
const Heard no_observer{Heard::NoObserver{}};

TEST(ChatgptFollow, HeardSendsChangesOfTheCurrentObservationOnly) {
  ChatgptFollow follow;
  follow.chatgpt_front = follow.watch_running = follow.attached = follow.trusted = true;
  // Before the first observer() call there is no observation, so any report is dropped.
  EXPECT_EQ(follow.heard(0, title("A")), Out{});  // not observing yet
  follow.observer();
  EXPECT_EQ(follow.heard(1, title("A")), (Out{{}, line_with("A")}));
  EXPECT_EQ(follow.heard(1, title("A")), Out{});
  EXPECT_EQ(follow.heard(1, title("B")), (Out{{}, line_with("B")}));
  // No title sends the empty line, and "" then maps to that same line, so nothing is sent.
  EXPECT_EQ(follow.heard(1, title(std::nullopt)), (Out{{}, line_with("")}));
  EXPECT_EQ(follow.heard(1, title("")), Out{});

  follow.trusted = false;
  follow.observer();
  EXPECT_EQ(follow.heard(1, title("C")), Out{});
  follow.trusted = true;
  follow.observer();
  // Reports tagged with the old generation are dropped after a restart.
  EXPECT_EQ(follow.heard(1, title("C")), Out{});  // stale generation
  // The restart cleared last_line, so the empty line is sent again though it matched the one
  // before.
  EXPECT_EQ(follow.heard(2, title("")), (Out{{}, line_with("")}));
  EXPECT_EQ(follow.last_line, line_with(""));
}

TEST(ChatgptFollow, NoObserverIsLoggedOncePerObservation) {
  ChatgptFollow follow;
  follow.chatgpt_front = follow.watch_running = follow.attached = follow.trusted = true;
  follow.observer();
  const Out warning{{"chatgpt: no observer"}, std::nullopt};
  EXPECT_EQ(follow.heard(1, no_observer), warning);
  // warned keeps the warning to once. Generation 0 is not current, and while stopped nothing is
  // warned.
  EXPECT_EQ(follow.heard(1, no_observer), Out{});
  EXPECT_EQ(follow.heard(0, no_observer), Out{});
  follow.attached = false;
  follow.observer();
  EXPECT_EQ(follow.heard(1, no_observer), Out{});
  follow.attached = true;
  follow.observer();
  // A new observation may warn again, now under generation 2.
  EXPECT_EQ(follow.heard(2, no_observer), warning);
}

// chatgpt_installed asks the supplied reader for the bundle's identifier in the system
// Applications folder, then in the one under home, and stops at the first exact match.
TEST(ChatgptInstalled, LooksInBothPlacesForTheRightIdentifier) {
  const std::filesystem::path home = "/home/u";
  const std::filesystem::path apps = "/Applications";
  const auto installed = [&](std::map<std::filesystem::path, std::string> bundles) {
    std::vector<std::filesystem::path> asked;
    const bool found =
        follow::chatgpt_installed(home, apps, [&](const std::filesystem::path& bundle) {
          asked.push_back(bundle);
          const auto it = bundles.find(bundle);
          return it == bundles.end() ? std::nullopt : std::optional(it->second);
        });
    return std::pair{found, asked};
  };
  const std::vector<std::filesystem::path> both{"/Applications/ChatGPT.app",
                                                "/home/u/Applications/ChatGPT.app"};
  // With neither present, both paths are asked, the system folder first.
  EXPECT_EQ(installed({}), std::pair(false, both));
  EXPECT_EQ(installed({{"/Applications/ChatGPT.app", "com.openai.codex"}}).first, true);
  // A match in the first place skips the second.
  EXPECT_EQ(installed({{"/Applications/ChatGPT.app", "com.openai.codex"}}).second.size(), 1u);
  EXPECT_EQ(installed({{"/home/u/Applications/ChatGPT.app", "com.openai.codex"}}),
            std::pair(true, both));
  // Near misses, another identifier or one with a trailing space, count as not installed.
  EXPECT_EQ(installed({{"/Applications/ChatGPT.app", "com.openai.chat"},
                       {"/home/u/Applications/ChatGPT.app", "com.openai.codex "}}),
            std::pair(false, both));
}

using testing::FakeLists;

// bundle_id reads CFBundleIdentifier from the bundle's Contents/Info.plist through the lists
// reader. Only a string value counts; a number, another kind, a missing key or a missing file give
// nullopt.
TEST(BundleId, ReadsAStringIdentifierFromInfoPlist) {
  FakeLists lists;
  lists.files["/A/Good.app/Contents/Info.plist"] = {{"CFBundleIdentifier", std::string("x.y")}};
  lists.files["/A/Number.app/Contents/Info.plist"] = {{"CFBundleIdentifier", std::int64_t{7}}};
  lists.files["/A/Other.app/Contents/Info.plist"] = {
      {"CFBundleIdentifier", platform::PlistOther{}}};
  lists.files["/A/None.app/Contents/Info.plist"] = {{"CFBundleName", std::string("x.y")}};
  EXPECT_EQ(follow_macos::bundle_id(lists, "/A/Good.app"), "x.y");
  EXPECT_EQ(follow_macos::bundle_id(lists, "/A/Number.app"), std::nullopt);
  EXPECT_EQ(follow_macos::bundle_id(lists, "/A/Other.app"), std::nullopt);
  EXPECT_EQ(follow_macos::bundle_id(lists, "/A/None.app"), std::nullopt);
  EXPECT_EQ(follow_macos::bundle_id(lists, "/A/Missing.app"), std::nullopt);
  const auto asked = lists.asked.size();
  // A path that is not valid UTF-8 gives nullopt before the reader is asked, as the unchanged
  // asked count shows.
  EXPECT_EQ(follow_macos::bundle_id(lists, "/A/\xff.app"), std::nullopt);
  EXPECT_EQ(lists.asked.size(), asked);
}

}  // namespace
}  // namespace velmora
