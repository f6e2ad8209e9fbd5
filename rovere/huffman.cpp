/*
 * Builds a canonical prefix decoder from code lengths and reads the table descriptions that feed
 * it. build fills, for each length, the first code, the limit and the symbol offset, plus a 10-bit
 * lookup for short codes. decode tries that lookup first, and decode_slow walks the longer
 * lengths. read_table_code yields the 20-symbol code that read_table then uses to decode the main
 * lengths.
 */
#include "rovere/huffman.hpp"

namespace rovere {

bool Huffman::build(std::span<const std::uint8_t> lengths) {
  std::array<unsigned, 16> counts{};
  // Only the low 4 bits of a length count; length 0 is dropped because those symbols get no code.
  for (const auto length : lengths) counts[length & 0xF]++;
  counts[0] = 0;
  std::uint32_t code = 0;
  unsigned offset = 0;
  for (unsigned length = 1; length < 16; ++length) {
    first_[length] = code;
    offset_[length] = static_cast<std::uint16_t>(offset);
    // Codes are left-aligned in 16 bits, so each code of length L takes 2^(16-L) of the space; two
    // length-1 codes end exactly at 0x10000.
    code += counts[length] << (16 - length);
    limit_[length] = code;
    offset += counts[length];
  }
  count_ = offset;
  std::array<unsigned, 16> next{};
  for (unsigned length = 1; length < 16; ++length) next[length] = offset_[length];
  // Filling by length, then in symbol order, gives the canonical order.
  for (unsigned symbol = 0; symbol < lengths.size() && symbol < kMaxSymbols; ++symbol) {
    const unsigned length = lengths[symbol] & 0xF;
    if (length != 0) symbols_[next[length]++] = static_cast<std::uint16_t>(symbol);
  }
  quick_.fill(kSlow);
  for (unsigned length = 1; length <= kQuickBits; ++length) {
    for (unsigned i = 0; i < counts[length]; ++i) {
      const std::uint32_t start = first_[length] + (i << (16 - length));
      // Codes past 0x10000 would index beyond quick_, so filling stops and build returns false.
      if (start + (1u << (16 - length)) > 0x10000) break;  // an over-full code
      const std::uint16_t entry = static_cast<std::uint16_t>((length << 9) | symbols_[offset_[length] + i]);
      // A code of length L covers 2^(10-L) consecutive lookup entries, indexed by its top 10 bits.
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
  // Shortest length first, so the first limit the field is under gives its length; a field at or
  // above every limit is a missing code, and nothing is skipped.
  for (unsigned length = kQuickBits + 1; length < 16; ++length) {
    if (field < limit_[length]) {
      const unsigned index = offset_[length] + ((field - first_[length]) >> (16 - length));
      // An index past the symbols held is treated as a missing code.
      if (index >= count_) return -1;
      in.skip(length);
      return symbols_[index];
    }
  }
  return -1;
}

std::array<std::uint8_t, 20> read_table_code(BitInput& in) {
  std::array<std::uint8_t, 20> lengths{};
  for (unsigned i = 0; i < lengths.size();) {
    const unsigned length = in.bits(4);
    if (length != 15) {
      lengths[i++] = static_cast<std::uint8_t>(length);
      continue;
    }
    const unsigned zeros = in.bits(4);
    if (zeros == 0) {
      lengths[i++] = 15;
      continue;
    }
    // Writes zeros + 2 zeros (a following 3 gives five), stopping at the 20th length.
    for (unsigned n = zeros + 2; n > 0 && i < lengths.size(); --n) lengths[i++] = 0;
  }
  return lengths;
}

Result<void> read_table(BitInput& in, const Huffman& table_code, std::span<std::uint8_t> lengths,
                        std::span<const std::uint8_t> before) {
  const std::size_t size = lengths.size();
  for (std::size_t i = 0; i < size;) {
    // Refills before each symbol, so decode and the extra bits after it always find data.
    if (in.needs_fill()) ROVERE_TRY(in.fill());
    const int number = table_code.decode(in);
    if (number < 0) return corrupt("bad table code");
    if (number < 16) {
      const unsigned old = before.empty() ? 0 : before[i];
      lengths[i] = static_cast<std::uint8_t>((static_cast<unsigned>(number) + old) & 0xF);
      ++i;
    } else if (number < 18) {
      // A repeat needs a previous length: 16 copies it 3 to 10 times, 17 copies it 11 to 138
      // times, and runs stop at the end of lengths.
      if (i == 0) return corrupt("table repeats nothing");
      for (unsigned n = number == 16 ? in.bits(3) + 3 : in.bits(7) + 11; n > 0 && i < size; --n, ++i)
        lengths[i] = lengths[i - 1];
    } else {
      // 18 and 19 write zeros in the same counts as 16 and 17.
      for (unsigned n = number == 18 ? in.bits(3) + 3 : in.bits(7) + 11; n > 0 && i < size; --n)
        lengths[i++] = 0;
    }
  }
  return {};
}

}  // namespace rovere
