// RAR 2.9's standard filters. The format ships every filter as a program for
// its virtual machine; encoders only ever wrote a handful of fixed programs,
// known by their length and CRC32, and this decoder runs those natively.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "rovere/error.hpp"

namespace rovere {

enum class FilterKind { e8, e8e9, itanium, delta, rgb, audio };

// The filter's working memory: the block goes in at 0; the delta, RGB and
// audio filters write their result just behind it, so their blocks have half
// of it, while the x86 and Itanium filters work in place over all of it.
constexpr std::uint32_t kFilterMemory = 0x40000;

std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// The standard filter a program is, or nothing for any other program.
std::optional<FilterKind> identify_filter(std::span<const std::uint8_t> program);

// Runs the filter over `memory`'s first bytes with its seven initial
// registers, whose fifth (r[4]) is the size it runs over and returns;
// `length` is the block's, `file_offset` where it starts in the member.
// `memory` holds at least kFilterMemory bytes. Returns where the filtered
// bytes lie in `memory`.
Result<std::span<const std::uint8_t>> run_filter(FilterKind kind, std::span<std::uint8_t> memory,
                                                 std::uint32_t length, const std::array<std::uint32_t, 7>& r,
                                                 std::uint64_t file_offset);

}  // namespace rovere
