#pragma once
// RGBA pixels as GdkPixbuf: a tray image that is not a template, for the host to read.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <vector>

namespace velmora::link {

// A copy of the pixels (width × height, 4 bytes each, rows from the top) as a pixbuf; nullptr
// when the size does not match the bytes.
GdkPixbuf* pixbuf_from_rgba(const std::vector<std::uint8_t>& rgba, int width, int height);

}  // namespace velmora::link
