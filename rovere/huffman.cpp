#include "rovere/huffman.hpp"

namespace rovere {

bool Huffman::build(std::span<const std::uint8_t> lengths) {
  std::array<unsigned, 16> counts{};
  for (const auto length : lengths) counts[length & 0xF]++;
  counts[0] = 0;
  std::uint32_t code = 0;
  unsigned offset = 0;
  for (unsigned length = 1; length < 16; ++length) {
    first_[length] = code;
    offset_[length] = static_cast<std::uint16_t>(offset);
    code += counts[length] << (16 - length);
    limit_[length] = code;
    offset += counts[length];
  }
  count_ = offset;
  std::array<unsigned, 16> next{};
  for (unsigned length = 1; length < 16; ++length) next[length] = offset_[length];
  for (unsigned symbol = 0; symbol < lengths.size() && symbol < kMaxSymbols; ++symbol) {
    const unsigned length = lengths[symbol] & 0xF;
    if (length != 0) symbols_[next[length]++] = static_cast<std::uint16_t>(symbol);
  }
  quick_.fill(kSlow);
  for (unsigned length = 1; length <= kQuickBits; ++length) {
    for (unsigned i = 0; i < counts[length]; ++i) {
      const std::uint32_t start = first_[length] + (i << (16 - length));
      if (start + (1u << (16 - length)) > 0x10000) break;  // an over-full code
      const std::uint16_t entry = static_cast<std::uint16_t>((length << 9) | symbols_[offset_[length] + i]);
      const std::uint32_t from = start >> (16 - kQuickBits);
      const std::uint32_t span = 1u << (kQuickBits - length);
      for (std::uint32_t k = 0; k < span; ++k) quick_[from + k] = entry;
    }
  }
  return code <= 0x10000;
}

// Every code of up to kQuickBits that lies in 16 bits is in quick_, so a
// field that missed it holds a longer code or none.
int Huffman::decode_slow(BitInput& in, std::uint32_t field) const {
  for (unsigned length = kQuickBits + 1; length < 16; ++length) {
    if (field < limit_[length]) {
      const unsigned index = offset_[length] + ((field - first_[length]) >> (16 - length));
      if (index >= count_) return -1;
      in.skip(length);
      return symbols_[index];
    }
  }
  return -1;
}

}  // namespace rovere
