// The per-game lock: locks/{gameId}.lock below the data directory, an
// exclusive flock taken without waiting. Installing, reconciling, uninstalling
// and discarding a game hold it, and so does the session supervisor for as
// long as the game runs, so none of them ever touches a game another holds.
// A second open in the same process conflicts too.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "records/data_layout.hpp"
#include "records/managed_paths.hpp"
#include "support/error.hpp"
#include "support/file_lock.hpp"

namespace launcher {

LauncherError installation_busy();  // INSTALLATION_BUSY

// The lock file's name: the id's canonical lower-case text and ".lock", so
// two spellings of one id always meet at the same lock. INSTALLATION_CHANGED
// for text that is not a UUID.
Result<std::string> game_lock_name(std::string_view game_id);

// Holds the game's lock until the returned handle goes. The lock file is
// created on first use and never removed; a link or anything but a plain file
// of its own in its place is refused. INSTALLATION_BUSY when another holder
// has it, in this process or another.
Result<FileLock> game_lock(const std::filesystem::path& data_dir, std::string_view game_id);
Result<FileLock> game_lock(const ManagedDirectory& data_root, std::string_view game_id);

}  // namespace launcher
