// A canonical prefix code as every RAR method describes its tables: code
// lengths of up to 15 bits per symbol, codes handed out in order of length,
// then symbol.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "rovere/bit_input.hpp"

namespace rovere {

class Huffman {
 public:
  static constexpr unsigned kMaxSymbols = 306;

  // Lengths of 0 leave a symbol out. A code that is not complete only
  // fails when a missing code turns up in the stream. False for lengths
  // that claim more codes than 15 bits hold; the table is built all the
  // same, for the methods that decode with whatever it holds.
  bool build(std::span<const std::uint8_t> lengths);

  // The next symbol, or -1 for a code the table does not hold.
  int decode(BitInput& in) const {
    const std::uint32_t field = in.peek16();
    const std::uint16_t quick = quick_[field >> (16 - kQuickBits)];
    if (quick != kSlow) {
      in.skip(quick >> 9);
      return quick & 0x1FF;
    }
    return decode_slow(in, field);
  }

 private:
  static constexpr unsigned kQuickBits = 10;
  static constexpr std::uint16_t kSlow = 0xFFFF;

  int decode_slow(BitInput& in, std::uint32_t field) const;

  // For each length: the first left-aligned 16-bit code of that length, the
  // first code past it, and where its symbols start in symbols_.
  std::array<std::uint32_t, 16> first_{};
  std::array<std::uint32_t, 16> limit_{};
  std::array<std::uint16_t, 16> offset_{};
  std::array<std::uint16_t, kMaxSymbols> symbols_{};
  unsigned count_ = 0;
  // Symbol in the low 9 bits, length above, for codes of up to kQuickBits.
  std::array<std::uint16_t, 1u << kQuickBits> quick_{};
};

}  // namespace rovere
