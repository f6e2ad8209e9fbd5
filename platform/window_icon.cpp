/*
 * Turns the embedded 32-by-32 RGBA icon into one image per size in kWindowIconSides. The 32-pixel
 * entry is the input bytes copied as they are, and every other size is a bilinear rescale of a
 * pixbuf built over those bytes. Input that is not exactly 32 * 32 * 4 = 4096 bytes yields no
 * images.
 */
#include "platform/window_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstddef>

namespace launcher::platform {
namespace {

constexpr std::size_t kSourceBytes = std::size_t{kWindowIconSide} * kWindowIconSide * 4;

IconImage scaled(GdkPixbuf* source, int side) {
  GdkPixbuf* image = gdk_pixbuf_scale_simple(source, side, side, GDK_INTERP_BILINEAR);
  IconImage out{side, {}};
  if (image == nullptr) return out;
  // Rows may be padded past side * 4 bytes, so each row is found through the stride. Only the
  // first four bytes of each pixel are copied.
  const int stride = gdk_pixbuf_get_rowstride(image);
  const int channels = gdk_pixbuf_get_n_channels(image);
  const guint8* data = gdk_pixbuf_read_pixels(image);
  out.rgba.reserve(std::size_t(side) * side * 4);
  for (int y = 0; y < side; ++y) {
    const guint8* row = data + std::ptrdiff_t(y) * stride;
    for (int x = 0; x < side; ++x)
      out.rgba.insert(out.rgba.end(), row + x * channels, row + x * channels + 4);
  }
  g_object_unref(image);
  return out;
}

}  // namespace

std::vector<IconImage> window_icon_images(std::span<const std::uint8_t> rgba) {
  if (rgba.size() != kSourceBytes) return {};
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* source = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSide,
                                                kWindowIconSide, kWindowIconSide * 4);
  g_bytes_unref(bytes);
  std::vector<IconImage> images;
  for (const int side : kWindowIconSides) {
    if (side == kWindowIconSide) {
      images.push_back({side, {rgba.begin(), rgba.end()}});
    } else {
      images.push_back(scaled(source, side));
    }
  }
  g_object_unref(source);
  return images;
}

}  // namespace launcher::platform
