/*
 * Reads the RAR 5.0 decoder's packed bits and decodes its prefix codes. PackedBits buffers packed
 * bytes and counts those already dropped, so position() stays absolute across refills; fill()
 * slides unread bytes forward, tops up from the source and pads with zeros past the end.
 * PrefixCode::build lays out per-length code ranges and a 10-bit table that decode tries before
 * decode_slow.
 */
#include "rovere/rar50_bits.hpp"

#include <algorithm>
#include <cstring>

namespace rovere {

namespace {
constexpr std::size_t kChunk = 64 * 1024;
// How many zeros past the end a member may ask for: a step's look-ahead,
// with room to spare; more means the decoder kept reading padding.
constexpr std::uint64_t kMaxPadding = 4096;
}  // namespace

PackedBits::PackedBits(Source& source, std::uint64_t packed_size)
    : source_(source), packed_bits_(packed_size * 8), left_(packed_size), buf_(kChunk + kLookahead) {}

// Example: with pos_ 65500 and end_ 65600, the 100 unread bytes move to the front and base_ grows
// by 65500, so position() does not change.
Result<void> PackedBits::fill() {
  const std::size_t kept = end_ - pos_;
  std::memmove(buf_.data(), buf_.data() + pos_, kept);
  base_ += pos_;
  pos_ = 0;
  end_ = kept;
  while (left_ > 0 && end_ < buf_.size()) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf_.size() - end_));
    const std::size_t got = ROVERE_TRY(source_.read(std::span(buf_.data() + end_, want)));
    if (got == 0) return corrupt("packed data cut short");
    end_ += got;
    left_ -= got;
  }
  if (end_ < kLookahead) {
    const std::size_t zeros = kLookahead - end_;
    // padding_ adds up across calls, so a member that keeps reading past its end fails once the
    // total passes kMaxPadding.
    padding_ += zeros;
    if (padding_ > kMaxPadding) return corrupt("read past the packed data");
    std::memset(buf_.data() + end_, 0, zeros);
    end_ = kLookahead;
  }
  return {};
}

bool PrefixCode::build(std::span<const std::uint8_t> lengths) {
  std::array<unsigned, 16> counts{};
  for (const auto length : lengths) counts[length & 0xF]++;
  counts[0] = 0;
  // Codes are left-aligned in 15 bits, a code of length L taking 2^(15-L) of them. For lengths
  // {1,2,2}, length 1 spans 0 to 16384 and length 2 spans 16384 to 32768, ending exactly at 1<<15.
  std::uint32_t code = 0;
  unsigned offset = 0;
  for (unsigned length = 1; length < 16; ++length) {
    first_[length] = code;
    offset_[length] = static_cast<std::uint16_t>(offset);
    code += counts[length] << (15 - length);
    limit_[length] = code;
    offset += counts[length];
  }
  if (code > (1u << 15)) return false;
  std::array<unsigned, 16> next{};
  for (unsigned length = 1; length < 16; ++length) next[length] = offset_[length];
  const std::size_t count = std::min<std::size_t>(lengths.size(), kMaxSymbols);
  for (unsigned symbol = 0; symbol < count; ++symbol) {
    const unsigned length = lengths[symbol] & 0xF;
    if (length != 0) symbols_[next[length]++] = static_cast<std::uint16_t>(symbol);
  }
  quick_.fill(0);
  for (unsigned length = 1; length <= kQuickBits; ++length) {
    const std::uint32_t span = 1u << (kQuickBits - length);
    std::uint32_t from = first_[length] >> (15 - kQuickBits);
    for (unsigned i = 0; i < counts[length]; ++i, from += span) {
      // The length in the low bits is at least 1, so a filled entry is never 0.
      const auto entry = static_cast<std::uint16_t>((symbols_[offset_[length] + i] << 4) | length);
      std::fill_n(quick_.begin() + from, span, entry);
    }
  }
  return true;
}

int PrefixCode::decode_slow(PackedBits& in, std::uint32_t field) const {
  // The code is longer than 10 bits: the first length whose limit exceeds the field is the code's
  // length. A field past every limit is a missing code.
  for (unsigned length = kQuickBits + 1; length < 16; ++length) {
    if (field < limit_[length]) {
      in.skip(length);
      return symbols_[offset_[length] + ((field - first_[length]) >> (15 - length))];
    }
  }
  return -1;
}

}  // namespace rovere
