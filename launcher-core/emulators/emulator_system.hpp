// Importing the BIOS, firmware and key files that consoles need and the
// launcher never ships, and the bounded readers every check of such files
// uses. A basic profile (RetroArch, PPSSPP) takes only a file it knows byte
// for byte; a standalone emulator takes a file with the name and structure it
// expects, copied into its data folder with a record of the import beside it.
// Nothing imported is ever overwritten: a different file already in place
// stops the import.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "emulators/emulator_manager.hpp"
#include "emulators/emulator_profiles.hpp"
#include "emulators/system_validators.hpp"
#include "support/error.hpp"

namespace launcher {

// Read limits, each checked before the read starts.
inline constexpr std::uint64_t kKnownFileReadLimit = 1024 * 1024 + 1;
inline constexpr std::uint64_t kKeyFileLimit = 1024 * 1024;
inline constexpr std::uint64_t kImportTargetLimit = 8 * 1024 * 1024;
inline constexpr std::uint64_t kImportRecordLimit = 4096;
inline constexpr std::uint64_t kDsSystemFileLimit = 512 * 1024;

LauncherError system_file_not_known();          // SYSTEM_FILE_UNKNOWN, basic profiles
LauncherError system_file_conflict();           // SYSTEM_FILE_CONFLICT, basic profiles
LauncherError system_file_kept();               // SYSTEM_FILE_CONFLICT, a standalone data folder
LauncherError import_record_changed();          // SYSTEM_FILE_CONFLICT, the record
LauncherError import_emulator_missing();        // EMULATOR_MISSING
LauncherError import_data_directory_pending();  // SAVE_DIRECTORY_PENDING
LauncherError firmware_install_required();      // FIRMWARE_INSTALL_REQUIRED
LauncherError system_config_unverifiable();     // EMULATOR_CONFIG

// Puts the file at `source` where the profile's emulator finds it and returns
// the stored name. Importing the same file again succeeds and changes nothing.
Result<std::string> import_system_file(const EmulatorManager& manager, std::string_view profile_id,
                                       const std::filesystem::path& source);

// The basic regime over a given list of known files: stored under its known
// name in emulators/system/<profile id> below `data_root`. The source is read
// as open_for_reading opens it: the user's own file outside `data_root` even
// with a second hard link, one below it only with a single name.
Result<std::string> import_known_system_file(const std::filesystem::path& data_root,
                                             std::string_view profile_id, std::span<const SystemFile> known,
                                             const std::filesystem::path& source);

// The standalone regime into `data_folder`; takes no lock (the caller holds
// the data folder's). The source is read as in the basic regime.
Result<std::string> import_advanced_system_file(const std::filesystem::path& data_root,
                                                const EmulatorProfile& profile,
                                                const std::filesystem::path& data_folder,
                                                const std::filesystem::path& source);

// The import record's text (pretty, keys in alphabetical order, no final line
// feed) and its file name in launcher-imports. The text is compared byte for
// byte with a record already there, so its form never changes.
Result<std::string> import_record_text(std::string_view filename, std::string_view profile_id,
                                       std::string_view sha256, std::uint64_t size_bytes);
std::string import_record_name(std::string_view content_sha256, std::string_view filename);

// True when the file is exactly that known file, false when it is not, an
// error when it cannot be read.
Result<bool> system_file_matches(const std::filesystem::path& path, const SystemFile& file);

// The whole content of a plain file of at most `limit` bytes; a larger one is
// SYSTEM_FILE_UNKNOWN.
Result<std::string> bounded_bytes(const std::filesystem::path& path, std::uint64_t limit);
// None when nothing is at the path (a final link is not followed).
Result<std::optional<std::string>> optional_bytes(const std::filesystem::path& path, std::uint64_t limit);
// At most `length` bytes from `offset`; fewer when the file ends first.
Result<std::string> read_header(const std::filesystem::path& path, std::uint64_t offset, std::size_t length);
// The size of a plain file, opened as open_checked opens it.
Result<std::uint64_t> checked_size(const std::filesystem::path& path);

// PCSX2's BIOS folder, as inis/PCSX2.ini sets it ("bios" by default).
Result<std::filesystem::path> bios_directory(const std::filesystem::path& data_folder);
// The place an emulator setting names, confined to the data folder.
Result<std::filesystem::path> configured_path(const std::filesystem::path& data_folder,
                                              std::string_view value);

// A melonDS BIOS, firmware or NAND file at `path` for `setting`.
Result<bool> valid_ds_system_file(const std::filesystem::path& path, std::string_view setting,
                                  std::span<const std::uint64_t> allowed_sizes);
Result<bool> valid_dsi_nand(const std::filesystem::path& path);

// A PlayStation 3 executable (ELF, or SCE holding one) at `path`.
Result<bool> ps3_executable(const std::filesystem::path& path);

}  // namespace launcher
