/*
 * Builds synthetic executable headers in memory, writes them to a temporary file and checks what
 * inspect_binary and file_sha256 make of them. Helpers write integers in either byte order, pad or
 * cut byte vectors, and assemble thin Mach-O, universal and PE images. A table test covers each
 * accepted layout and each boundary where a header becomes INVALID_BINARY. Further tests cover
 * links, directories, missing files, the hash ceiling through sparse files, and the hex helper.
 */
#include "emulators/emulator_binary.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "support/digest.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Targets = std::vector<HostTarget>;

// These hold the same values as the reader's kCpuArm64 and kCpuX86_64; kPowerPc matches neither,
// so it stands for an unknown CPU.
constexpr std::uint32_t kArm64 = 0x0100000C;
constexpr std::uint32_t kX86_64 = 0x01000007;
constexpr std::uint32_t kPowerPc = 0x00000012;

// Both writers grow the vector as needed, so fields can be placed past the current end.
void store_le(Bytes& bytes, std::size_t at, std::uint64_t value, int width) {
  if (bytes.size() < at + width) bytes.resize(at + width);
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void store_be(Bytes& bytes, std::size_t at, std::uint64_t value, int width) {
  if (bytes.size() < at + width) bytes.resize(at + width);
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

// sized only pads with zeros and never shrinks; truncated below does shrink.
Bytes sized(Bytes bytes, std::size_t size) {
  bytes.resize(std::max(bytes.size(), size));
  return bytes;
}

Bytes truncated(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// The magic is stored little-endian, so the default gives the bytes CF FA ED FE that the reader
// looks for.
Bytes thin(std::uint32_t cpu, std::uint32_t magic = 0xFEEDFACF) {
  Bytes bytes;
  store_le(bytes, 0, magic, 4);
  store_le(bytes, 4, cpu, 4);
  return sized(bytes, 4096);
}

struct Slice {
  std::uint32_t cpu;
  std::uint64_t offset;
  std::uint64_t size;
};

// A universal header over a file of `file_size` bytes; the slices' bytes are
// zeros, which is all the reader looks at.
Bytes fat(bool wide, std::uint32_t count, std::initializer_list<Slice> slices, std::size_t file_size = 8192) {
  Bytes bytes{0xCA, 0xFE, 0xBA, static_cast<std::uint8_t>(wide ? 0xBF : 0xBE)};
  // The count is written independently of the slices given, so a case can claim more entries than
  // it supplies.
  store_be(bytes, 4, count, 4);
  std::size_t at = 8;
  for (const Slice& slice : slices) {
    store_be(bytes, at, slice.cpu, 4);
    store_be(bytes, at + 4, 3, 4);  // cpu subtype, not read
    if (wide) {
      store_be(bytes, at + 8, slice.offset, 8);
      store_be(bytes, at + 16, slice.size, 8);
      // The alignment field is filled but never read by inspect_binary.
      store_be(bytes, at + 24, 14, 4);
      at += 32;
    } else {
      store_be(bytes, at + 8, slice.offset, 4);
      store_be(bytes, at + 12, slice.size, 4);
      store_be(bytes, at + 16, 14, 4);
      at += 20;
    }
  }
  return sized(bytes, file_size);
}

Bytes pe(std::uint16_t machine, std::uint32_t header_offset = 0x80, std::size_t file_size = 1024) {
  Bytes bytes{'M', 'Z'};
  store_le(bytes, 0x3C, header_offset, 4);
  bytes = sized(bytes, file_size);
  // The signature is written only when all 24 header bytes fit, so an out-of-range offset leaves a
  // file without one.
  if (header_offset + 24 <= bytes.size()) {
    bytes[header_offset] = 'P';
    bytes[header_offset + 1] = 'E';
    store_le(bytes, header_offset + 4, machine, 2);
  }
  return bytes;
}

Bytes text(std::string_view content, std::size_t size = 0) {
  return sized(Bytes(content.begin(), content.end()), size);
}

// Each case rewrites the same path, truncating what the previous case left.
void write_image(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(InspectBinary, ReadsTargetsFromSyntheticHeaders) {
  constexpr auto arm = HostTarget::mac_arm64;
  constexpr auto x64 = HostTarget::mac_x64;
  constexpr auto win = HostTarget::windows_x64;
  struct Case {
    std::string_view name;
    Bytes bytes;
    Targets targets;  // empty: INVALID_BINARY
  };
  // With count 8, the table needs 160 bytes from byte 8, so the 64-byte file fails its table read.
  // A 4096-byte slice at 4096 in 8192 bytes passes, since the offset equals size minus slice, but
  // 4097 fails. An offset near 2^64 with a 64-byte slice would wrap if added, and the subtraction
  // form rejects it. A PE header at 1000 ends exactly at 1024 and passes.
  const std::vector<Case> cases = {
      {"thin arm64", thin(kArm64), {arm}},
      {"thin x86_64", thin(kX86_64), {x64}},
      {"thin other cpu", thin(kPowerPc), {}},
      {"fat BE, both slices in table order",
       fat(false, 2, {{kX86_64, 4096, 1024}, {kArm64, 5120, 1024}}),
       {x64, arm}},
      {"fat BE, other order", fat(false, 2, {{kArm64, 4096, 1024}, {kX86_64, 5120, 1024}}), {arm, x64}},
      {"fat BE, unknown cpu skipped", fat(false, 2, {{kPowerPc, 4096, 1024}, {kArm64, 5120, 1024}}), {arm}},
      {"fat BE, only unknown cpus", fat(false, 1, {{kPowerPc, 4096, 1024}}), {}},
      {"fat BF", fat(true, 2, {{kArm64, 4096, 1024}, {kX86_64, 5120, 3072}}), {arm, x64}},
      {"fat, count 0", fat(false, 0, {}), {}},
      {"fat, count 9", fat(false, 9, {}), {}},
      {"fat, count 8 fits",
       fat(false, 8,
           {{kArm64, 64, 32},
            {kArm64, 64, 32},
            {kArm64, 64, 32},
            {kArm64, 64, 32},
            {kArm64, 64, 32},
            {kArm64, 64, 32},
            {kArm64, 64, 32},
            {kX86_64, 64, 32}}),
       {arm, arm, arm, arm, arm, arm, arm, x64}},
      {"fat, table past the end", fat(false, 8, {{kArm64, 64, 32}}, 64), {}},
      {"fat, slice of 31 bytes", fat(false, 1, {{kArm64, 4096, 31}}), {}},
      {"fat, slice of 32 bytes", fat(false, 1, {{kArm64, 4096, 32}}), {arm}},
      {"fat, slice ends at the end", fat(false, 1, {{kArm64, 4096, 4096}}), {arm}},
      {"fat, slice past the end", fat(false, 1, {{kArm64, 4096, 4097}}), {}},
      {"fat BF, offset overflow", fat(true, 1, {{kArm64, 0xFFFFFFFFFFFFFFF0ull, 64}}), {}},
      {"fat BF, size overflow", fat(true, 1, {{kArm64, 64, 0xFFFFFFFFFFFFFFF0ull}}), {}},
      {"32-bit Mach-O", thin(7, 0xFEEDFACE), {}},
      {"byte-swapped 64-bit Mach-O", thin(kArm64, 0xCFFAEDFE), {}},
      {"byte-swapped fat", text("\xBE\xBA\xFE\xCA\x00\x00\x00\x01", 4096), {}},
      {"PE x86-64", pe(0x8664), {win}},
      {"PE i386", pe(0x014C), {}},
      {"PE arm64", pe(0xAA64), {}},
      {"PE, header offset past the end", pe(0x8664, 1020, 1024), {}},
      {"PE, header ends at the end", pe(0x8664, 1000, 1024), {win}},
      {"PE, no signature", text("MZ", 1024), {}},
      {"63 bytes of a thin arm64 header", truncated(thin(kArm64), 63), {}},
      {"64 bytes of a thin arm64 header", truncated(thin(kArm64), 64), {arm}},
      {"empty file", {}, {}},
      {"ELF",
       text("\x7F"
            "ELF\x02\x01\x01",
            4096),
       {}},
      {"Java class file", text("\xCA\xFE\xBA\xBE\x00\x00\x00\x37", 4096), {}},
  };
  testing::TempDir dir;
  // The Java class file starts with the narrow universal magic, so bytes 4 to 7 read as a count of
  // 0x37, which is over eight. The byte-swapped, 32-bit and ELF images match no accepted prefix.
  // In "PE, no signature", byte 0x3C holds zero, so the signature is looked for at byte 0, where
  // MZ stands.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "binary";
    write_image(path, c.bytes);
    const auto targets = inspect_binary(path);
    if (c.targets.empty()) {
      ASSERT_FALSE(targets.has_value());
      EXPECT_EQ(targets.error(), invalid_binary());
    } else {
      ASSERT_TRUE(targets.has_value()) << targets.error();
      EXPECT_EQ(*targets, c.targets);
    }
  }
}

// A link to a valid image is refused before its target is read; a directory is refused the same
// way, and a missing path is a filesystem error.
TEST(InspectBinary, RefusesLinksAndMissingFiles) {
  testing::TempDir dir;
  write_image(dir / "real", thin(kArm64));
  std::filesystem::create_symlink(dir / "real", dir / "link");
  EXPECT_EQ(inspect_binary(dir / "link").error().code, "UNSAFE_MANAGED_PATH");
  EXPECT_EQ(inspect_binary(dir / "missing").error().code, "FILESYSTEM_ERROR");
  EXPECT_EQ(inspect_binary(dir.path()).error().code, "UNSAFE_MANAGED_PATH");
}

// truncate extends the empty file with zeros without writing them, so a 512 MiB input costs no
// disk writes.
void make_sparse(const std::filesystem::path& path, std::uint64_t size) {
  write_image(path, {});
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// The ceiling is inclusive: exactly kBinaryHashLimit bytes hash, and one byte more gives
// INVALID_BINARY, the too-large error file_sha256 passes.
TEST(FileSha256, HashesUpToTheCeiling) {
  testing::TempDir dir;
  write_image(dir / "empty", {});
  EXPECT_EQ(file_sha256(dir / "empty").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  write_image(dir / "abc", text("abc"));
  EXPECT_EQ(file_sha256(dir / "abc").value(), sha256_hex("abc"));

  // Zeros throughout; the digest is sha256sum's of 512 MiB of zero bytes.
  make_sparse(dir / "ceiling", kBinaryHashLimit);
  EXPECT_EQ(file_sha256(dir / "ceiling").value(),
            "9acca8e8c22201155389f65abbf6bc9723edc7384ead80503839f49dcc56d767");
  make_sparse(dir / "over", kBinaryHashLimit + 1);
  EXPECT_EQ(file_sha256(dir / "over").error(), invalid_binary());
}

// Links are refused whatever they point to, even a missing target or a folder.
TEST(FileSha256, RefusesLinksWhateverTheyPointTo) {
  testing::TempDir dir;
  write_image(dir / "real", text("abc"));
  std::filesystem::create_symlink(dir / "real", dir / "to-file");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  std::filesystem::create_symlink(dir.path(), dir / "to-folder");
  for (std::string_view name : {"to-file", "dangling", "to-folder"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(file_sha256(dir / name).error().code, "UNSAFE_MANAGED_PATH");
  }
}

// Each byte becomes two lower-case digits, e.g. 0 gives 00 and 171 gives ab; no bytes give an
// empty string.
TEST(Hex, WritesLowerCaseDigitPairs) {
  EXPECT_EQ(to_lower_hex({}), "");
  const std::uint8_t bytes[] = {0, 171};
  EXPECT_EQ(to_lower_hex(bytes), "00ab");
}

}  // namespace
}  // namespace launcher
