// The saved flags' JSON form: the writer's exact bytes and what the reader accepts.

#include <gtest/gtest.h>

#include <string>

#include "core/types.hpp"

using namespace velmora::core;

namespace velmora {
namespace {

TEST(SavedWriter, WritesTheSixKeysInOrderCompactly) {
  // No spaces are written, and the keys follow the constructor order: version, cliSeen,
  // askedSignIn, loginItem, askedFollow, askedAx.
  EXPECT_EQ(write_saved(Saved{1, true, false, false, false, false}),
            R"({"version":1,"cliSeen":true,"askedSignIn":false,"loginItem":false,)"
            R"("askedFollow":false,"askedAx":false})");
  // 4294967295, the largest 32-bit unsigned value, is written in full; 4294967296 is refused
  // below.
  EXPECT_EQ(write_saved(Saved{4294967295u, false, true, true, true, true}),
            R"({"version":4294967295,"cliSeen":false,"askedSignIn":true,"loginItem":true,)"
            R"("askedFollow":true,"askedAx":true})");
}

TEST(SavedWriter, ReaderGivesBackWhatWasWritten) {
  // Bits 0 to 4 select cliSeen through askedAx, so the 32 values cover every flag combination. For
  // example, bits=5 gives version 35 with cliSeen and loginItem true.
  for (unsigned bits = 0; bits < 32; ++bits) {
    const Saved saved{bits * 7u,       (bits & 1) != 0, (bits & 2) != 0,
                      (bits & 4) != 0, (bits & 8) != 0, (bits & 16) != 0};
    // Streaming the written text names the failing combination.
    EXPECT_EQ(read_saved(write_saved(saved)), saved) << write_saved(saved);
  }
}

struct SavedCase {
  std::string text;
  Saved saved;
};

class SavedRead : public ::testing::TestWithParam<SavedCase> {};

TEST_P(SavedRead, GivesTheRecord) {
  const auto saved = read_saved(GetParam().text);
  // The assertion stops the test before an empty result is dereferenced.
  ASSERT_TRUE(saved) << GetParam().text;
  EXPECT_EQ(*saved, GetParam().saved) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SavedRead,
    ::testing::Values(
        SavedCase{.text = R"({"version":1,"cliSeen":true,"askedSignIn":true,"loginItem":false,)"
                          R"("askedFollow":true,"askedAx":true})",
                  .saved = Saved{1, true, true, false, true, true}},
        // The last two flags are optional and false when absent.
        SavedCase{.text = R"({"loginItem":true,"askedSignIn":false,"cliSeen":true,"version":1})",
                  .saved = Saved{1, true, false, true, false, false}},
        // The reader does not judge the version; the state file does.
        SavedCase{.text = R"({"version":0,"cliSeen":false,"askedSignIn":false,"loginItem":false})",
                  .saved = Saved{0, false, false, false, false, false}},
        SavedCase{.text = R"({"version":-0,"cliSeen":false,"askedSignIn":false,"loginItem":false})",
                  .saved = Saved{0, false, false, false, false, false}},
        SavedCase{.text = R"({"version":4294967295,"cliSeen":false,"askedSignIn":false,)"
                          R"("loginItem":false})",
                  .saved = Saved{4294967295u, false, false, false, false, false}},
        // Other keys are skipped, also when repeated or nested; whitespace around is fine.
        SavedCase{.text = " \n{\"x\":1,\"version\":2,\"x\":{\"version\":[1,2]},\"cliSeen\":false,"
                          "\"askedSignIn\":true,\"loginItem\":true,\"askedAx\":false,"
                          "\"x\":null}\r\n\t",
                  .saved = Saved{2, false, true, true, false, false}},
        // Skipped values hold what the JSON grammar allows: any number, any \u escape.
        SavedCase{.text = R"({"x":[1e400,-1e999],"\udc00":"\ud800","version":1,"cliSeen":true,)"
                          R"("askedSignIn":false,"loginItem":false})",
                  .saved = Saved{1, true, false, false, false, false}}));

class NotSaved : public ::testing::TestWithParam<std::string> {};

// Each text must make read_saved fail.
TEST_P(NotSaved, IsAnError) { EXPECT_FALSE(read_saved(GetParam())) << GetParam(); }

// The three required flags, which every rejected case below keeps valid unless a flag is what it
// tests.
constexpr auto flags = R"("cliSeen":true,"askedSignIn":false,"loginItem":false)";

// For example, with_flags("\"version\":1,") gives {"version":1,"cliSeen":true,...}. The before
// part must end with a comma and the after part must begin with one.
std::string with_flags(const std::string& before, const std::string& after = "") {
  return "{" + before + flags + after + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, NotSaved,
    ::testing::Values("", "null", "true", "1", R"("x")", "[]", "{}",
                      // Required keys missing.
                      R"({"version":1,"cliSeen":true,"askedSignIn":false})",
                      R"({"version":1,"cliSeen":true,"loginItem":false})",
                      R"({"version":1,"askedSignIn":false,"loginItem":false})", with_flags(""),
                      // Version out of range or not an integer.
                      with_flags(R"("version":4294967296,)"), with_flags(R"("version":-1,)"),
                      with_flags(R"("version":1.0,)"), with_flags(R"("version":1e0,)"),
                      with_flags(R"("version":"1",)"), with_flags(R"("version":null,)"),
                      with_flags(R"("version":true,)"), with_flags(R"("version":[1],)"),
                      with_flags(R"("version":18446744073709551616,)"),
                      with_flags(R"("version":1e400,)"),
                      // Flags that are not booleans.
                      R"({"version":1,"cliSeen":"true","askedSignIn":false,"loginItem":false})",
                      R"({"version":1,"cliSeen":1,"askedSignIn":false,"loginItem":false})",
                      R"({"version":1,"cliSeen":true,"askedSignIn":null,"loginItem":false})",
                      with_flags(R"("version":1,)", R"(,"askedFollow":null)"),
                      with_flags(R"("version":1,)", R"(,"askedAx":{})"),
                      // A repeated one of the six keys.
                      with_flags(R"("version":1,)", R"(,"version":1)"),
                      with_flags(R"("version":1,)", R"(,"askedAx":true,"askedAx":true)"),
                      with_flags(R"("version":1,)", R"(,"cliSeen":true)"),
                      // Trailing text, a byte order mark, invalid UTF-8.
                      with_flags(R"("version":1,)") + "x", with_flags(R"("version":1,)") + "{}",
                      with_flags(R"("version":1,)") + std::string("\0x", 2),
                      "\xEF\xBB\xBF" + with_flags(R"("version":1,)"),
                      with_flags(R"("version":1,"x":"\xFF",)")));

TEST(SavedReader, SurvivesDeepNesting) {
  // A million levels must not stop the reader from returning.
  const std::string deep(1'000'000, '[');
  EXPECT_FALSE(read_saved(deep));
  // Unclosed nesting inside a skipped value fails.
  EXPECT_FALSE(read_saved(with_flags(R"("version":1,"x":)" + deep + ",")));
  // Balanced nesting of the same depth is skipped and accepted, so depth alone is never refused.
  EXPECT_TRUE(
      read_saved(with_flags(R"("version":1,"x":)" + deep + std::string(deep.size(), ']') + ",")));
}

}  // namespace
}  // namespace velmora
