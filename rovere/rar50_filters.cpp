/*
 * Undoes the four RAR 5.0 filters over one block: delta goes through a scratch buffer, while the
 * x86 and ARM transforms rewrite branch targets in place using the block's offset in its member.
 */
#include "rovere/rar50_filters.hpp"

#include "rovere/filter_transforms.hpp"

namespace rovere {

namespace {

// BL instructions (condition "always") whose 24-bit word offset the encoder
// made absolute.
void undo_arm(std::span<std::uint8_t> block, std::uint64_t member_offset) {
  const auto offset = static_cast<std::uint32_t>(member_offset);
  // Trailing bytes short of a whole word stay as they are.
  for (std::size_t i = 0; i + 3 < block.size(); i += 4) {
    std::uint8_t* word = block.data() + i;
    if (word[3] != 0xEB) continue;
    std::uint32_t target = word[0] | (std::uint32_t{word[1]} << 8) | (std::uint32_t{word[2]} << 16);
    // Each word's own position is subtracted in words: at offset 0x1000 and i 8, target 0x500
    // becomes 0x500 - 0x402 = 0xFE, kept to 24 bits.
    target -= (offset + static_cast<std::uint32_t>(i)) / 4;
    word[0] = static_cast<std::uint8_t>(target);
    word[1] = static_cast<std::uint8_t>(target >> 8);
    word[2] = static_cast<std::uint8_t>(target >> 16);
  }
}

}  // namespace

std::span<const std::uint8_t> run_rar50_filter(Rar50Filter filter, unsigned channels,
                                               std::span<std::uint8_t> block, std::span<std::uint8_t> scratch,
                                               std::uint64_t member_offset) {
  switch (filter) {
    case Rar50Filter::delta:
      undo_delta(block, scratch, channels);
      return scratch.first(block.size());
    case Rar50Filter::e8:
    case Rar50Filter::e8e9:
      // The operand's position modulo 16 MiB, as RAR 5.0 defines it.
      undo_x86(block, member_offset, filter == Rar50Filter::e8e9, X86Position::modulo_16mib);
      return block;
    case Rar50Filter::arm:
      undo_arm(block, member_offset);
      return block;
  }
  // A value outside the four kinds leaves the block as it came.
  return block;
}

}  // namespace rovere
