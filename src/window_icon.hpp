// The window icon's pixels, decoded from icons/32x32.png when the program is
// built: 32 by 32, four bytes each (red, green, blue, alpha), rows top to
// bottom.
#pragma once

#include <cstdint>
#include <span>

namespace launcher {

std::span<const std::uint8_t> window_icon_rgba();

}  // namespace launcher
