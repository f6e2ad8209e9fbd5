// The transforms that RAR 2.9's standard filters and RAR 5.0's filters both
// undo: bytes stored as differences, channel by channel, and x86 CALL (and
// JMP) operands stored as absolute addresses. Internal to rovere.
#pragma once

#include <cstdint>
#include <span>

namespace rovere {

inline std::uint32_t get_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

inline void put_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// `in` holds each of `channels` interleaved channels in turn, every byte as
// its difference from the one before it in its channel; `out`, of the same
// size, gets the bytes back in their places.
void undo_delta(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, unsigned channels);

// The position the encoder counted an operand at: RAR 2.9 takes its offset
// in the member as it is, in 32 bits; RAR 5.0 takes it modulo 16 MiB.
enum class X86Position { in_member, modulo_16mib };

// Turns the operands of CALL (E8) and, with `jumps_too`, JMP (E9)
// instructions in `block`, which starts `member_offset` bytes into its
// member, from absolute addresses back to relative ones, in place.
void undo_x86(std::span<std::uint8_t> block, std::uint64_t member_offset, bool jumps_too,
              X86Position position);

}  // namespace rovere
