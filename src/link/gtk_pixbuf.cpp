/*
 * Wraps a GBytes copy of the pixels as an 8-bit RGBA pixbuf with a stride of width × 4; the pixbuf
 * refs the bytes, so the local reference is dropped.
 */
#include "link/gtk_pixbuf.hpp"

namespace velmora::link {

GdkPixbuf* pixbuf_from_rgba(const std::vector<std::uint8_t>& rgba, int width, int height) {
  if (width <= 0 || height <= 0 ||
      rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace velmora::link
