// Bringing installation folders and the library database back into agreement
// outside the normal installation: at start-up for every job still in the
// download queue, and when the download manager gives up a job whose folder
// was already promoted.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/error.hpp"

namespace launcher {

class CatalogStore;

// Runs once at start-up, before the download manager's task: for each job of
// the queue in turn, under its game's lock, puts back a folder whose uninstall
// stopped before the database changed, removes trashed folders nobody
// records, records folders that were promoted but not recorded, and removes
// promoted folders of finished or canceled jobs that are not the game's
// installation. Then every other folder in trash/ (an uninstall of a game
// whose job was cleared) is settled by its receipt the same way, under the
// lock of the receipt's game. Last go the partial files of jobs that are
// ready or no longer queued, and every staging copy (no installation runs
// yet); a failed removal is reported once the rest is done. Promoted folders
// of jobs no longer queued are not looked at. A folder found changed (INSTALLATION_CHANGED) is left as it
// was, named in one line on standard error, and the rest goes on; any other error ends it (INSTALLATION_BUSY
// when a game is in use).
Result<void> reconcile_installations(const CatalogStore& store, const std::filesystem::path& data_dir);

// Removes the promoted folder of a job that will not be recorded (a refreshed
// or canceled job), after the full receipt check. The game's recorded
// installation is never removed this way (INSTALLATION_CHANGED); a job
// without a promoted folder changes nothing.
Result<void> discard_promoted_installation(const CatalogStore& store, const std::filesystem::path& data_dir,
                                           std::string_view job_id);

}  // namespace launcher
