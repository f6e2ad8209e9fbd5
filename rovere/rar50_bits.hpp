// What the RAR 5.0 decoder reads its packed data through: the bits, most
// significant first, at absolute positions so a block's stated end can be
// compared with them, and the canonical prefix codes of its tables.
// Internal to rovere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rovere/io.hpp"

namespace rovere {

class PackedBits {
 public:
  // Bytes one decoding step may read without asking for a refill.
  static constexpr std::size_t kLookahead = 64;

  PackedBits(Source& source, std::uint64_t packed_size);

  bool needs_fill() const { return pos_ + kLookahead > end_; }
  // Makes kLookahead bytes readable; past the packed data they are zeros,
  // which the decoder never accepts as data (no block may end past it).
  Result<void> fill();

  // Bits consumed since the member's packed data began.
  std::uint64_t position() const { return (base_ + pos_) * 8 + bit_; }
  std::uint64_t packed_bits() const { return packed_bits_; }

  // The next 32 bits, the first in the highest place.
  std::uint32_t peek32() const {
    const std::uint8_t* p = buf_.data() + pos_;
    const std::uint64_t v = (std::uint64_t{p[0]} << 56) | (std::uint64_t{p[1]} << 48) |
                            (std::uint64_t{p[2]} << 40) | (std::uint64_t{p[3]} << 32) |
                            (std::uint64_t{p[4]} << 24);
    return static_cast<std::uint32_t>((v << bit_) >> 32);
  }
  void skip(unsigned count) {
    bit_ += count;
    pos_ += bit_ >> 3;
    bit_ &= 7;
  }
  // Up to 32 bits.
  std::uint32_t bits(unsigned count) {
    if (count == 0) return 0;
    const std::uint32_t v = peek32() >> (32 - count);
    skip(count);
    return v;
  }
  void align() {
    if (bit_ != 0) {
      bit_ = 0;
      ++pos_;
    }
  }

 private:
  Source& source_;
  std::uint64_t packed_bits_;
  std::uint64_t left_;         // packed bytes not yet taken from the source
  std::uint64_t base_ = 0;     // packed bytes before buf_[0]
  std::uint64_t padding_ = 0;  // zero bytes supplied past the end
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  unsigned bit_ = 0;
};

// A canonical prefix code of up to 15-bit codes, handed out by length, then
// by symbol, as RAR 5 builds its tables.
class PrefixCode {
 public:
  static constexpr unsigned kMaxSymbols = 306;

  // Lengths of 0 leave a symbol out. False for lengths that claim more
  // codes than 15 bits hold; a code that is not complete only fails when a
  // missing code turns up in the stream.
  bool build(std::span<const std::uint8_t> lengths);

  // The next symbol, or -1 for a code the table does not hold.
  int decode(PackedBits& in) const {
    const std::uint32_t field = in.peek32() >> 17;
    const std::uint16_t quick = quick_[field >> (15 - kQuickBits)];
    if (quick != 0) {
      in.skip(quick & 0xF);
      return quick >> 4;
    }
    return decode_slow(in, field);
  }

 private:
  static constexpr unsigned kQuickBits = 10;

  int decode_slow(PackedBits& in, std::uint32_t field) const;

  // For each length: the first left-aligned 15-bit code of that length, the
  // first code past it, and where its symbols start in symbols_.
  std::array<std::uint32_t, 16> first_{};
  std::array<std::uint32_t, 16> limit_{};
  std::array<std::uint16_t, 16> offset_{};
  std::array<std::uint16_t, kMaxSymbols> symbols_{};
  // Symbol above, length in the low 4 bits, for codes of up to kQuickBits;
  // 0 where the code is longer or missing.
  std::array<std::uint16_t, 1u << kQuickBits> quick_{};
};

}  // namespace rovere
