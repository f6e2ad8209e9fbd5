#include "rovere/rar50_filters.hpp"

namespace rovere {

namespace {

std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

void undo_delta(std::span<const std::uint8_t> block, std::span<std::uint8_t> out, unsigned channels) {
  std::size_t from = 0;
  for (unsigned channel = 0; channel < channels; ++channel) {
    std::uint8_t previous = 0;
    for (std::size_t at = channel; at < block.size(); at += channels) {
      previous = static_cast<std::uint8_t>(previous - block[from++]);
      out[at] = previous;
    }
  }
}

// The encoder turned each CALL (and JMP) operand into an absolute address
// within a 16 MiB space; the position wraps at 16 MiB as RAR 5 defines it,
// and its arithmetic is RAR's unsigned 32-bit one.
void undo_e8(std::span<std::uint8_t> block, std::uint64_t member_offset, bool e9) {
  constexpr std::uint32_t kSpace = 0x1000000;
  const auto offset = static_cast<std::uint32_t>(member_offset);
  const std::size_t size = block.size();
  for (std::size_t i = 0; i + 4 < size;) {
    const std::uint8_t opcode = block[i++];
    if (opcode != 0xE8 && !(e9 && opcode == 0xE9)) continue;
    const std::uint32_t position = (static_cast<std::uint32_t>(i) + offset) % kSpace;
    std::uint8_t* operand = block.data() + i;
    const std::uint32_t address = get32(operand);
    if (address & 0x80000000u) {
      if (((address + position) & 0x80000000u) == 0) put32(operand, address + kSpace);
    } else if (((address - kSpace) & 0x80000000u) != 0) {
      put32(operand, address - position);
    }
    i += 4;
  }
}

// BL instructions (condition "always") whose 24-bit word offset the encoder
// made absolute.
void undo_arm(std::span<std::uint8_t> block, std::uint64_t member_offset) {
  const auto offset = static_cast<std::uint32_t>(member_offset);
  for (std::size_t i = 0; i + 3 < block.size(); i += 4) {
    std::uint8_t* word = block.data() + i;
    if (word[3] != 0xEB) continue;
    std::uint32_t target = word[0] | (std::uint32_t{word[1]} << 8) | (std::uint32_t{word[2]} << 16);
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
      undo_e8(block, member_offset, filter == Rar50Filter::e8e9);
      return block;
    case Rar50Filter::arm:
      undo_arm(block, member_offset);
      return block;
  }
  return block;
}

}  // namespace rovere
