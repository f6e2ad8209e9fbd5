// Every member of a RAR archive through our decoders, in archive order and
// through one rovere::Decoder, as the package path decodes them, but with
// each member's bytes handed to the caller instead of a file: for the tests
// and benchmarks that judge the decoders rather than the extraction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "archive/archive_rar.hpp"
#include "rovere/decoder.hpp"

namespace launcher::fixtures {

// What became of one file member.
struct DecodedMember {
  std::size_t index = 0;                 // in the walk's list, folders included
  std::optional<rovere::Error> failure;  // absent: decoded whole
  std::uint64_t bytes = 0;               // handed over
  bool crc_holds = false;                // the header's CRC32, when it has one, is that of the bytes
};

struct DecodedArchive {
  RarArchiveInfo info;
  std::vector<DecodedMember> members;  // file members, in archive order
};

// Takes member `index`'s bytes as they come; false refuses them, which fails
// the member as the package path's writer would.
using MemberBytes = std::function<bool(std::size_t index, std::span<const std::uint8_t> bytes)>;

// The window and model bounds the package path sets.
inline constexpr rovere::Limits kPackageLimits{.max_window_bytes = std::uint64_t{128} << 20,
                                               .max_model_bytes = std::uint64_t{128} << 20};

// Walks `archive` and decodes every file member in order: stored members
// are copied and leave the stream as it is, an empty RAR 4 member (no
// packed and no unpacked bytes) is empty, every other member is decoded,
// continuing the stream where the walk says so. Absent when the walk fails.
std::optional<DecodedArchive> decode_rar_archive(const std::filesystem::path& archive,
                                                 const MemberBytes& take,
                                                 const rovere::Limits& limits = kPackageLimits);

}  // namespace launcher::fixtures
