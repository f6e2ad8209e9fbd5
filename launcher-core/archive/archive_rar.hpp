// RAR 4 and RAR 5 packages. Our own walk over the headers is the probe and the
// registration pass: it reads headers only, seeking over packed data, so the
// 16 MiB header budget bounds the directory and nothing else. The data pass
// is ours too: stored data is copied and every compressed member is decoded
// by rovere, straight from its packed bytes, in archive order through one
// decoder per archive, so a solid member continues the stream before it.
// Every member's CRC32 or BLAKE2sp is checked here as it is copied.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "rovere/decoder.hpp"
#include "support/error.hpp"

namespace launcher {

// Why the RAR reader gave up, by the classes the launcher tells apart.
enum class RarFailureKind {
  missing_volume,
  encrypted_archive,
  encrypted_member,
  unsupported_method,
  dictionary_too_large,
  resource_limit,
  corrupt,  // bad signature, checksum, structure, truncation, I/O
};

struct RarFailure {
  RarFailureKind kind = RarFailureKind::corrupt;
  std::string detail;  // diagnostics only
};

// UNSUPPORTED_ARCHIVE, ARCHIVE_LIMIT_EXCEEDED or INVALID_ARCHIVE.
LauncherError rar_error(const RarFailure& failure);

// A redirection record (RAR 5); RAR 4 links are Unix modes only.
enum class RarRedirection { none, unix_link, windows_link, junction, hard_link, file_copy, unknown };

struct RarMember {
  std::string name;  // UTF-8 where the archive says so, "/"-separated
  bool is_directory = false;
  std::uint64_t data_offset = 0;
  std::uint64_t packed_size = 0;
  std::optional<std::uint64_t> unpacked_size;  // absent: the archive does not say
  std::optional<std::uint32_t> crc32;
  std::optional<std::array<std::uint8_t, 32>> blake2sp;
  bool encrypted = false;
  bool split_before = false;
  bool split_after = false;
  bool solid = false;
  // A compressed member that continues the stream of the archive's previous
  // compressed member (RAR's solid mode): RAR 5 and RAR 2.0 to 2.9 say so
  // per member; a RAR 1.5 member continues whenever the archive is solid
  // and it is not the archive's first file.
  bool continues = false;
  RarRedirection redirection = RarRedirection::none;
  bool unix_host = false;
  std::uint64_t attributes = 0;
  std::uint64_t dictionary_bytes = 0;  // 0 for folders
  unsigned unpack_version = 0;         // RAR 4: 15 to 36; RAR 5: 50 plus the algorithm version
  unsigned method = 0;                 // RAR 4: 0x30 (stored) to 0x35; RAR 5: 0 (stored) to 5
};

struct RarArchiveInfo {
  int version = 0;  // 4 or 5
  bool volume = false;
  bool first_volume = false;  // RAR 4: the archive says it opens a volume set
  std::optional<std::uint64_t> volume_number;
  bool more_volumes = false;  // the end header says a next volume follows
  bool solid = false;
  std::vector<RarMember> members;  // files and folders; service headers are left out
};

// Walks every header from the start of the package without reading packed
// data. Structural problems are `corrupt`; encrypted headers stop the walk as
// `encrypted_archive`; a header over 2 MiB is a `resource_limit`.
tl::expected<RarArchiveInfo, RarFailure> walk_rar(HeaderReader& reader);

// The decoder a file member's data goes through: its RAR 4 unpack version
// (the RAR 1.5, 2.0 or 2.9 method) or RAR 5's compression version 0. Absent
// for a folder, stored data and a method none of ours decodes.
std::optional<rovere::Method> rar_decoder_method(const RarMember& member, int version);

// The one window the archive's decoder allocates: the largest any of its
// compressed members needs.
std::uint64_t rar_window_bytes(const RarArchiveInfo& info);

// Takes a RAR 4 member's data bytes in order; false stops the copy (the
// reason is the caller's own).
using RarDataWriter = std::function<bool(std::span<const std::byte>)>;

// Copies one RAR 4 file member's data from the package into `write`: stored
// data as it is, the RAR 1.5, 2.0 and 2.9 methods through our decoders,
// with the member's CRC32 checked at the end. A member that continues a
// solid stream needs the members before it and is UNSUPPORTED_ARCHIVE here
// (`extract_rar` decodes whole archives in order); a filter the decoder does
// not know is UNSUPPORTED_ARCHIVE, a PPM model over the memory limit
// ARCHIVE_LIMIT_EXCEEDED, anything else that fails INVALID_ARCHIVE.
Result<void> copy_rar4_member(HeaderReader& reader, const RarMember& member, const RarDataWriter& write);

// The RAR branch of the package dispatch, on the open package file.
Result<void> extract_rar(ArchiveExtractor& extractor, int fd);

}  // namespace launcher
