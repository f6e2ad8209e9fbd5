// The packed bit stream, read most significant bit first through a refilled
// buffer. Past the member's packed size it yields zero bytes, as far as a
// decoder may legitimately look ahead; a stream that keeps reading beyond
// that is cut short and fails. A decoder can also tell how far into the
// packed data it stands, which RAR 5's blocks, each stating its end, need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rovere/io.hpp"

namespace rovere {

class BitInput {
 public:
  // Bytes every step may read without asking for a refill.
  static constexpr std::size_t kLookahead = 64;

  BitInput(Source& source, std::uint64_t packed_size);

  bool needs_fill() const { return pos_ + kLookahead > end_; }
  Result<void> fill();

  // Bits consumed since the member's packed data began, and how many it
  // holds.
  std::uint64_t position() const { return (base_ + pos_) * 8 + bit_; }
  std::uint64_t packed_bits() const { return packed_bits_; }

  // The next 16 bits without consuming them.
  std::uint32_t peek16() const {
    const std::uint32_t v =
        (std::uint32_t{buf_[pos_]} << 16) | (std::uint32_t{buf_[pos_ + 1]} << 8) | buf_[pos_ + 2];
    return (v >> (8 - bit_)) & 0xFFFF;
  }
  // The next 32 bits without consuming them.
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
  // Up to 16 bits.
  std::uint32_t bits(unsigned count) {
    const std::uint32_t v = peek16() >> (16 - count);
    skip(count);
    return v;
  }
  // Up to 32 bits.
  std::uint32_t long_bits(unsigned count) {
    if (count == 0) return 0;
    const std::uint32_t v = peek32() >> (32 - count);
    skip(count);
    return v;
  }
  void align() {
    if (bit_ != 0) skip(8 - bit_);
  }
  // One whole byte from an aligned position (the range coder's input, which
  // may read more than the look-ahead in one step). A failed refill yields 0
  // and is kept for failure().
  std::uint8_t byte() {
    if (pos_ >= end_) return refill_byte();
    return buf_[pos_++];
  }
  const Error* failure() const { return failed_ ? &error_ : nullptr; }
  // Packed bytes from the one the next bit lies in to the end of the data.
  std::uint64_t bytes_left() const {
    if (ended_) return real_end_ > pos_ ? real_end_ - pos_ : 0;
    return end_ - pos_ + left_;
  }
  // Whole or partial bytes consumed past the end of the packed data.
  std::size_t past_end() const {
    if (!ended_) return 0;
    const std::size_t at = pos_ + (bit_ != 0);
    return at > real_end_ ? at - real_end_ : 0;
  }

 private:
  std::uint8_t refill_byte();

  Source& source_;
  bool failed_ = false;
  Error error_;
  std::uint64_t packed_bits_;
  std::uint64_t left_;         // packed bytes not yet taken from the source
  std::uint64_t base_ = 0;     // packed bytes before buf_[0]
  std::uint64_t padding_ = 0;  // zero bytes supplied past the end
  bool ended_ = false;         // the zeros have begun, at real_end_
  std::size_t real_end_ = 0;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  unsigned bit_ = 0;
};

}  // namespace rovere
