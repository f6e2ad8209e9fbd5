// The length and distance slots that RAR 2.0 and RAR 2.9 code their matches
// with: each slot's base and how many extra bits follow its symbol. RAR 2.0
// uses the first 48 distance slots (up to 1 MiB back), RAR 2.9 all 60 (up to
// 4 MiB). Internal to rovere.
#pragma once

#include <cstdint>

namespace rovere {

inline constexpr std::uint8_t kLengthBase[28] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10,  12,  14,  16,  20,
                                                 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
inline constexpr std::uint8_t kLengthBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                                 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
// The slots of the short matches (2 bytes, at most 256 back).
inline constexpr std::uint8_t kShortBase[8] = {0, 4, 8, 16, 32, 64, 128, 192};
inline constexpr std::uint8_t kShortBits[8] = {2, 2, 3, 4, 5, 6, 6, 6};

struct DistanceSlots {
  static constexpr unsigned kCount = 60;
  std::uint32_t base[kCount] = {};
  std::uint8_t bits[kCount] = {};
};

// Four slots of no extra bits, two for each count from 1 to 15, fourteen of
// 16 bits and twelve of 18; each slot starts where the one before it ends.
constexpr DistanceSlots make_distance_slots() {
  constexpr std::uint8_t kSlotsOfBits[19] = {4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 14, 0, 12};
  DistanceSlots slots;
  std::uint32_t distance = 0;
  unsigned slot = 0;
  for (unsigned bit_count = 0; bit_count < 19; ++bit_count) {
    for (unsigned k = 0; k < kSlotsOfBits[bit_count]; ++k, ++slot) {
      slots.base[slot] = distance;
      slots.bits[slot] = static_cast<std::uint8_t>(bit_count);
      distance += 1u << bit_count;
    }
  }
  return slots;
}

inline constexpr DistanceSlots kDistanceSlots = make_distance_slots();

}  // namespace rovere
