// The data folder of each standalone emulator: where it is for each kind and
// host, how it is prepared at registration and verified before every play,
// the lock file that marks the emulator as running, and the portable link an
// emulator follows to the launcher's folder. Nothing here deletes or empties
// a data folder, and a link that points elsewhere is reported, never replaced.
#pragma once

#include <filesystem>
#include <optional>

#include "emulators/emulator_options.hpp"
#include "emulators/emulator_profiles.hpp"
#include "records/data_layout.hpp"
#include "records/host_target.hpp"
#include "support/error.hpp"
#include "support/file_lock.hpp"

namespace launcher {

// Walk limits of verify_data_tree.
inline constexpr int data_tree_max_depth = 64;
inline constexpr std::size_t data_tree_max_entries = 100000;

LauncherError data_folder_changed();
LauncherError save_directory_conflict();
LauncherError emulator_running();

// Not created, not resolved. RPCS3 on macOS lives in the home folder, read
// through `options` on every call.
Result<std::filesystem::path> data_path(const std::filesystem::path& data_root, EmulatorKind kind,
                                        HostTarget host, const EmulatorOptions& options = {});

// Creates and verifies the folder; the canonical path is what the
// registration records.
Result<std::filesystem::path> prepare_emulator_data(const std::filesystem::path& data_root, EmulatorKind kind,
                                                    const std::filesystem::path& executable, HostTarget host,
                                                    const EmulatorOptions& options = {});

// The check before every play. Takes no lock.
Result<void> verify_emulator_data(const std::filesystem::path& data_root, EmulatorKind kind,
                                  const std::filesystem::path& executable, HostTarget host,
                                  const std::filesystem::path& recorded, const EmulatorOptions& options = {});

// The lock file, locked; closing it releases the lock. Held elsewhere, this
// process included, is EMULATOR_RUNNING: take it once per operation.
Result<FileLock> lock_emulator_data(const std::filesystem::path& data_root, EmulatorKind kind,
                                    HostTarget host, const EmulatorOptions& options = {});

// Where the portable link stands; none for kinds without one.
Result<std::optional<std::filesystem::path>> portable_binding(const std::filesystem::path& executable,
                                                              EmulatorKind kind, HostTarget host);
Result<void> prepare_binding(const std::filesystem::path& link, const std::filesystem::path& target);
Result<void> verify_binding(const std::filesystem::path& link, const std::filesystem::path& target);

// RPCS3 prefers a `portable` entry beside its executable over our folder.
Result<void> check_rpcs3_portable(const std::filesystem::path& executable, EmulatorKind kind);

// Only plain folders and singly linked regular files, within the walk limits.
Result<void> verify_data_tree(const std::filesystem::path& folder);

}  // namespace launcher
