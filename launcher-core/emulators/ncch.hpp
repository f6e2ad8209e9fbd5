// 3DS game files (NCSD card images and single NCCH partitions) are often
// distributed with their content already decrypted but their headers still
// declaring encryption, which makes the emulator decrypt plain bytes again.
// After installation each such header is corrected in place: two flag bytes
// per partition, nothing else. Whether content is plain is judged from a few
// bytes of it (extended header, ExeFS file names, RomFS magic); nothing is
// ever decrypted, and a partition's body is never read.
//
// All reads and writes are positional (pread/pwrite): the descriptor's file
// position is left where the caller had it, so the caller can hash the file
// again through the same descriptor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace launcher::ncch {

// The first bytes of a file and the header of each NCCH partition.
inline constexpr std::size_t kHeaderSize = 512;
// Offsets and sizes in the headers count in these units.
inline constexpr std::uint64_t kMediaUnit = 512;

using Header = std::array<std::uint8_t, kHeaderSize>;

// Rewrites the crypto flags of every NCCH partition of the file that declares
// encryption but whose content is plain, and returns how many it rewrote. A
// file that is too short, of another kind, or without a usable partition gives
// 0 and is not written. When the count is above 0 the file has been flushed to
// disk. `fd` must be open for reading and writing. Any failure of the file is
// FILESYSTEM_ERROR, returned at once; partitions rewritten before it stay
// rewritten, unflushed.
Result<std::size_t> mark_decrypted_partitions(int fd);

// Whether the partition at [offset, offset + size) of the file, whose header
// is `header`, holds its content in plain form. Reads at most 172 bytes.
Result<bool> plaintext_partition(int fd, std::uint64_t offset, std::uint64_t size, const Header& header);

// Up to `length` bytes from `offset`; fewer, possibly none, at the end of the
// file.
Result<std::vector<std::uint8_t>> read_at(int fd, std::uint64_t offset, std::size_t length);

// The installed files whose headers are checked: extension 3ds, cci or cxi in
// any letter case, after the last dot of the last path component.
bool is_ncch_image_name(std::string_view path);

}  // namespace launcher::ncch
