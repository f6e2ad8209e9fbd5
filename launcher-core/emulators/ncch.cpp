/*
 * mark_decrypted_partitions reads the size and first 512 bytes of the file, and partitions_of
 * turns the magic at 0x100 into a list of partitions. NCCH gives the whole file; NCSD gives the
 * usable entries of its eight-slot table. For each partition, mark_partition reads its 512-byte
 * header, skips it when it already declares no crypto, asks plaintext_partition whether the
 * content is plain, and then rewrites two bytes with write_byte_at. A single full_sync follows
 * only when something was written. Every read goes through read_at and every write through pwrite,
 * with overflow-checked offsets throughout.
 */
#include "emulators/ncch.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>

#include "support/ascii.hpp"
#include "support/fs.hpp"

namespace launcher::ncch {
namespace {

// Offsets in the first bytes of a file.
constexpr std::size_t kMagicOffset = 0x100;
// Each entry is 8 bytes: a little-endian offset in media units, then a size in media units.
constexpr std::size_t kPartitionTableOffset = 0x120;
constexpr std::size_t kPartitionTableEntries = 8;

// Offsets in an NCCH partition's header.
constexpr std::size_t kProgramIdOffset = 0x118;
constexpr std::size_t kExtendedHeaderSizeOffset = 0x180;
constexpr std::size_t kCryptoMethodOffset = 0x18B;  // flag byte 3
constexpr std::size_t kCryptoFlagsOffset = 0x18F;   // flag byte 7
constexpr std::size_t kExeFsOffsetOffset = 0x1A0;
constexpr std::size_t kExeFsSizeOffset = 0x1A4;
constexpr std::size_t kRomFsOffsetOffset = 0x1B0;
constexpr std::size_t kRomFsSizeOffset = 0x1B4;

// Bits of the flags byte: fixed key and seed are cleared and no-crypto is set when a partition is
// marked.
constexpr std::uint8_t kFixedKey = 0x01;
constexpr std::uint8_t kNoCrypto = 0x04;
constexpr std::uint8_t kSeedCrypto = 0x20;

// The program id that opens the extended header's access-control part.
constexpr std::uint64_t kExtendedHeaderProgramIdOffset = 0x400;
constexpr std::size_t kProgramIdSize = 8;
constexpr std::size_t kExeFsNameCount = 10;
constexpr std::size_t kExeFsEntrySize = 16;
constexpr std::size_t kExeFsNameSize = 8;
// Compared byte for byte, so "ivfc" does not match.
constexpr std::string_view kRomFsMagic = "IVFC";

// A byte range in the file, already multiplied out of media units.
struct Partition {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Little-endian: bytes 01 02 00 00 give 0x201, that is 513. The caller must keep at + 3 inside
// bytes; here all offsets lie within the 512-byte header.
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// False rather than out of range when bytes is too short, so a short read from read_at simply
// fails the match.
bool bytes_equal(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
  return bytes.size() >= at + text.size() &&
         std::equal(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

// For example, UINT64_MAX - 0x100 plus 0x400 gives nothing.
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  if (a > UINT64_MAX - b) return std::nullopt;
  return a + b;
}

// The [start, end) of an ExeFS or RomFS given in media units from the
// partition's start, or nothing when it overflows or leaves the partition.
std::optional<std::uint64_t> region_start(std::uint64_t partition_offset, std::uint64_t partition_size,
                                          std::uint32_t units_offset, std::uint32_t units_size) {
  // A 32-bit count times 512 always fits in 64 bits, so only the sums are checked. Example: a
  // partition at 0 of 2560 bytes, offset 3 units and size 2 units gives start 1536 and end 2560,
  // which equals the partition end and is kept; size 3 would end at 3072 and give nothing.
  const auto start = checked_add(partition_offset, std::uint64_t{units_offset} * kMediaUnit);
  if (!start) return std::nullopt;
  const auto end = checked_add(*start, std::uint64_t{units_size} * kMediaUnit);
  const auto partition_end = checked_add(partition_offset, partition_size);
  if (!end || !partition_end || *end > *partition_end) return std::nullopt;
  return start;
}

// 1 to 8 visible ASCII bytes, then zero bytes only.
bool plain_exefs_name(std::span<const std::uint8_t> name) {
  // A name that starts with zero is refused; all-zero entries never reach here because the caller
  // skips them.
  const auto first_zero = std::find(name.begin(), name.end(), std::uint8_t{0});
  if (first_zero == name.begin()) return false;
  // 0x21 to 0x7E excludes space, DEL, control bytes and bytes above ASCII.
  if (!std::all_of(name.begin(), first_zero, [](std::uint8_t b) { return b >= 0x21 && b <= 0x7E; }))
    return false;
  // Anything after the first zero must be zero too, so "ab\0c" is refused.
  return std::all_of(first_zero, name.end(), [](std::uint8_t b) { return b == 0; });
}

// Encrypted, the file table is noise: a plain one has at least one name and
// every name it has is printable.
Result<bool> plain_exefs_table(int fd, std::uint64_t start) {
  // Ten entries of 16 bytes make 160 bytes, and only the first 8 bytes of each are looked at.
  // Together with the 8-byte program id and the 4-byte magic this gives the 172 bytes the header
  // promises.
  const auto table = TRY(read_at(fd, start, kExeFsNameCount * kExeFsEntrySize));
  // A table cut short by the file's end counts as not plain, not as an error.
  if (table.size() < kExeFsNameCount * kExeFsEntrySize) return false;
  bool any_name = false;
  for (std::size_t i = 0; i < kExeFsNameCount; ++i) {
    const std::span<const std::uint8_t> name(table.data() + i * kExeFsEntrySize, kExeFsNameSize);
    if (std::all_of(name.begin(), name.end(), [](std::uint8_t b) { return b == 0; })) continue;
    if (!plain_exefs_name(name)) return false;
    any_name = true;
  }
  // A table with no name at all is not plain.
  return any_name;
}

// Retries when interrupted; a short write or any other error is FILESYSTEM_ERROR. pwrite leaves
// the descriptor's position alone.
Result<void> write_byte_at(int fd, std::uint64_t offset, std::uint8_t value) {
  for (;;) {
    const ssize_t written = ::pwrite(fd, &value, 1, static_cast<off_t>(offset));
    if (written == 1) return {};
    if (written < 0 && errno == EINTR) continue;
    return fail(errors::filesystem());
  }
}

// The partitions named by the first bytes of the file, in table order.
std::vector<Partition> partitions_of(const std::vector<std::uint8_t>& first, std::uint64_t size) {
  // A bare NCCH file is a single partition that spans the whole file.
  if (bytes_equal(first, kMagicOffset, "NCCH")) return {Partition{0, size}};
  // Any other magic gives no partitions, so nothing is read further or written.
  if (!bytes_equal(first, kMagicOffset, "NCSD")) return {};
  std::vector<Partition> out;
  for (std::size_t i = 0; i < kPartitionTableEntries; ++i) {
    // Entry i starts at 0x120 + 8i; for example, entry 1 has its offset at 0x128 and its size at
    // 0x12C.
    const std::uint64_t units_offset = le32(first, kPartitionTableOffset + 8 * i);
    const std::uint64_t units_size = le32(first, kPartitionTableOffset + 8 * i + 4);
    // Both fit in 32 bits, so neither sum nor product can overflow.
    if (units_offset == 0 || units_size == 0 || (units_offset + units_size) * kMediaUnit > size) continue;
    out.push_back(Partition{units_offset * kMediaUnit, units_size * kMediaUnit});
  }
  return out;
}

// Rewrites one partition when it needs it; true when it did.
Result<bool> mark_partition(int fd, const Partition& partition) {
  const auto read = TRY(read_at(fd, partition.offset, kHeaderSize));
  // A partition whose header is short or lacks the NCCH magic is skipped without error.
  if (read.size() < kHeaderSize || !bytes_equal(read, kMagicOffset, "NCCH")) return false;
  Header header;
  std::copy(read.begin(), read.end(), header.begin());
  const std::uint8_t flags = header[kCryptoFlagsOffset];
  // Returning before any write lets an already marked file succeed even when opened read-only.
  if ((flags & kNoCrypto) != 0) return false;
  if (!TRY(plaintext_partition(fd, partition.offset, partition.size, header))) return false;
  // The method byte is written before the flags; if the second write fails, the first stays.
  TRY(write_byte_at(fd, partition.offset + kCryptoMethodOffset, 0x00));
  // Example: flags 0x21 become 0x00 | 0x04 = 0x04; 0xFB become 0xDA | 0x04 = 0xDE, with the other
  // bits kept.
  const auto cleared = static_cast<std::uint8_t>(flags & ~(kFixedKey | kSeedCrypto));
  TRY(write_byte_at(fd, partition.offset + kCryptoFlagsOffset,
                    static_cast<std::uint8_t>(cleared | kNoCrypto)));
  return true;
}

}  // namespace

// Loops until length bytes are read or end of file is reached, so a partial pread is continued
// rather than returned.
Result<std::vector<std::uint8_t>> read_at(int fd, std::uint64_t offset, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  std::size_t filled = 0;
  while (filled < length) {
    const auto at = checked_add(offset, filled);
    // A position above INT64_MAX cannot be an off_t and no file reaches it; this is treated as end
    // of file.
    if (!at || *at > static_cast<std::uint64_t>(INT64_MAX)) break;  // past any file's end
    const ssize_t got = ::pread(fd, out.data() + filled, length - filled, static_cast<off_t>(*at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errors::filesystem());
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // The buffer is shrunk to what was read, so the caller checks the size to detect a short file.
  out.resize(filled);
  return out;
}

Result<bool> plaintext_partition(int fd, std::uint64_t offset, std::uint64_t size, const Header& header) {
  // With a nonzero extended header size, the 8 bytes at offset + 0x400 must equal the header's
  // program id at 0x118.
  if (le32(header, kExtendedHeaderSizeOffset) != 0) {
    // The extended header is encrypted with the rest; plain, it repeats the
    // header's program id.
    const auto at = checked_add(offset, kExtendedHeaderProgramIdOffset);
    // An offset that overflows cannot be plain.
    if (!at) return false;
    const auto program_id = TRY(read_at(fd, *at, kProgramIdSize));
    if (program_id.size() < kProgramIdSize ||
        !std::equal(program_id.begin(), program_id.end(),
                    header.begin() + static_cast<std::ptrdiff_t>(kProgramIdOffset)))
      return false;
  }

  const std::uint32_t exefs_size = le32(header, kExeFsSizeOffset);
  const std::uint32_t romfs_size = le32(header, kRomFsSizeOffset);
  // Neither region means nothing to judge by, so the partition is not marked.
  if (exefs_size == 0 && romfs_size == 0) return false;

  if (exefs_size != 0) {
    const auto start = region_start(offset, size, le32(header, kExeFsOffsetOffset), exefs_size);
    if (!start) return false;
    // When present, the ExeFS must pass; its names alone decide when there is no RomFS.
    if (!TRY(plain_exefs_table(fd, *start))) return false;
  }
  if (romfs_size == 0) return true;

  const auto start = region_start(offset, size, le32(header, kRomFsOffsetOffset), romfs_size);
  if (!start) return false;
  const auto magic = TRY(read_at(fd, *start, kRomFsMagic.size()));
  // A RomFS cut short by the file's end gives fewer than 4 bytes and fails the match.
  return bytes_equal(magic, 0, kRomFsMagic);
}

Result<std::size_t> mark_decrypted_partitions(int fd) {
  const std::uint64_t size = TRY(io_to_result(fs::size_of(fd)));
  const auto first = TRY(read_at(fd, 0, kHeaderSize));
  // A file shorter than 512 bytes gives 0 before any partition is looked at.
  if (first.size() < kHeaderSize) return 0;

  std::size_t marked = 0;
  // Partitions are judged independently; the first failure ends the loop through TRY, with earlier
  // rewrites kept and not synced.
  for (const Partition& partition : partitions_of(first, size))
    if (TRY(mark_partition(fd, partition))) ++marked;

  // The sync happens only after a write, so a file left unchanged is never synced.
  if (marked > 0) {
    if (auto synced = fs::full_sync(fd); !synced) return fail(from_io(synced.error()));
  }
  return marked;
}

bool is_ncch_image_name(std::string_view path) {
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
  // "games.3ds/readme" gives "readme", which has no dot.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // Only the last extension counts: "game.3ds.txt" gives "txt".
  const std::string_view extension = name.substr(dot + 1);
  return ascii::iequal(extension, "3ds") || ascii::iequal(extension, "cci") ||
         ascii::iequal(extension, "cxi");
}

}  // namespace launcher::ncch
