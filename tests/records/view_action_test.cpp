// The view's JSON form for the page and the page's action argument.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/types.hpp"

using namespace velmora::core;

namespace velmora {
namespace {

TEST(ViewWriter, WritesScreenPhaseAndLinesCompactly) {
  // Each case expects one compact object with no spaces and keys always in the order screen,
  // phase, lines. The enums are written in lower snake case, so Screen::SignIn becomes "sign_in".
  // An empty line list becomes [], and an empty line stays as "".
  EXPECT_EQ(write_view(View{{}, Screen::Install, Phase::Working}),
            R"({"screen":"install","phase":"working","lines":[]})");
  EXPECT_EQ(write_view(View{{"Sign-in failed.", "Try again"}, Screen::SignIn, Phase::Failed}),
            R"({"screen":"sign_in","phase":"failed","lines":["Sign-in failed.","Try again"]})");
  EXPECT_EQ(write_view(View{{""}, Screen::Follow, Phase::Offer}),
            R"({"screen":"follow","phase":"offer","lines":[""]})");
  EXPECT_EQ(write_view(View{{}, Screen::SignIn, Phase::Browser}),
            R"({"screen":"sign_in","phase":"browser","lines":[]})");
}

// A missing view is written as the bare JSON literal null rather than an object, so the page gets
// a valid JSON value in both cases.
TEST(ViewWriter, WritesNoViewAsNull) { EXPECT_EQ(write_view(std::nullopt), "null"); }

TEST(ViewWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  // The array holds an embedded NUL. Using sizeof minus one keeps that NUL and drops only the
  // terminator, whereas building the string from the pointer alone would stop at the NUL.
  constexpr char controls[] = "q\" b\\ \b\f\n\r\t \x01\x1f \0 ";
  const std::string line =
      std::string(controls, sizeof controls - 1) + "\x7f / \u00e9 \u2026 \u2028 \U0001F600 <>&'";
  EXPECT_EQ(
      write_view(View{{line}, Screen::Install, Phase::Failed}),
      R"({"screen":"install","phase":"failed","lines":["q\" b\\ \b\f\n\r\t \u0001\u001f \u0000 )"
      "\x7f / \u00e9 \u2026 \u2028 \U0001F600 <>&'\"]}");
}

TEST(ViewWriter, ReplacesBytesThatAreNotUtf8) {
  // Each input puts bytes that are not valid UTF-8 in a different place. The writer must not
  // throw, a strict parser must accept its output, and the replacement sequence must appear where
  // the bad bytes were.
  for (const std::string bad : {"\xFF", "a\xE2\x80", "\xC0\xAF", "\xED\xA0\x80", "x\x80y"}) {
    std::string written;
    ASSERT_NO_THROW(written = write_view(View{{bad}, Screen::Install, Phase::Failed}));
    ASSERT_TRUE(nlohmann::json::accept(written)) << written;
    EXPECT_NE(written.find("\xEF\xBF\xBD"), std::string::npos) << written;
  }
}

TEST(ActionReader, ReadsTheFiveNames) {
  const std::pair<const char*, Action> names[] = {{"retry", Action::Retry},
                                                  {"sign_in", Action::SignIn},
                                                  {"later", Action::Later},
                                                  {"cancel", Action::Cancel},
                                                  {"allow", Action::Allow}};
  for (const auto& [name, action] : names) {
    // The same name is read both from a parsed JSON value and from raw text, so the two readers
    // must agree on all five names.
    EXPECT_EQ(read_action(nlohmann::json(name)), action) << name;
    EXPECT_EQ(read_action_text("\"" + std::string(name) + "\""), action) << name;
  }
  // The text reader parses JSON rather than comparing strings. Surrounding whitespace is therefore
  // allowed, and an escaped character inside the string still yields "retry".
  EXPECT_EQ(read_action_text(" \"r\\u0065try\"\n"), Action::Retry);
}

TEST(ActionReader, RejectsEverythingElse) {
  for (const auto& value :
       {nlohmann::json("Retry"), nlohmann::json(""), nlohmann::json("retry "),
        nlohmann::json("sign-in"), nlohmann::json(1), nlohmann::json(true), nlohmann::json(nullptr),
        nlohmann::json::array({"retry"}), nlohmann::json::object({{"action", "retry"}})}) {
    // Only an exact, case-sensitive string match is accepted. Numbers, booleans, null, arrays and
    // objects give no action, even when they contain a valid name.
    EXPECT_FALSE(read_action(value)) << value.dump();
  }
  // The text must be exactly one JSON string with nothing after it. Trailing words, a second
  // string, a leading byte-order mark, an unclosed string and empty text are all refused. The last
  // entry is built with an explicit length of 9, so the NUL and the x after the closing quote
  // count as trailing content.
  const std::vector<std::string> texts = {"\"Retry\"",
                                          "\"\"",
                                          "retry",
                                          "1",
                                          "true",
                                          "null",
                                          "[\"retry\"]",
                                          "{\"action\":\"retry\"}",
                                          "\"retry\" x",
                                          "\"retry\"\"later\"",
                                          "\xEF\xBB\xBF\"retry\"",
                                          "\"retry",
                                          "",
                                          std::string("\"retry\"\0x", 9)};
  for (const auto& text : texts) {
    EXPECT_FALSE(read_action_text(text)) << text;
  }
}

}  // namespace
}  // namespace velmora
