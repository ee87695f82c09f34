// Menu texts as the tray draws them: the smallest change that makes a text drawable, and the
// one log line that says what was changed.

#include "shell/menu_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drawable.hpp"

namespace velmora::shell {
namespace {

using namespace std::string_literals;

std::string times(std::size_t n, const std::string& piece) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(MenuText, ChangesOnlyWhatCannotBeShown) {
  const std::string fffd = "\uFFFD";
  struct Case {
    std::string text;
    std::string shown;
    // Expected counts for this one text: texts is 1 whenever anything was changed, and every field
    // stays 0 for a text shown as it is.
    TextChanges changes;  // of this one text
  };
  // A cut keeps 119 characters and adds U+2026, so a cut text is exactly 120 characters while 120
  // 'x' pass whole; each of the three bytes before '!' and the one after it becomes its own
  // U+FFFD, so not_utf8 is 4.
  const std::vector<Case> cases = {
      {"Device ready", "Device ready", {}},
      {"", "", {}},
      {"Caf\u00e9 \u2026 \U0001F600 \u200B", "Caf\u00e9 \u2026 \U0001F600 \u200B", {}},
      {"Unplugged\0"s, "Unplugged ", {.texts = 1, .controls = 1}},
      {"a\tb\nc\r\x1B[31m\x7F", "a b c  [31m ", {.texts = 1, .controls = 5}},
      {"x\u2028y\u2029z\u0085\u009F\u00A0", "x y z  \u00A0", {.texts = 1, .controls = 4}},
      {"caf\xC3", "caf" + fffd, {.texts = 1, .not_utf8 = 1}},
      {"\xED\xA0\x80!\xFF", fffd + fffd + fffd + "!" + fffd, {.texts = 1, .not_utf8 = 4}},
      {std::string(120, 'x'), std::string(120, 'x'), {}},
      {std::string(121, 'x'), std::string(119, 'x') + "\u2026", {.texts = 1, .cut = 1}},
      {times(60000, "\u00e9"), times(119, "\u00e9") + "\u2026", {.texts = 1, .cut = 1}},
      {times(119, "\U0001F600") + "\U0001F600\U0001F600",
       times(119, "\U0001F600") + "\u2026",
       {.texts = 1, .cut = 1}},
      // Only what is shown counts: a control character past the cut, or in its place, does not.
      {"\n" + std::string(150, 'x') + "\n",
       " " + std::string(118, 'x') + "\u2026",
       {.texts = 1, .controls = 1, .cut = 1}},
      {std::string(119, 'x') + "\n\n", std::string(119, 'x') + "\u2026", {.texts = 1, .cut = 1}},
  };
  for (const auto& c : cases) {
    // Fresh zeroed counts for each case, so the comparison sees only what this one call recorded.
    TextChanges changes;
    const std::string shown = drawable_text(c.text, changes);
    EXPECT_EQ(shown, c.shown) << ::testing::PrintToString(c.text);
    EXPECT_EQ(changes, c.changes) << ::testing::PrintToString(c.text);
    EXPECT_TRUE(testing::drawable(shown)) << ::testing::PrintToString(c.text);
    // Drawable text stays as it is.
    TextChanges again;
    // Fed back in, the result must come out the same with nothing counted, so the U+FFFD and
    // U+2026 added by the first pass are drawable and a 120-character result is not cut again.
    EXPECT_EQ(drawable_text(shown, again), shown);
    EXPECT_EQ(again, TextChanges{});
  }
}

TEST(MenuText, SaysWhatWasChangedInOneLine) {
  // One changed text gives a sentence that joins its kinds with "and"; several lead with how many
  // texts there were and list each kind's total after a colon; singular or plural follows each
  // count.
  const std::vector<std::pair<TextChanges, std::string>> cases = {
      {{.texts = 1, .controls = 1}, "a menu text had 1 control character shown as a space"},
      {{.texts = 1, .controls = 2}, "a menu text had 2 control characters shown as spaces"},
      {{.texts = 1, .cut = 1}, "a menu text was cut to 120 characters"},
      {{.texts = 1, .controls = 3, .not_utf8 = 1, .cut = 1},
       "a menu text had 3 control characters shown as spaces and 1 byte sequence that is not "
       "UTF-8 shown as U+FFFD, and was cut to 120 characters"},
      {{.texts = 3, .controls = 1, .not_utf8 = 2, .cut = 2},
       "3 menu texts were changed to be shown: 1 control character shown as a space, 2 byte "
       "sequences that are not UTF-8 shown as U+FFFD, 2 cut to 120 characters"},
  };
  for (const auto& [changes, line] : cases) EXPECT_EQ(changes_line(changes), line);
  // Zero changes give no line at all, so nothing is logged.
  EXPECT_EQ(changes_line({}), std::nullopt);
}

TEST(MenuText, DrawsAWholeMenuWithSubmenus) {
  // A label, a separator with no label, and a submenu whose two children are walked as well.
  std::vector<MenuEntry> entries(3);
  entries[0].label = "Unplugged\0"s;
  entries[1].kind = MenuEntry::Kind::Separator;
  entries[2].kind = MenuEntry::Kind::Submenu;
  entries[2].label = "Notifications";
  entries[2].children.resize(2);
  entries[2].children[0].label = "All\n";
  entries[2].children[0].id = "notify_full";
  entries[2].children[1].label = std::string(200, 'n');

  std::vector<MenuEntry> expected = entries;
  expected[0].label = "Unplugged ";
  expected[2].children[0].label = "All ";
  expected[2].children[1].label = std::string(119, 'n') + "\u2026";
  // Three texts are counted: entry 0 and child 0 each had one control character (two in all), and
  // child 1 was cut; "Notifications" and the separator are unchanged and not counted.
  EXPECT_EQ(make_drawable(entries),
            "3 menu texts were changed to be shown: 2 control characters "
            "shown as spaces, 1 cut to 120 characters");
  // Labels are rewritten in place; the child's id and each kind stay as they were.
  EXPECT_EQ(entries, expected);
  // A second pass over the now drawable menu changes nothing and returns nullopt.
  EXPECT_EQ(make_drawable(entries), std::nullopt);
}

}  // namespace
}  // namespace velmora::shell
