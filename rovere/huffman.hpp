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

// How RAR 2.9 and RAR 5.0 send a block's tables. First the lengths of the
// twenty-symbol code the tables are written in, 4 bits each, where 15 is
// followed by 4 bits more: 0 for a length of 15, else that count plus 2 of
// zeros.
std::array<std::uint8_t, 20> read_table_code(BitInput& in);

// Then every length of the tables in that code: 0 to 15 added (modulo 16)
// to the length `before` held there (RAR 2.9's changes to the last tables;
// RAR 5.0 passes none), 16 and 17 repeat the length before, 18 and 19 write
// zeros. `lengths` is filled whole, or the tables are corrupt.
Result<void> read_table(BitInput& in, const Huffman& table_code, std::span<std::uint8_t> lengths,
                        std::span<const std::uint8_t> before);

}  // namespace rovere
