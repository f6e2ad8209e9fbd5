// What every check of an emulator's executable or core starts from: the
// file's SHA-256, and the host targets its header says it runs on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <vector>

#include "records/host_target.hpp"
#include "support/error.hpp"
#include "support/fs.hpp"

namespace launcher {

// Nothing that big is an emulator or a core, and the ceiling bounds the time
// one hash takes (every readiness check and launch hashes again).
inline constexpr std::uint64_t kBinaryHashLimit = std::uint64_t{512} * 1024 * 1024;

// INVALID_BINARY: a file that cannot be an emulator or a core.
LauncherError invalid_binary();
// HASH_INTERRUPTED: the caller stopped a hash before its end (the
// application is going away).
LauncherError hash_interrupted();

// 64 lower-case hex digits, streamed in 64 KiB chunks. The path itself must be
// a plain file, not a link (UNSAFE_MANAGED_PATH); a file over
// kBinaryHashLimit is INVALID_BINARY; a failed read FILESYSTEM_ERROR; a stop
// of `stop`, looked at before every chunk, HASH_INTERRUPTED.
Result<std::string> file_sha256(const std::filesystem::path& path, std::stop_token stop = {});
// The same rules over a file the caller opened and checked, from its first
// byte, so that what was hashed is the file the caller goes on to use.
Result<std::string> file_sha256(const fs::UniqueFd& file, std::stop_token stop = {});

// The targets a 64-bit Mach-O (thin, or universal in table order) or a PE
// file runs on, from the first 64 bytes and the tables they point to; at most
// eight universal entries are read. Anything else, 32-bit and byte-swapped
// Mach-O and PE files for other machines included, is INVALID_BINARY.
Result<std::vector<HostTarget>> inspect_binary(const std::filesystem::path& path);

}  // namespace launcher
