// A menu's drawing note is told when what was changed to draw the menu differs from what the last
// menu's drawing changed: a status that keeps a text the tray cannot show writes its note once.

#include "shell/drawing_notes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/headless.hpp"

namespace velmora::shell {
namespace {

TEST(DrawingNotes, ANoteIsToldWhenWhatWasChangedIsNew) {
  const std::string one = "a menu text had 1 control character shown as a space";
  const std::string cut = "a menu text was cut to 120 characters";
  struct Row {
    const char* name;
    std::vector<std::optional<std::string>> changes;  // of each menu drawn, in order
    std::vector<std::optional<std::string>> told;
  };
  const Row rows[] = {
      {"nothing changed, nothing told", {std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}},
      {"the same changes again and again", {one, one, one}, {one, std::nullopt, std::nullopt}},
      {"other changes are news", {one, cut, cut, one}, {one, cut, std::nullopt, one}},
      {"after a menu drawn as it was, the same changes are news again",
       {one, std::nullopt, one},
       {one, std::nullopt, one}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DrawingNotes notes;
    std::vector<std::optional<std::string>> told;
    for (const auto& changes : row.changes) told.push_back(notes.next(changes));
    EXPECT_EQ(told, row.told);
  }
}

TEST(DrawingNotes, AProblemTextThatCannotBeShownWritesItsNoteOnce) {
  // Ten statuses a second for a minute, each with a problem of 200 characters holding a control
  // character: every menu differs, and every one changes the same in its drawing.
  HeadlessDesktop desktop;
  TrayOptions tray;
  tray.id = "main";
  ASSERT_TRUE(desktop.create_tray(std::move(tray)));
  std::vector<std::pair<Source, std::string>> notices;
  desktop.set_notice_hook([&](Source source, std::string_view text) {
    notices.emplace_back(source, std::string(text));
  });
  const auto menu = [](const std::string& problem) {
    using Kind = MenuEntry::Kind;
    return std::vector<MenuEntry>{{Kind::Plain, problem, std::nullopt, false, false, {}},
                                  {Kind::Plain, "Quit", "quit", true, false, {}}};
  };
  for (int i = 0; i < 600; ++i) {
    std::string problem = "Dial stopped\x01 " + std::to_string(i) + " ";
    problem.resize(200, 'p');
    ASSERT_TRUE(desktop.set_tray_menu("main", menu(problem)));
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, Source::Drawing);
  EXPECT_EQ(notices[0].second,
            "a menu text had 1 control character shown as a space, and was cut to 120 characters");
  EXPECT_EQ(desktop.drawn().menus_set, 600);
}

}  // namespace
}  // namespace velmora::shell
