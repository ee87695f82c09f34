// Which shade the tray's icon is drawn in for what the desktop says of its colours, and the name
// the tray host is given for it.

#include "shell/appearance.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::shell {
namespace {

TEST(Appearance, ThePortalDecidesThenGtkThenTheTemplatesOwnBlack) {
  struct Case {
    Appearance appearance;
    Shade shade;
  };
  const std::vector<Case> cases = {
      // Nothing says anything: the template's black, as before.
      {{}, Shade::Dark},
      {{.gtk_theme = "Adwaita"}, Shade::Dark},
      // The portal: 1 prefers dark, 2 light, and it outweighs GTK either way.
      {{.portal_scheme = 1}, Shade::Light},
      {{.portal_scheme = 1, .gtk_theme = "Adwaita"}, Shade::Light},
      {{.portal_scheme = 2}, Shade::Dark},
      {{.portal_scheme = 2, .gtk_prefer_dark = true, .gtk_theme = "Adwaita-dark"}, Shade::Dark},
      // No preference, or a value the portal does not define: GTK's settings count.
      {{.portal_scheme = 0}, Shade::Dark},
      {{.portal_scheme = 0, .gtk_prefer_dark = true}, Shade::Light},
      {{.portal_scheme = 0, .gtk_theme = "Adwaita-dark"}, Shade::Light},
      {{.portal_scheme = 7}, Shade::Dark},
      {{.portal_scheme = 7, .gtk_theme = "Greybird-dark"}, Shade::Light},
      // GTK alone: the dark-theme preference, or a theme whose name has the word "dark".
      {{.gtk_prefer_dark = true}, Shade::Light},
      {{.gtk_prefer_dark = true, .gtk_theme = "Adwaita"}, Shade::Light},
      {{.gtk_theme = "Adwaita-dark"}, Shade::Light},
      {{.gtk_theme = "Adwaita:dark"}, Shade::Light},
      {{.gtk_theme = "Yaru-DARK"}, Shade::Light},
      {{.gtk_theme = "Mint-Y-Dark-Aqua"}, Shade::Light},
      {{.gtk_theme = "dark"}, Shade::Light},
      {{.gtk_theme = "Darkly"}, Shade::Dark},
      {{.gtk_theme = "Arc-Darker"}, Shade::Dark},
      {{.gtk_theme = "HighContrast"}, Shade::Dark},
      {{.gtk_theme = "-"}, Shade::Dark},
  };
  for (const auto& c : cases) {
    const auto& a = c.appearance;
    EXPECT_EQ(tray_shade(a), c.shade)
        << "portal " << (a.portal_scheme ? std::to_string(*a.portal_scheme) : "none")
        << ", prefer dark " << a.gtk_prefer_dark << ", theme \"" << a.gtk_theme << "\"";
  }
}

TEST(Appearance, EachShadeHasASymbolicIconOfItsOwnName) {
  EXPECT_EQ(tray_icon_name("ai.ostrevalde.velmora.device", "main", Shade::Dark),
            "ai.ostrevalde.velmora.device-tray-main-dark-symbolic");
  EXPECT_EQ(tray_icon_name("ai.ostrevalde.velmora.device", "main", Shade::Light),
            "ai.ostrevalde.velmora.device-tray-main-light-symbolic");
  EXPECT_EQ(shade_name(Shade::Dark), "dark");
  EXPECT_EQ(shade_name(Shade::Light), "light");
}

// The full-colour icon (for an XEmbed tray that gives no colours) has a name of its own without
// "-symbolic", which GTK then draws as it is; each comes from a built-in file of its own.
TEST(Appearance, EachShadeAndStyleHasANameAndFileOfItsOwn) {
  struct Case {
    Shade shade;
    IconStyle style;
    const char* name;
    const char* file;
  };
  const Case cases[] = {
      {Shade::Dark, IconStyle::Symbolic, "ai.ostrevalde.velmora.device-tray-main-dark-symbolic",
       "tray-dark-symbolic.svg"},
      {Shade::Light, IconStyle::Symbolic, "ai.ostrevalde.velmora.device-tray-main-light-symbolic",
       "tray-light-symbolic.svg"},
      {Shade::Dark, IconStyle::FullColour, "ai.ostrevalde.velmora.device-tray-main-dark",
       "tray-dark.svg"},
      {Shade::Light, IconStyle::FullColour, "ai.ostrevalde.velmora.device-tray-main-light",
       "tray-light.svg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_icon_name("ai.ostrevalde.velmora.device", "main", c.shade, c.style), c.name);
    EXPECT_EQ(tray_icon_file(c.shade, c.style), c.file);
  }
}

}  // namespace
}  // namespace velmora::shell
