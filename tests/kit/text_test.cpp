// The text kit: UTF-8 checking and lossy decoding, control characters, line and piece splitting.

#include "kit/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::kit {
namespace {

const std::string fffd(replacement_character);

TEST(Lossy, ReplacesMaximalSubparts) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {.in = "plain", .out = "plain"},
      {.in = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       .out = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {.in = "\xC3\x28", .out = fffd + "("},
      // truncated three-byte form: one
      {.in = "a\xE2\x82", .out = "a" + fffd},
      // truncated four-byte form: one
      {.in = "\xF0\x9F\x98"
             "b",
       .out = fffd + "b"},
      {.in = "\xED\xA0\x80", .out = fffd + fffd + fffd},             // surrogate
      {.in = "\xC0\xAF", .out = fffd + fffd},                        // overlong
      {.in = "\xE0\x80\xAF", .out = fffd + fffd + fffd},             // overlong three-byte
      {.in = "\xF4\x90\x80\x80", .out = fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {.in = "\xF8\x88\x80\x80\x80", .out = fffd + fffd + fffd + fffd + fffd},
      {.in = "\xFF\xFE", .out = fffd + fffd},
      {.in = "\x80z", .out = fffd + "z"},
      {.in = std::string("nul\0x", 5), .out = std::string("nul\0x", 5)},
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
      {.drop = Drop::nothing, .in = "a\tb\x01\x7f\xC2\x85", .out = "a\tb\x01\x7f\xC2\x85"},
      // C0, DEL and C1 (U+0085 is two bytes), but not U+00A0 right after C1.
      {.drop = Drop::controls,
       .in = "a\tb\x01\x1f\x7f\xC2\x85\xC2\x9f\xC2\xA0z",
       .out = "ab\xC2\xA0z"},
      {.drop = Drop::controls, .in = "\x1b[31m\xFF", .out = "[31m" + fffd},
      // And the line and paragraph separators, which break a line too.
      {.drop = Drop::controls,
       .in = "a\xE2\x80\xA8"
             "b\xE2\x80\xA9\xE2\x80\xAF",
       .out = "ab\xE2\x80\xAF"},
      // Only tab, line feed and carriage return; other controls stay.
      {.drop = Drop::tab_newline, .in = " a\t\nb\r\x01\x0b", .out = " ab\x01\x0b"},
      {.drop = Drop::tab_newline, .in = "\t\xE2\x82\n", .out = fffd},
  };
  for (const auto& c : cases) {
    std::string out = "<";
    append_lossy(out, c.in, c.drop);
    EXPECT_EQ(out, "<" + c.out) << ::testing::PrintToString(c.in);
  }
}

// The two meanings every caller picks from: Unicode's control characters (a window title, a
// desktop entry's Exec, the log), and those with the line and paragraph separators (a menu
// label, a path told as one line).
TEST(Controls, ControlCharactersAndLineSeparators) {
  struct Case {
    std::int32_t c;
    bool control;
    bool breaks_line;
  };
  const std::vector<Case> cases = {
      {0x00, true, true},
      {'\t', true, true},
      {'\n', true, true},
      {0x1B, true, true},
      {0x1F, true, true},
      {' ', false, false},
      {'~', false, false},
      {0x7F, true, true},
      {0x80, true, true},
      {0x85, true, true},
      {0x9F, true, true},
      {0xA0, false, false},
      {0x200B, false, false},
      {0x2027, false, false},
      {0x2028, false, true},
      {0x2029, false, true},
      {0x202A, false, false},
      {0xFEFF, false, false},
      {0x1F600, false, false},
      // An ill-formed sequence, as next_code_point tells it.
      {-1, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control_character(c.c), c.control) << c.c;
    EXPECT_EQ(control_or_line_separator(c.c), c.breaks_line) << c.c;
  }
}

TEST(Controls, InAText) {
  struct Case {
    std::string text;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"/home/u/velmora-logs-20250101-1200.zip", false},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0", false},
      {"a\tb", true},
      {std::string("nul\0x", 5), true},
      {"del\x7F", true},
      {"c1 \xC2\x85", true},
      {"c1 \xC2\x9F", true},
      {"line \xE2\x80\xA8", true},
      {"paragraph \xE2\x80\xA9", true},
      {"not a separator \xE2\x80\xAA", false},
      // Ill-formed bytes are no control; a control right after them still counts.
      {"\xFF\xC2", false},
      {"\xE2\x80", false},
      {"\xE2\n", true},
      {"\xF0\xE2\x80\xA8", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_control_or_line_separator(c.text), c.holds) << ::testing::PrintToString(c.text);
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
