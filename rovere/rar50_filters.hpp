// The filters of the RAR 5.0 method. Unlike RAR 2.9's, they are not programs
// but four fixed transforms a block names by number, run over a copy of the
// block's bytes before they are written.
#pragma once

#include <cstdint>
#include <span>

namespace rovere {

enum class Rar50Filter : std::uint8_t {
  delta = 0,  // bytes stored as differences, channel by channel
  e8 = 1,     // x86 CALL targets stored as absolute addresses
  e8e9 = 2,   // x86 CALL and JMP targets stored as absolute addresses
  arm = 3,    // ARM BL targets stored as absolute addresses
};

// Undoes `filter` over `block`, which starts `member_offset` bytes into its
// member's output. The delta filter reads `block` and writes `scratch` (of
// the same size), the others change `block` in place; returns where the
// result lies.
std::span<const std::uint8_t> run_rar50_filter(Rar50Filter filter, unsigned channels,
                                               std::span<std::uint8_t> block, std::span<std::uint8_t> scratch,
                                               std::uint64_t member_offset);

}  // namespace rovere
