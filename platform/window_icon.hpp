// The window icon in the sizes a Linux desktop picks from (title bar, task
// switcher, dock, overview), all drawn from the one 32-pixel image the build
// embeds: a window manager that finds its size in the list shows it as is
// instead of scaling the only image it was given at draw time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace launcher::platform {

inline constexpr int kWindowIconSide = 32;
inline constexpr int kWindowIconSides[] = {16, 24, 32, 48, 64, 128, 256};

struct IconImage {
  int side = 0;
  // side by side pixels, four bytes each (red, green, blue, alpha), rows top
  // to bottom.
  std::vector<std::uint8_t> rgba;
};

// One image per entry of kWindowIconSides, smallest first; the 32-pixel one
// is `rgba` itself. Empty when `rgba` is not 32 by 32 pixels.
std::vector<IconImage> window_icon_images(std::span<const std::uint8_t> rgba);

}  // namespace launcher::platform
