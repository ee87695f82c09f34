// The tray's built-in symbolic icon: a vector that draws sharp at every size panels use, its mark
// light in the shade for dark desktops and dark in the one for light desktops.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "link/gtk_icons.hpp"

namespace velmora::link {
namespace {

// The sizes of panel icons, and their doubles at scale 2.
const std::vector<int> panel_sizes = {16, 22, 24, 32, 48, 44, 64, 96};

// The SVG drawn at size × size; nullptr when it cannot be.
GdkPixbuf* render(const std::string& svg, int size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
  if (loader == nullptr) return nullptr;
  gdk_pixbuf_loader_set_size(loader, size, size);
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()),
                                            svg.size(), nullptr) != FALSE &&
                    gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
  GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf != nullptr) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

double linear(int channel) {
  const double c = channel / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

struct Drawn {
  int width = 0;
  int height = 0;
  int opaque = 0;        // pixels at least half opaque
  double luminance = 0;  // their mean relative luminance
};

Drawn measure(GdkPixbuf* pixbuf) {
  Drawn drawn{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)};
  if (gdk_pixbuf_get_n_channels(pixbuf) != 4) return drawn;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  double sum = 0;
  for (int y = 0; y < drawn.height; ++y) {
    for (int x = 0; x < drawn.width; ++x) {
      const guchar* p = pixels + y * stride + x * 4;
      if (p[3] < 128) continue;
      ++drawn.opaque;
      sum += 0.2126 * linear(p[0]) + 0.7152 * linear(p[1]) + 0.0722 * linear(p[2]);
    }
  }
  if (drawn.opaque > 0) drawn.luminance = sum / drawn.opaque;
  return drawn;
}

TEST(Icons, TheTraysSymbolicIconIsAVectorLightForDarkDesktopsAndDarkForLightOnes) {
  struct Case {
    std::string file;
    bool light;
  };
  // The full-colour files (for XEmbed trays that give no colours) are drawn the same.
  for (const Case& c :
       {Case{"tray-light-symbolic.svg", true}, Case{"tray-dark-symbolic.svg", false},
        Case{"tray-light.svg", true}, Case{"tray-dark.svg", false}}) {
    const auto svg = tray_icon_file(c.file);
    ASSERT_TRUE(svg) << c.file;
    EXPECT_NE(svg->find("<svg"), std::string::npos) << c.file;
    for (const int size : panel_sizes) {
      GdkPixbuf* pixbuf = render(*svg, size);
      ASSERT_NE(pixbuf, nullptr) << c.file << " at " << size;
      const Drawn drawn = measure(pixbuf);
      g_object_unref(pixbuf);
      // Drawn at the panel's own size, not scaled from another.
      EXPECT_EQ(drawn.width, size) << c.file;
      EXPECT_EQ(drawn.height, size) << c.file;
      // The dial's ring, pointer and hub cover a good part of the square, never all of it.
      EXPECT_GT(drawn.opaque, size * size / 5) << c.file << " at " << size;
      EXPECT_LT(drawn.opaque, size * size / 2) << c.file << " at " << size;
      if (c.light) {
        EXPECT_GE(drawn.luminance, 0.6) << c.file << " at " << size;
      } else {
        EXPECT_LE(drawn.luminance, 0.4) << c.file << " at " << size;
      }
    }
  }
}

TEST(Icons, OnlyTheTraysFilesAreThere) {
  EXPECT_FALSE(tray_icon_file("tray-blue-symbolic.svg"));
  EXPECT_FALSE(tray_icon_file(""));
  EXPECT_FALSE(tray_icon_file("../icons/scalable/apps/ai.ostrevalde.velmora.device.svg"));
}

}  // namespace
}  // namespace velmora::link
