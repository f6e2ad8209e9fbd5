/*
 * Hashes emulator files and reads executable headers to find the host targets a file runs on.
 * inspect_binary reads a fixed 64-byte header and dispatches on its magic bytes: a thin 64-bit
 * Mach-O yields one target, a universal header goes to universal_targets, and MZ goes to
 * pe_targets. Every further read goes through read_at, so a short file becomes INVALID_BINARY.
 * Hashing checks the size against a limit, rewinds, and streams 64 KiB chunks, polling a stop
 * token before each chunk.
 */
#include "emulators/emulator_binary.hpp"

#include <unistd.h>

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "records/managed_paths.hpp"
#include "support/digest.hpp"
#include "support/fs.hpp"

namespace launcher {
namespace {

// The header read demands exactly this many bytes, so a file shorter than 64 bytes is
// INVALID_BINARY whatever its magic.
constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kHashChunk = 64 * 1024;
constexpr std::uint32_t kCpuX86_64 = 0x01000007;
constexpr std::uint32_t kCpuArm64 = 0x0100000C;
constexpr std::uint32_t kMaxFatEntries = 8;
// Universal slices shorter than this are refused, e.g. 31 bytes fails and 32 passes.
constexpr std::uint64_t kMinSliceSize = 32;
constexpr std::uint16_t kMachineAmd64 = 0x8664;

using Bytes = std::span<const std::uint8_t>;

// Folds bytes most significant first, e.g. {0x01, 0x02} gives 0x0102. little_endian below folds
// from the last byte, giving 0x0201 for the same bytes. Callers pass at most eight bytes, so the
// value fits.
std::uint64_t big_endian(Bytes bytes) {
  std::uint64_t value = 0;
  for (std::uint8_t byte : bytes) value = value << 8 | byte;
  return value;
}

std::uint64_t little_endian(Bytes bytes) {
  std::uint64_t value = 0;
  for (auto byte = bytes.rbegin(); byte != bytes.rend(); ++byte) value = value << 8 | *byte;
  return value;
}

bool starts_with(Bytes bytes, std::initializer_list<std::uint8_t> prefix) {
  if (bytes.size() < prefix.size()) return false;
  std::size_t i = 0;
  for (std::uint8_t byte : prefix)
    if (bytes[i++] != byte) return false;
  return true;
}

std::optional<HostTarget> mac_target(std::uint64_t cpu_type) {
  if (cpu_type == kCpuX86_64) return HostTarget::mac_x64;
  if (cpu_type == kCpuArm64) return HostTarget::mac_arm64;
  return std::nullopt;
}

// A short read is the file's own fault (INVALID_BINARY), not the disk's.
Result<void> read_at(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  if (!fs::pread_exact(fd, std::as_writable_bytes(buffer), offset)) return fail(invalid_binary());
  return {};
}

// header[3] picks the layout: 0xBF means wide 32-byte entries with 8-byte offset and size fields.
// Otherwise entries are 20 bytes with 4-byte fields. The table starts at byte 8.
Result<std::vector<HostTarget>> universal_targets(int fd, Bytes header, std::uint64_t size) {
  const bool wide = header[3] == 0xBF;
  const std::uint64_t count = big_endian(header.subspan(4, 4));
  // The count is checked before any read, so the table span fits the array, e.g. 8 narrow entries
  // take 160 of its 256 bytes.
  if (count < 1 || count > kMaxFatEntries) return fail(invalid_binary());
  const std::size_t entry_size = wide ? 32 : 20;
  std::array<std::uint8_t, kMaxFatEntries * 32> table{};
  const auto entries = std::span(table).first(count * entry_size);
  // A table running past the end of the file is a short read, and so INVALID_BINARY.
  TRY(read_at(fd, entries, 8));

  std::vector<HostTarget> targets;
  for (std::size_t i = 0; i < count; ++i) {
    const Bytes entry = Bytes(entries).subspan(i * entry_size, entry_size);
    const std::uint64_t offset = wide ? big_endian(entry.subspan(8, 8)) : big_endian(entry.subspan(8, 4));
    const std::uint64_t slice = wide ? big_endian(entry.subspan(16, 8)) : big_endian(entry.subspan(12, 4));
    // offset + slice <= size, written so that it cannot overflow.
    if (slice < kMinSliceSize || slice > size || offset > size - slice) return fail(invalid_binary());
    // Slices with an unknown CPU are skipped but still bounds-checked above; the rest keep table
    // order.
    if (const auto target = mac_target(big_endian(entry.first(4)))) targets.push_back(*target);
  }
  if (targets.empty()) return fail(invalid_binary());
  return targets;
}

Result<std::vector<HostTarget>> pe_targets(int fd, Bytes header, std::uint64_t size) {
  // The PE header's offset comes from four bytes, so it is below 2^32 and adding 24 cannot
  // overflow.
  const std::uint64_t offset = little_endian(header.subspan(0x3C, 4));
  std::array<std::uint8_t, 24> pe{};
  if (offset + pe.size() > size) return fail(invalid_binary());
  TRY(read_at(fd, pe, offset));
  const Bytes bytes(pe);
  // The 24 bytes must start with P, E and two zero bytes, and the next two bytes must equal
  // kMachineAmd64.
  if (!starts_with(bytes, {'P', 'E', 0, 0}) || little_endian(bytes.subspan(4, 2)) != kMachineAmd64)
    return fail(invalid_binary());
  return std::vector<HostTarget>{HostTarget::windows_x64};
}

}  // namespace

LauncherError invalid_binary() {
  return LauncherError::make("INVALID_BINARY", "Selecione um executável ou core nativo compatível.");
}

LauncherError hash_interrupted() {
  return LauncherError::make("HASH_INTERRUPTED", "A verificação do emulador foi interrompida.");
}

Result<std::string> file_sha256(const std::filesystem::path& path, std::stop_token stop) {
  const fs::UniqueFd file = TRY(open_checked(path, false));
  return file_sha256(file, std::move(stop));
}

Result<std::string> file_sha256(const fs::UniqueFd& file, std::stop_token stop) {
  return file_sha256_within(file, kBinaryHashLimit, invalid_binary(), std::move(stop));
}

Result<std::string> file_sha256_within(const fs::UniqueFd& file, std::uint64_t limit,
                                       const LauncherError& too_large, std::stop_token stop) {
  // The size is compared before reading, so an oversized file costs no hashing time.
  if (TRY(io_to_result(fs::size_of(file.get()))) > limit) return fail(too_large);
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return fail(errors::filesystem());
  Sha256 digest;
  std::vector<std::byte> buffer(kHashChunk);
  // The size was checked once; a file that grows meanwhile is held to it too.
  for (std::uint64_t total = 0;;) {
    // A stop takes effect at the next chunk boundary, at most 64 KiB later.
    if (stop.stop_requested()) return fail(hash_interrupted());
    const std::size_t count = TRY(io_to_result(fs::read_some(file.get(), buffer)));
    if (count == 0) break;
    total += count;
    if (total > limit) return fail(too_large);
    digest.update(std::span(buffer).first(count));
  }
  return io_to_result(digest.finish_hex());
}

Result<std::vector<HostTarget>> inspect_binary(const std::filesystem::path& path) {
  const fs::UniqueFd file = TRY(open_checked(path, false));
  return inspect_binary(file);
}

// The size is taken up front for the table bounds checks in the helpers.
Result<std::vector<HostTarget>> inspect_binary(const fs::UniqueFd& file) {
  const std::uint64_t size = TRY(io_to_result(fs::size_of(file.get())));
  std::array<std::uint8_t, kHeaderSize> buffer{};
  TRY(read_at(file.get(), buffer, 0));
  const Bytes header(buffer);

  if (starts_with(header, {0xCF, 0xFA, 0xED, 0xFE})) {
    // The CPU type is the little-endian word at bytes 4 to 7; a CPU other than arm64 or x86_64 is
    // refused.
    if (const auto target = mac_target(little_endian(header.subspan(4, 4))))
      return std::vector<HostTarget>{*target};
    return fail(invalid_binary());
  }
  if (starts_with(header, {0xCA, 0xFE, 0xBA}) && (header[3] == 0xBE || header[3] == 0xBF))
    return universal_targets(file.get(), header, size);
  if (starts_with(header, {'M', 'Z'})) return pe_targets(file.get(), header, size);
  return fail(invalid_binary());
}

}  // namespace launcher
