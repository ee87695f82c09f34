// Menu item equality (it decides whether the menu is sent again) and the system clock.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/types.hpp"
#include "menu_items.hpp"

using namespace velmora::core;

namespace velmora {
namespace {

using namespace testing::menu;

struct Pair {
  const char* what;
  MenuItem a;
  MenuItem b;
  bool equal;
};

TEST(MenuItem, EqualityFollowsVariantAndFields) {
  // A two-child menu reused by the submenu rows.
  const std::vector<MenuItem> sound = {check("On", MenuCommand::SoundOn, true),
                                       check("Off", MenuCommand::SoundOff, false)};
  // Equal means the same kind and the same fields, compared recursively through submenu children.
  // A check never equals an item, and a separator never equals an empty label.
  const Pair pairs[] = {
      {.what = "same label", .a = label("Dial: ready"), .b = label("Dial: ready"), .equal = true},
      {.what = "other label text",
       .a = label("Dial: ready"),
       .b = label("Dial: busy"),
       .equal = false},
      {.what = "same item",
       .a = item("Quit", MenuCommand::Quit),
       .b = item("Quit", MenuCommand::Quit),
       .equal = true},
      {.what = "item command",
       .a = item("Quit", MenuCommand::Quit),
       .b = item("Quit", MenuCommand::About),
       .equal = false},
      {.what = "item label",
       .a = item("Quit", MenuCommand::Quit),
       .b = item("Exit", MenuCommand::Quit),
       .equal = false},
      {.what = "same check",
       .a = check("On", MenuCommand::SoundOn, true),
       .b = check("On", MenuCommand::SoundOn, true),
       .equal = true},
      {.what = "check flag only",
       .a = check("On", MenuCommand::SoundOn, true),
       .b = check("On", MenuCommand::SoundOn, false),
       .equal = false},
      {.what = "item against check",
       .a = item("On", MenuCommand::SoundOn),
       .b = check("On", MenuCommand::SoundOn, false),
       .equal = false},
      {.what = "same submenu",
       .a = submenu("Sound", sound),
       .b = submenu("Sound", sound),
       .equal = true},
      {.what = "submenu child count",
       .a = submenu("Sound", sound),
       .b = submenu("Sound", {sound[0]}),
       .equal = false},
      {.what = "submenu label",
       .a = submenu("Sound", sound),
       .b = submenu("Noise", sound),
       .equal = false},
      {.what = "submenu child flag",
       .a = submenu("Sound", sound),
       .b = submenu("Sound", {sound[0], check("Off", MenuCommand::SoundOff, true)}),
       .equal = false},
      {.what = "nested submenus",
       .a = submenu("A", {submenu("B", {separator()})}),
       .b = submenu("A", {submenu("B", {separator()})}),
       .equal = true},
      {.what = "nested difference",
       .a = submenu("A", {submenu("B", {separator()})}),
       .b = submenu("A", {submenu("B", {label("")})}),
       .equal = false},
      {.what = "separators", .a = separator(), .b = separator(), .equal = true},
      {.what = "separator against empty label", .a = separator(), .b = label(""), .equal = false},
  };
  // Both orders are checked, so the equality must be symmetric.
  for (const auto& [what, a, b, equal] : pairs) {
    EXPECT_EQ(a == b, equal) << what;
    EXPECT_EQ(b == a, equal) << what;
  }
}

TEST(MenuItem, MenusAreEqualElementByElementInOrder) {
  const std::vector<MenuItem> menu = {label("Dial"), separator(), item("Quit", MenuCommand::Quit)};
  // Menus compare element by element in order, so reordering or dropping an item counts as a
  // change.
  EXPECT_EQ(menu,
            (std::vector<MenuItem>{label("Dial"), separator(), item("Quit", MenuCommand::Quit)}));
  EXPECT_NE(menu,
            (std::vector<MenuItem>{label("Dial"), item("Quit", MenuCommand::Quit), separator()}));
  EXPECT_NE(menu, (std::vector<MenuItem>{label("Dial"), separator()}));
}

TEST(SystemClock, CountsWholeSecondsAndNothingBeforeTheEpoch) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  // The result is unsigned, compared with 0u.
  EXPECT_EQ(kit::unix_seconds(epoch), 0u);
  // Milliseconds are truncated, not rounded: 1999 ms gives 1.
  EXPECT_EQ(kit::unix_seconds(epoch + milliseconds(1999)), 1u);
  // A current-era value of 1'700'000'000 seconds must come back exact.
  EXPECT_EQ(kit::unix_seconds(epoch + seconds(1'700'000'000)), 1'700'000'000u);
  // Any time before the epoch, even 1 ms, gives 0. The results are neither negative nor wrapped.
  EXPECT_EQ(kit::unix_seconds(epoch - milliseconds(1)), 0u);
  EXPECT_EQ(kit::unix_seconds(epoch - seconds(1)), 0u);
  EXPECT_EQ(kit::unix_seconds(epoch - hours(24 * 365 * 30)), 0u);
}

TEST(SystemClock, ReadsTheSystemTime) {
  // The system time is read first, so the clock's later value must be at least this.
  const auto before =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  const auto now = kit::SystemClock{}.now();
  EXPECT_GE(now, before);
  // Five seconds allows for a slow run between the two readings.
  EXPECT_LE(now, before + 5);
}

}  // namespace
}  // namespace velmora
