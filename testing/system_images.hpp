// System files as the emulators' structure checks read them: a PS2 BIOS
// with its ROM directory, a DS firmware image and a PS3 executable header.
// Only the fields the checks look at are filled in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "testing/executable_images.hpp"

namespace launcher::fixtures {

// `value` over `width` bytes at `at`, growing `bytes` as needed.
inline void put_le(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
  detail::put(bytes, at, value, width, false);
}
inline void put_be(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
  detail::put(bytes, at, value, width, true);
}

// A PS2 BIOS of `size` bytes whose ROM directory lies right at the start.
inline std::string ps2_bios(std::size_t size = 4 * 1024 * 1024) {
  std::string bytes(size, '\0');
  const auto entry = [&](std::size_t index, std::string_view name, std::uint32_t length) {
    bytes.replace(index * 16, name.size(), name);
    put_le(bytes, index * 16 + 12, length, 4);
  };
  entry(0, "RESET", 0);
  entry(1, "ROMDIR", 64);
  entry(2, "ROMVER", 16);
  bytes.replace(64, 14, "0230EC20040614");
  return bytes;
}

// A DS firmware image of `size` bytes: `mark` at offset 8, the console type
// at 0x1D and the user settings' place at 0x20.
inline std::string ds_firmware(std::size_t size = 262144, unsigned char type = 0xFF,
                               std::string_view mark = "MAC") {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
  bytes.replace(8, mark.size(), mark);
  bytes[0x1D] = static_cast<char>(type);
  put_le(bytes, 0x20, (size - 512) / 8, 2);
  return bytes;
}

// A big-endian 64-bit PowerPC ELF header with one program header.
inline std::string ps3_elf() {
  std::string bytes =
      "\x7f"
      "ELF";
  bytes += std::string("\x02\x02\x01", 3);
  put_be(bytes, 18, 21, 2);
  put_be(bytes, 32, 64, 8);
  put_be(bytes, 52, 64, 2);
  put_be(bytes, 54, 56, 2);
  put_be(bytes, 56, 1, 2);
  bytes.resize(64 + 56, '\0');
  return bytes;
}

}  // namespace launcher::fixtures
