// The first bytes of the executables the emulator checks look at: 64-bit
// Mach-O files (thin or universal) and PE files. Only the header fields the
// architecture reader uses are filled in; the rest is zeros, padded so that
// every slice the header names lies inside the file.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace launcher::fixtures {

inline constexpr std::uint32_t kCpuArm64 = 0x0100000C;
inline constexpr std::uint32_t kCpuX86_64 = 0x01000007;

namespace detail {
inline void put(std::string& bytes, std::size_t at, std::uint64_t value, int width, bool big) {
  if (bytes.size() < at + width) bytes.resize(at + width, '\0');
  for (int i = 0; i < width; ++i) {
    const int shift = 8 * (big ? width - 1 - i : i);
    bytes[at + i] = static_cast<char>((value >> shift) & 0xFF);
  }
}
}  // namespace detail

// A thin Mach-O for one processor; `tag` makes files of equal kind differ.
inline std::string macho(std::uint32_t cpu, std::string_view tag = "") {
  std::string bytes;
  detail::put(bytes, 0, 0xFEEDFACF, 4, false);
  detail::put(bytes, 4, cpu, 4, false);
  bytes.resize(4096, '\0');
  bytes += tag;
  return bytes;
}

// A universal Mach-O with one slice per processor, 4 KiB each.
inline std::string universal(std::initializer_list<std::uint32_t> cpus, std::string_view tag = "") {
  std::string bytes = {'\xCA', '\xFE', '\xBA', '\xBE'};
  detail::put(bytes, 4, cpus.size(), 4, true);
  std::size_t at = 8;
  std::uint64_t offset = 4096;
  for (std::uint32_t cpu : cpus) {
    detail::put(bytes, at, cpu, 4, true);
    detail::put(bytes, at + 4, 3, 4, true);
    detail::put(bytes, at + 8, offset, 4, true);
    detail::put(bytes, at + 12, 4096, 4, true);
    detail::put(bytes, at + 16, 14, 4, true);
    at += 20;
    offset += 4096;
  }
  bytes.resize(offset, '\0');
  bytes += tag;
  return bytes;
}

// A PE file for x86-64 Windows.
inline std::string pe_x64(std::string_view tag = "") {
  std::string bytes = "MZ";
  detail::put(bytes, 0x3C, 0x80, 4, false);
  bytes.resize(1024, '\0');
  bytes[0x80] = 'P';
  bytes[0x81] = 'E';
  detail::put(bytes, 0x84, 0x8664, 2, false);
  bytes += tag;
  return bytes;
}

}  // namespace launcher::fixtures
