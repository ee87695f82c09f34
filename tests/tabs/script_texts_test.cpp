/*
 * Checks, as plain text and line by line, the AppleScript that tabs_macos::source gives for each
 * terminal. Each text must start with two comment lines naming its raw codes, then an app_id line.
 * It must name the terminal's objects only by raw codes and check that the terminal runs before
 * any tell. Its work must be bounded by a two-second timeout, and focus_tty must hand off to
 * select_tty.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "follow/tabs_macos.hpp"

using namespace velmora::follow;

namespace velmora {
namespace {

// Splits on line feeds with getline, so a final line feed adds no empty line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Drops leading spaces and tabs; an all-blank line becomes empty.
std::string trimmed(const std::string& line) {
  const auto start = line.find_first_not_of(" \t");
  return start == std::string::npos ? "" : line.substr(start);
}

struct Expected {
  TabApp app;
  std::vector<std::string> codes;
};

// The raw codes each script must name in its header and also use in its body.
const Expected terminals[] = {
    {.app = TabApp::Terminal,
     .codes = {"«class cwin»", "«property pvis»", "«property pidx»", "«property tcnt»",
               "«class ttab»", "«property ttty»"}},
    {.app = TabApp::ITerm2,
     .codes = {"«class cwin»", "«property pvis»", "«property Crwn»", "«property Wcsn»",
               "«class Trmt»", "«class Trms»", "«property Stty»", "«event Itrmslct»"}},
    {.app = TabApp::Ghostty,
     .codes = {"«class Gwnd»", "«property GFWn»", "«property GWsT»", "«class Gtab»",
               "«property GTfT»", "«class Gtrm»", "«property Gtty»", "«event GhstSlTb»"}},
};

TEST(ScriptTexts, BeginWithTheirCodesAndTheTerminalsIdentifier) {
  for (const auto& [app, codes] : terminals) {
    const auto lines = lines_of(tabs_macos::source(app));
    ASSERT_GT(lines.size(), 3u);
    // The third line must set app_id to the identifier that tabs::bundle_id gives.
    EXPECT_TRUE(lines[0].starts_with("-- ") && lines[1].starts_with("-- "));
    EXPECT_EQ(lines[2], "property app_id : \"" + std::string(tabs::bundle_id(app)) + "\"");
    // The header is the two comment lines joined; the body runs from the app_id line to the end.
    const std::string header = lines[0] + lines[1];
    std::string body;
    for (std::size_t i = 2; i < lines.size(); ++i) body += lines[i] + "\n";
    for (const auto& code : codes) {
      EXPECT_NE(header.find(code), std::string::npos) << code;
      EXPECT_NE(body.find(code), std::string::npos) << code;
    }
    // Every raw code the body uses is named in the header.
    const std::regex raw("«[a-z]+ [A-Za-z]{4,8}»");
    int used = 0;
    for (std::sregex_iterator it(body.begin(), body.end(), raw), end; it != end; ++it, ++used) {
      EXPECT_NE(header.find(it->str()), std::string::npos) << it->str();
    }
    // Counts repeats, so the body must have at least as many raw uses as there are expected codes.
    EXPECT_GE(used, static_cast<int>(codes.size()));
  }
}

TEST(ScriptTexts, NameTheTerminalsObjectsOnlyByRawCodes) {
  // Whole words only: select_tty and in_front do not match, because the underscore is a word
  // character and leaves no boundary before select or front.
  const std::regex term(
      R"(\b(windows?|tabs?|sessions?|terminals?|tty|visible|index|selected|current|front|focused|select)\b)");
  for (const auto& [app, codes] : terminals) {
    for (const auto& line : lines_of(tabs_macos::source(app))) {
      if (trimmed(line).starts_with("--")) continue;
      EXPECT_FALSE(std::regex_search(line, term)) << line;
    }
  }
}

TEST(ScriptTexts, HandlersCheckRunningFirstAndBoundTheirWork) {
  for (const auto& [app, codes] : terminals) {
    const auto lines = lines_of(tabs_macos::source(app));
    for (const auto& [handler, empty] : {std::pair{"on selected_tty()", "\"\""},
                                         std::pair{"on select_tty(t, in_front)", "false"}}) {
      // The handler header must be a whole, unindented line.
      const auto at = std::find(lines.begin(), lines.end(), handler);
      ASSERT_NE(at, lines.end()) << handler;
      // The first statement returns the handler's empty value, "" or false, when the terminal is
      // not running.
      EXPECT_EQ(trimmed(*(at + 1)),
                std::string("if not (running of application id app_id) then return ") + empty);
      const auto timeout = std::find_if(at, lines.end(), [](const std::string& l) {
        return trimmed(l) == "with timeout of 2 seconds";
      });
      ASSERT_NE(timeout, lines.end());
      EXPECT_EQ(trimmed(*(timeout + 1)), "tell application id app_id");
      // No tell appears before the timeout, so nothing addresses the terminal ahead of the running
      // check.
      for (auto it = at; it != timeout; ++it) EXPECT_EQ(it->find("tell"), std::string::npos);
    }
    const auto focus = std::find(lines.begin(), lines.end(), "on focus_tty(t)");
    ASSERT_NE(focus, lines.end());
    // focus_tty is exactly one statement: select_tty with in_front true.
    EXPECT_EQ(trimmed(*(focus + 1)), "return select_tty(t, true)");
    EXPECT_EQ(*(focus + 2), "end focus_tty");
  }
}

TEST(ScriptTexts, GhosttyHandlesMissingObjectsAndSelectsOnlyInFront) {
  const std::string text(tabs_macos::source(TabApp::Ghostty));
  const auto select = text.find("on select_tty(t, in_front)");
  ASSERT_NE(select, std::string::npos);
  // In select_tty the in_front check comes before the timeout, so without in_front Ghostty is
  // never addressed.
  const auto in_front = text.find("if not in_front then return false", select);
  EXPECT_LT(in_front, text.find("with timeout of 2 seconds", select));
  // -1728 becomes an empty answer, and every error other than -1728 and -10000 is raised again.
  EXPECT_NE(text.find("if n is -1728 then return \"\""), std::string::npos);
  EXPECT_NE(text.find("if n is not -1728 and n is not -10000 then error number n"),
            std::string::npos);
  // An existing k raises 1001, which failure_of maps to NoTty.
  EXPECT_NE(text.find("if exists k then error number 1001"), std::string::npos);
  EXPECT_NE(text.find("if k is missing value then return \"\""), std::string::npos);
  EXPECT_NE(text.find("set k to item i of ks"), std::string::npos);
}

}  // namespace
}  // namespace velmora
