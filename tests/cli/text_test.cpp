// The text pieces: trims, labels, end lines, versions, event lines, tails.

#include "kit/text.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support.hpp"

namespace velmora::testing {
namespace {

const std::string fffd(kit::replacement_character);

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  // Ends are trimmed of ASCII white space and of multibyte Unicode spaces, while the space between
  // the words stays.
  EXPECT_EQ(cli::trim(" \t\r\n x y \xC2\xA0\xE3\x80\x80"), "x y");
  EXPECT_EQ(cli::trim("\xE2\x80\x83"), "");
  // A two-byte letter is not white space, so it survives whole.
  EXPECT_EQ(cli::trim("\xC3\xA9"), "\xC3\xA9");
}

TEST(Label, VelmoraAndTheArguments) {
  EXPECT_EQ(cli::label({"hardware", "watch", "--json"}), "velmora hardware watch --json");
  EXPECT_EQ(cli::label({"--version"}), "velmora --version");
}

TEST(SecondsText, ShortestDecimal) {
  using namespace std::chrono;
  // Printed in the shortest form, with no trailing zeros, so whole seconds carry no decimal point.
  EXPECT_EQ(cli::seconds_text(seconds(10)), "10");
  EXPECT_EQ(cli::seconds_text(milliseconds(500)), "0.5");
  EXPECT_EQ(cli::seconds_text(milliseconds(1250)), "1.25");
  EXPECT_EQ(cli::seconds_text(nanoseconds(0)), "0");
  // One nanosecond needs all nine decimal places.
  EXPECT_EQ(cli::seconds_text(nanoseconds(1)), "0.000000001");
  EXPECT_EQ(cli::seconds_text(seconds(600)), "600");
}

TEST(Ended, TheFourMessages) {
  const std::string label = "velmora auth status --json";
  // With no exit code the child was killed, and its standard error is not quoted.
  EXPECT_EQ(cli::ended(label, std::nullopt, "boom\n"), label + ": killed by a signal");
  EXPECT_EQ(cli::ended(label, 0, "warning: ignored\n"), label + ": exit 0");
  // The newest non-blank line of standard error is quoted, trimmed: here the blank last line is
  // skipped and the first line is used.
  EXPECT_EQ(cli::ended(label, 3, "  first problem  \r\n   \r\n"),
            label + ": exit 3: first problem");
  EXPECT_EQ(cli::ended(label, 3, "older\nnewest, no newline"),
            label + ": exit 3: newest, no newline");
  // If standard error is only white space, the message ends at the exit code.
  EXPECT_EQ(cli::ended(label, 1, " \n\t\n"), label + ": exit 1");
  EXPECT_EQ(cli::ended(label, 255, ""), label + ": exit 255");
}

TEST(VersionLine, FirstLineOnlyAndStrictCharacters) {
  EXPECT_EQ(cli::version_line("  1.2.3-beta+7 \r\nsecond\n"), "1.2.3-beta+7");
  // 32 characters is the limit; 33 fails, as the next line shows.
  EXPECT_EQ(cli::version_line(std::string(32, '7')), std::string(32, '7'));
  EXPECT_EQ(cli::version_line(std::string(33, '7')), std::nullopt);
  EXPECT_EQ(cli::version_line("velmora 1.2.3\n"), std::nullopt);
  // Only the first line counts: an empty first line fails instead of falling through to "1.2.3".
  EXPECT_EQ(cli::version_line("\n1.2.3\n"), std::nullopt);
  EXPECT_EQ(cli::version_line(""), std::nullopt);
  EXPECT_EQ(cli::version_line("1.2.3_4\n"), std::nullopt);
}

TEST(StderrEventLines, ExactShapesOnly) {
  // Lines must match exactly, with no stray carriage return or space; names are upper-case
  // letters, digits and underscores, start with a letter, and run 1 to 32 characters.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"tabs stream replaced", true},
      {"tabs stream replaced\r", false},
      {" tabs stream replaced", false},
      {"sound: A", true},
      {"sound: CHIME_2", true},
      {"notify: DONE", true},
      {"notify: " + std::string(32, 'N'), true},
      {"notify: " + std::string(33, 'N'), false},
      {"sound: " + std::string(32, 'S'), true},
      {"sound: chime", false},
      {"sound: 2CHIME", false},
      {"sound: _X", false},
      {"sound: ", false},
      {"notify: ", false},
      {"notify: DONE\r", false},
      {"notify: DO NE", false},
  };
  for (const auto& [line, accepted] : cases) EXPECT_EQ(cli::on_stderr_line(line), accepted) << line;
}

TEST(KindText, StandardTexts) {
  EXPECT_EQ(cli::kind_text(std::make_error_code(std::errc::no_such_file_or_directory)),
            "entity not found");
  EXPECT_EQ(cli::kind_text(std::make_error_code(std::errc::permission_denied)),
            "permission denied");
}

TEST(Tail, KeepsExactlyTheNewestBytes) {
  // The fixed seed makes the random chunk sizes the same on every run.
  std::mt19937 random(7);
  cli::Tail tail;
  std::string all;
  const std::vector<std::size_t> sizes = {1, 100, 8192, 262143, 262144, 300000, 5, 70000};
  for (int round = 0; round < 60; ++round) {
    // The first eight rounds use the listed sizes, which include chunks far larger than a few
    // kilobytes; later rounds use random sizes under 20000.
    const std::size_t size = round < 8 ? sizes[round] : random() % 20000;
    std::string chunk(size, '\0');
    for (auto& c : chunk) c = static_cast<char>('a' + random() % 26);
    cli::keep(tail, chunk);
    all += chunk;
    // Expected is the last tail_bytes bytes of everything fed, or all of it while shorter.
    const std::string expected = all.substr(all.size() - std::min(all.size(), cli::tail_bytes));
    ASSERT_EQ(cli::text(tail), expected) << "round " << round;
  }
}

TEST(Tail, ACutCharacterDecodesAsReplacements) {
  cli::Tail tail;
  // Three bytes plus tail_bytes - 2 is one byte too many, so the first byte is dropped; the two
  // bytes left over each decode as a replacement character.
  cli::keep(tail, "\xE2\x82\xAC" + std::string(cli::tail_bytes - 2, 'x'));
  EXPECT_EQ(cli::text(tail), fffd + fffd + std::string(cli::tail_bytes - 2, 'x'));
}

}  // namespace
}  // namespace velmora::testing
