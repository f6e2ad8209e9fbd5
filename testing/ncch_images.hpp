// 3DS game images for the header-correction tests: NCCH partitions whose
// content is plain while their header still declares encryption, and NCSD
// card images holding them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::testing {

using Bytes = std::vector<std::uint8_t>;

// Header bytes of a partition that the correction rewrites.
inline constexpr std::size_t kNcchCryptoMethod = 0x18B;
inline constexpr std::size_t kNcchFlags = 0x18F;

void put32(Bytes& bytes, std::size_t at, std::uint32_t value);
void put64(Bytes& bytes, std::size_t at, std::uint64_t value);
void put_text(Bytes& bytes, std::size_t at, std::string_view text);

// One NCCH partition as a dumping tool leaves it: content decrypted, header
// still declaring the normal key. Sizes and offsets in media units.
struct NcchLayout {
  std::uint64_t program_id = 0x0004000000055D00;
  std::uint32_t extended_header_size = 0x400;
  std::optional<std::uint64_t> extended_header_program_id;  // the header's when absent
  std::uint8_t crypto_method = 0x01;
  std::uint8_t flags = 0x00;
  std::uint32_t exefs_offset = 3, exefs_size = 1;
  std::vector<std::string> exefs_names = {".code", "icon", "banner"};
  std::uint32_t romfs_offset = 4, romfs_size = 1;
  std::string romfs_magic = "IVFC";
  std::uint32_t size_units = 5;
};

Bytes build_ncch(const NcchLayout& layout);

struct TableEntry {
  std::uint32_t offset_units, size_units;
};

// A card image: the partition table, then each partition placed at its
// entry's offset. The file ends after the last placed partition or at
// `size_units`, whichever is later.
Bytes build_ncsd(const std::vector<TableEntry>& table, const std::vector<std::optional<Bytes>>& partitions,
                 std::uint32_t size_units = 0);

std::string to_text(const Bytes& bytes);

}  // namespace launcher::testing
