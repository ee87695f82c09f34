#pragma once
// The tray item's template image: the app's mark, a dial, drawn on an 8 × 8 grid of 3 × 3-pixel
// cells in a 36 × 36 RGBA image. (On Linux the tray gives the host the same mark as a symbolic
// vector icon, config/icons; the window and the About panel show the app's icon.)

#include <array>
#include <cstdint>

namespace velmora::link {

inline constexpr int glyph_size = 36;
using Glyph = std::array<std::uint8_t, glyph_size * glyph_size * 4>;

// Each set cell (row r, column c) is the opaque black block of rows 2 + 4r .. 4 + 4r and columns
// 2 + 4c .. 4 + 4c; every other pixel is transparent.
const Glyph& tray_glyph();
// Whether the cell is set in the drawing.
bool glyph_cell(int row, int column);

}  // namespace velmora::link
