/*
 * Undoes the delta coding and the x86 CALL/JMP address conversion that the RAR 2.9 and 5.0 filters
 * share, working on caller-supplied spans.
 */
#include "rovere/filter_transforms.hpp"

namespace rovere {

void undo_delta(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, unsigned channels) {
  // in is read sequentially, channel after channel, while out is written interleaved: with 2
  // channels the first half of in fills out[0], out[2], … and the second half fills out[1],
  // out[3], ….
  std::size_t from = 0;
  for (unsigned channel = 0; channel < channels; ++channel) {
    std::uint8_t previous = 0;
    for (std::size_t at = channel; at < in.size(); at += channels) {
      // Wraps modulo 256: a previous byte of 10 minus a stored 250 gives 16.
      previous = static_cast<std::uint8_t>(previous - in[from++]);
      out[at] = previous;
    }
  }
}

// The encoder made each operand an address within a 16 MiB space, in RAR's
// unsigned 32-bit arithmetic; this undoes it the same way.
void undo_x86(std::span<std::uint8_t> block, std::uint64_t member_offset, bool jumps_too,
              X86Position position) {
  constexpr std::uint32_t kSpace = 0x1000000;
  const auto offset = static_cast<std::uint32_t>(member_offset);
  const std::size_t size = block.size();
  // The bound keeps the 4-byte operand after an opcode inside the block, so the last four bytes
  // are never taken as an opcode.
  for (std::size_t i = 0; i + 4 < size;) {
    const std::uint8_t opcode = block[i++];
    if (opcode != 0xE8 && !(jumps_too && opcode == 0xE9)) continue;
    std::uint32_t at = static_cast<std::uint32_t>(i) + offset;
    if (position == X86Position::modulo_16mib) at %= kSpace;
    std::uint8_t* operand = block.data() + i;
    const std::uint32_t address = get_le32(operand);
    if (address & 0x80000000u) {
      if (((address + at) & 0x80000000u) == 0) put_le32(operand, address + kSpace);
    } else if (((address - kSpace) & 0x80000000u) != 0) {
      put_le32(operand, address - at);
    }
    i += 4;
  }
}

}  // namespace rovere
