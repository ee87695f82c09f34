// Menu item equality (it decides whether the menu is sent again) and the system clock.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/types.hpp"

namespace velmora {
namespace {

MenuItem label(std::string text) { return {MenuItem::Label{std::move(text)}}; }
MenuItem item(std::string text, MenuCommand command) {
  return {MenuItem::Item{std::move(text), command}};
}
MenuItem check(std::string text, MenuCommand command, bool checked) {
  return {MenuItem::Check{std::move(text), command, checked}};
}
MenuItem submenu(std::string text, std::vector<MenuItem> items) {
  return {MenuItem::Submenu{std::move(text), std::move(items)}};
}
MenuItem separator() { return {MenuItem::Separator{}}; }

struct Pair {
  const char* what;
  MenuItem a;
  MenuItem b;
  bool equal;
};

TEST(MenuItem, EqualityFollowsVariantAndFields) {
  const std::vector<MenuItem> sound = {check("On", MenuCommand::SoundOn, true),
                                       check("Off", MenuCommand::SoundOff, false)};
  const Pair pairs[] = {
      {"same label", label("Dial: ready"), label("Dial: ready"), true},
      {"other label text", label("Dial: ready"), label("Dial: busy"), false},
      {"same item", item("Quit", MenuCommand::Quit), item("Quit", MenuCommand::Quit), true},
      {"item command", item("Quit", MenuCommand::Quit), item("Quit", MenuCommand::About), false},
      {"item label", item("Quit", MenuCommand::Quit), item("Exit", MenuCommand::Quit), false},
      {"same check", check("On", MenuCommand::SoundOn, true),
       check("On", MenuCommand::SoundOn, true), true},
      {"check flag only", check("On", MenuCommand::SoundOn, true),
       check("On", MenuCommand::SoundOn, false), false},
      {"item against check", item("On", MenuCommand::SoundOn),
       check("On", MenuCommand::SoundOn, false), false},
      {"same submenu", submenu("Sound", sound), submenu("Sound", sound), true},
      {"submenu child count", submenu("Sound", sound), submenu("Sound", {sound[0]}), false},
      {"submenu label", submenu("Sound", sound), submenu("Noise", sound), false},
      {"submenu child flag", submenu("Sound", sound),
       submenu("Sound", {sound[0], check("Off", MenuCommand::SoundOff, true)}), false},
      {"nested submenus", submenu("A", {submenu("B", {separator()})}),
       submenu("A", {submenu("B", {separator()})}), true},
      {"nested difference", submenu("A", {submenu("B", {separator()})}),
       submenu("A", {submenu("B", {label("")})}), false},
      {"separators", separator(), separator(), true},
      {"separator against empty label", separator(), label(""), false},
  };
  for (const auto& [what, a, b, equal] : pairs) {
    EXPECT_EQ(a == b, equal) << what;
    EXPECT_EQ(b == a, equal) << what;
  }
}

TEST(MenuItem, MenusAreEqualElementByElementInOrder) {
  const std::vector<MenuItem> menu = {label("Dial"), separator(), item("Quit", MenuCommand::Quit)};
  EXPECT_EQ(menu, (std::vector<MenuItem>{label("Dial"), separator(),
                                         item("Quit", MenuCommand::Quit)}));
  EXPECT_NE(menu, (std::vector<MenuItem>{label("Dial"), item("Quit", MenuCommand::Quit),
                                         separator()}));
  EXPECT_NE(menu, (std::vector<MenuItem>{label("Dial"), separator()}));
}

TEST(SystemClock, CountsWholeSecondsAndNothingBeforeTheEpoch) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_seconds(epoch), 0u);
  EXPECT_EQ(unix_seconds(epoch + milliseconds(1999)), 1u);
  EXPECT_EQ(unix_seconds(epoch + seconds(1'700'000'000)), 1'700'000'000u);
  EXPECT_EQ(unix_seconds(epoch - milliseconds(1)), 0u);
  EXPECT_EQ(unix_seconds(epoch - seconds(1)), 0u);
  EXPECT_EQ(unix_seconds(epoch - hours(24 * 365 * 30)), 0u);
}

TEST(SystemClock, ReadsTheSystemTime) {
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  const auto now = SystemClock{}.now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 5);
}

}  // namespace
}  // namespace velmora
