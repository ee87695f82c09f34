// The app's icon: a dial drawn on a grid of opaque blocks.

#include "link/glyph.hpp"

#include <gtest/gtest.h>

namespace velmora::link {
namespace {

// Pixels are four bytes each, row by row; the colour bytes must be zero everywhere, so the alpha
// byte alone draws the mark.
TEST(Glyph, SetCellsAreOpaqueBlocksOnTheGridAndNothingElseIsSet) {
  const auto& pixels = tray_glyph();
  int set_cells = 0;
  int opaque = 0;
  for (int y = 0; y < glyph_size; ++y) {
    for (int x = 0; x < glyph_size; ++x) {
      const auto* p = &pixels[static_cast<std::size_t>((y * glyph_size + x) * 4)];
      EXPECT_EQ(p[0] + p[1] + p[2], 0) << x << "," << y;
      ASSERT_TRUE(p[3] == 0 || p[3] == 255) << x << "," << y;
      // Cells are 3 pixels wide with a 1-pixel gap, starting at offset 2. For example, x = 5 gives
      // (5-2)%4 = 3, a gap, and x = 32 gives cell 7, the last.
      const bool on_grid =
          y >= 2 && x >= 2 && (y - 2) % 4 < 3 && (x - 2) % 4 < 3 && y < 33 && x < 33;
      const bool set = on_grid && glyph_cell((y - 2) / 4, (x - 2) / 4);
      EXPECT_EQ(p[3] == 255, set) << x << "," << y;
      opaque += p[3] == 255;
    }
  }
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) set_cells += glyph_cell(r, c);
  }
  EXPECT_GT(set_cells, 0);
  // Each set cell must be exactly 3×3 = 9 opaque pixels.
  EXPECT_EQ(opaque, 9 * set_cells);
}

}  // namespace
}  // namespace velmora::link
