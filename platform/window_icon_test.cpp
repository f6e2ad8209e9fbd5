/*
 * Checks that every listed size comes back in order with side * side * 4 bytes. It also checks
 * that each quadrant's centre keeps its flat colour after scaling, and that the 32-pixel image
 * equals the input. Inputs of any other byte count must give no images.
 */
#include "platform/window_icon.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace launcher::platform {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

// Four flat quadrants (the top left one see-through), so every size has
// pixels well inside each whose colour no scaling may change.
constexpr Pixel kQuadrants[2][2] = {{{0, 0, 0, 0}, {244, 162, 60, 255}},
                                    {{48, 48, 46, 255}, {255, 255, 255, 255}}};

std::vector<std::uint8_t> quadrant_icon() {
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < kWindowIconSide; ++y)
    for (int x = 0; x < kWindowIconSide; ++x) {
      // y * 2 / 32 is 0 for rows 0 to 15 and 1 for rows 16 to 31, and likewise for columns, which
      // picks the quadrant.
      const Pixel& p = kQuadrants[y * 2 / kWindowIconSide][x * 2 / kWindowIconSide];
      rgba.insert(rgba.end(), p.begin(), p.end());
    }
  return rgba;
}

Pixel pixel_at(const IconImage& image, int x, int y) {
  const auto* p = &image.rgba[(static_cast<std::size_t>(y) * image.side + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(WindowIconImages, EverySizeFromTheOneImageItsQuadrantsKept) {
  const std::vector<std::uint8_t> source = quadrant_icon();
  const std::vector<IconImage> images = window_icon_images(source);
  ASSERT_EQ(images.size(), std::size(kWindowIconSides));
  for (std::size_t i = 0; i < images.size(); ++i) {
    const IconImage& image = images[i];
    SCOPED_TRACE(image.side);
    EXPECT_EQ(image.side, kWindowIconSides[i]);
    ASSERT_EQ(image.rgba.size(), static_cast<std::size_t>(image.side) * image.side * 4);
    // The sample at (2q + 1) * side / 4 is each quadrant's centre. For side 16 that is 4 and 12,
    // well away from the edges where bilinear scaling blends colours.
    for (int qy = 0; qy < 2; ++qy)
      for (int qx = 0; qx < 2; ++qx)
        EXPECT_EQ(pixel_at(image, (2 * qx + 1) * image.side / 4, (2 * qy + 1) * image.side / 4),
                  kQuadrants[qy][qx]);
    if (image.side == kWindowIconSide) {
      EXPECT_EQ(image.rgba, source) << "the embedded image itself";
    }
  }
}

TEST(WindowIconImages, AnImageOfAnotherSizeGivesNone) {
  // Empty, a whole smaller image, and one pixel too many: each misses the exact 32-by-32 size.
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{16 * 16 * 4}, std::size_t{32 * 32 * 4 + 4}}) {
    SCOPED_TRACE(bytes);
    EXPECT_TRUE(window_icon_images(std::vector<std::uint8_t>(bytes, 0x80)).empty());
  }
}

}  // namespace
}  // namespace launcher::platform
