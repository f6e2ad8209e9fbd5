/*
 * Builds byte images of NCCH partitions and NCSD card images for tests, writing every multi-byte
 * field little-endian through put32 and put64. build_ncch lays out a header from an NcchLayout,
 * then the ExeFS name table and the RomFS magic at their media-unit offsets. build_ncsd writes a
 * partition table and copies already built partitions to their table offsets.
 */
#include "testing/ncch_images.hpp"

#include <algorithm>
#include <cstring>

namespace launcher::testing {

// Least significant byte first: 0x12345678 at 0 gives 78 56 34 12. The caller keeps at + 4 within
// the buffer.
void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put64(Bytes& bytes, std::size_t at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put_text(Bytes& bytes, std::size_t at, std::string_view text) {
  std::memcpy(bytes.data() + at, text.data(), text.size());
}

Bytes build_ncch(const NcchLayout& layout) {
  // A media unit is 512 bytes, so the default five units give a 2560-byte image.
  Bytes bytes(std::size_t{layout.size_units} * 512, 0);
  // The signature area: noise, so nothing passes by zero bytes alone.
  for (std::size_t i = 0; i < 0x100; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  put_text(bytes, 0x100, "NCCH");
  put64(bytes, 0x118, layout.program_id);
  put32(bytes, 0x180, layout.extended_header_size);
  bytes[kNcchCryptoMethod] = layout.crypto_method;
  bytes[kNcchFlags] = layout.flags;
  put32(bytes, 0x1A0, layout.exefs_offset);
  put32(bytes, 0x1A4, layout.exefs_size);
  put32(bytes, 0x1B0, layout.romfs_offset);
  put32(bytes, 0x1B4, layout.romfs_size);
  // The extended header's program ID, at 0x400, is written only when the image reaches that far,
  // and falls back to the header's own ID.
  if (bytes.size() >= 0x408)
    put64(bytes, 0x400, layout.extended_header_program_id.value_or(layout.program_id));
  const std::size_t exefs = std::size_t{layout.exefs_offset} * 512;
  for (std::size_t i = 0; i < layout.exefs_names.size(); ++i) {
    const std::size_t entry = exefs + 16 * i;
    // Name entries that would pass the image's end are dropped, along with every one after them.
    if (entry + 16 > bytes.size()) break;
    put_text(bytes, entry, layout.exefs_names[i]);
    put32(bytes, entry + 8, 0xA5A5A5A5);  // offset and size of the entry: never read
    put32(bytes, entry + 12, 0xFFFFFFFF);
  }
  const std::size_t romfs = std::size_t{layout.romfs_offset} * 512;
  // The magic is written only when it fits whole inside the image at the RomFS offset.
  if (romfs + layout.romfs_magic.size() <= bytes.size()) put_text(bytes, romfs, layout.romfs_magic);
  return bytes;
}

Bytes build_ncsd(const std::vector<TableEntry>& table, const std::vector<std::optional<Bytes>>& partitions,
                 std::uint32_t size_units) {
  std::size_t size = std::size_t{size_units} * 512;
  // The image grows to hold every placed partition: one at 4 units of 3000 bytes needs 2048 + 3000
  // = 5048 bytes. `table` needs an entry for each index that holds a partition.
  for (std::size_t i = 0; i < partitions.size(); ++i)
    if (partitions[i])
      size = std::max(size, std::size_t{table[i].offset_units} * 512 + partitions[i]->size());
  // At least 512 bytes, so the magic at 0x100 fits even with size 0 and no partitions.
  Bytes bytes(std::max<std::size_t>(size, 512), 0);
  put_text(bytes, 0x100, "NCSD");
  for (std::size_t i = 0; i < table.size(); ++i) {
    put32(bytes, 0x120 + 8 * i, table[i].offset_units);
    put32(bytes, 0x124 + 8 * i, table[i].size_units);
  }
  for (std::size_t i = 0; i < partitions.size(); ++i)
    if (partitions[i])
      std::copy(partitions[i]->begin(), partitions[i]->end(),
                bytes.begin() + static_cast<std::ptrdiff_t>(table[i].offset_units) * 512);
  return bytes;
}

std::string to_text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace launcher::testing
