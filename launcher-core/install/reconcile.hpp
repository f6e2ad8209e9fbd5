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
// ready or no longer queued, every staging copy (no installation runs yet)
// and what interrupted removals set aside. Promoted folders of jobs no longer
// queued are not looked at.
//
// One entry never stops the start: a folder or file that cannot be read,
// differs from its receipt or from the game's row, or cannot be put back or
// removed stays as it was, named once in one line on standard error by the
// path it lies at below the data folder (a folder set aside in trash/ before
// its removal failed by that one only), and the rest goes on. A job whose game is in
// use waits the same way, its folders named when there is anything to
// settle. The next start looks at them again. Only a failure of the
// database or of the data folder itself ends it, with that error.
Result<void> reconcile_installations(const CatalogStore& store, const std::filesystem::path& data_dir);

// Removes the promoted folder of a job that will not be recorded (a refreshed
// or canceled job), after the full receipt check. The game's recorded
// installation is never removed this way (INSTALLATION_CHANGED); a job
// without a promoted folder changes nothing.
Result<void> discard_promoted_installation(const CatalogStore& store, const std::filesystem::path& data_dir,
                                           std::string_view job_id);

}  // namespace launcher
