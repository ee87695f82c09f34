// The text kit: UTF-8 checking and lossy decoding, line and piece splitting.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/text.hpp"

namespace velmora::kit {
namespace {

const std::string fffd(replacement_character);

TEST(Lossy, ReplacesMaximalSubparts) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xC3\x28", fffd + "("},
      {"a\xE2\x82", "a" + fffd},                       // truncated three-byte form: one
      {"\xF0\x9F\x98" "b", fffd + "b"},                 // truncated four-byte form: one
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xC0\xAF", fffd + fffd},                        // overlong
      {"\xE0\x80\xAF", fffd + fffd + fffd},             // overlong three-byte
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"\xF8\x88\x80\x80\x80", fffd + fffd + fffd + fffd + fffd},
      {"\xFF\xFE", fffd + fffd},
      {"\x80z", fffd + "z"},
      {std::string("nul\0x", 5), std::string("nul\0x", 5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy(c.in), c.out) << ::testing::PrintToString(c.in);
    EXPECT_EQ(valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Lossy, DropsWhatEachCallerLeavesOut) {
  struct Case {
    Drop drop;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {Drop::nothing, "a\tb\x01\x7f\xC2\x85", "a\tb\x01\x7f\xC2\x85"},
      // C0, DEL and C1 (U+0085 is two bytes), but not U+00A0 right after C1.
      {Drop::controls, "a\tb\x01\x1f\x7f\xC2\x85\xC2\x9f\xC2\xA0z", "ab\xC2\xA0z"},
      {Drop::controls, "\x1b[31m\xFF", "[31m" + fffd},
      // Only tab, line feed and carriage return; other controls stay.
      {Drop::tab_newline, " a\t\nb\r\x01\x0b", " ab\x01\x0b"},
      {Drop::tab_newline, "\t\xE2\x82\n", fffd},
  };
  for (const auto& c : cases) {
    std::string out = "<";
    append_lossy(out, c.in, c.drop);
    EXPECT_EQ(out, "<" + c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(Split, LinesAndPieces) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), Pieces{});
  EXPECT_EQ(split_lines("a\r\nb\n"), (Pieces{"a", "b"}));
  EXPECT_EQ(split_lines("a\n\nb\r"), (Pieces{"a", "", "b\r"}));
  EXPECT_EQ(split_lines("\n"), (Pieces{""}));
  EXPECT_EQ(split("", '.'), (Pieces{""}));
  EXPECT_EQ(split("1..2.", '.'), (Pieces{"1", "", "2", ""}));
}

}  // namespace
}  // namespace velmora::kit
