/*
 * Draws the tray template once, on the first tray_glyph call, by turning each '#' cell of the 8 ×
 * 8 drawing into a 3 × 3 opaque block; glyph_cell reads the same drawing.
 */
#include "link/glyph.hpp"

#include <string_view>

namespace velmora::link {
namespace {

// A dial: a ring with its pointer.
constexpr std::string_view drawing[8] = {
    "..####..", ".#....#.", "#....#.#", "#...#..#", "#..#...#", "#......#", ".#....#.", "..####..",
};

Glyph draw() {
  Glyph pixels{};
  for (int row = 0; row < 8; ++row) {
    for (int column = 0; column < 8; ++column) {
      if (!glyph_cell(row, column)) continue;
      for (int y = 2 + 4 * row; y < 5 + 4 * row; ++y) {
        for (int x = 2 + 4 * column; x < 5 + 4 * column; ++x) {
          // Only the alpha byte is written, and the zeroed RGB leaves every set block black: cell
          // (1, 2) fills y 6..8 and x 10..12.
          pixels[static_cast<std::size_t>((y * glyph_size + x) * 4 + 3)] = 255;
        }
      }
    }
  }
  return pixels;
}

}  // namespace

bool glyph_cell(int row, int column) {
  return drawing[row][static_cast<std::size_t>(column)] == '#';
}

const Glyph& tray_glyph() {
  // A function-local static, so the image is drawn once even when the first calls come from
  // several threads.
  static const Glyph glyph = draw();
  return glyph;
}

}  // namespace velmora::link
