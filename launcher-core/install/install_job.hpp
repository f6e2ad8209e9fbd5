// Installing a download job whose artifacts are downloaded and verified: under
// the game's lock, the partial files are checked once more against their
// stored progress, extracted into a fresh staging folder within the
// manifest's byte budget, 3DS headers are corrected, the receipt is written
// and checked, everything is flushed, the folder is promoted into
// installations/{gameId}/{jobId} by one rename, and only then is the
// installation recorded together with the job's `ready` status.
//
// A folder promoted but not yet recorded (a crash, a failed commit) is
// finished by the next attempt or by start-up reconciliation through
// commit_promoted. An attempt that ends before its promotion removes its
// staging folder; one cut short by a crash is removed at the next start.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "install/checkpoints.hpp"
#include "install/layout.hpp"
#include "records/installation.hpp"
#include "records/managed_paths.hpp"
#include "records/transfer_control.hpp"
#include "support/error.hpp"

namespace launcher {

class CatalogStore;

// INSTALL_COMMIT_PENDING: the folder is promoted but its parent's flush failed.
LauncherError install_commit_pending_promoted();
// INSTALL_COMMIT_PENDING: the folder is complete but the database step failed.
LauncherError install_commit_pending_record();

// The job must be `verifying`, unless an earlier attempt already promoted its
// folder. The control is looked at throughout (DOWNLOAD_PAUSED,
// DOWNLOAD_CANCELED) up to the rename; after it the operation runs to its
// end. `events`, when given, gets the job's `stateChanged` once it is
// `installing`. Returns the installation just recorded.
Result<Installation> install_job_with_events(const CatalogStore& store, const std::filesystem::path& data_dir,
                                             std::string_view job_id, const ControlReceiver& control,
                                             DownloadEvents* events, const InstallSeams& seams = {});

// Records the checked installation folder that already lies at its final
// place, sets its job `ready` in the same transaction, then removes the
// game's previous installation folder and the job's partial files, each
// whatever became of the other. A failure of those removals is returned
// (the previous folder's first) although the installation stays recorded.
Result<Installation> commit_promoted(const CatalogStore& store, const std::filesystem::path& data_dir,
                                     const Receipt& receipt, const CheckpointHook& hook = {});
Result<Installation> commit_promoted(const CatalogStore& store, const ManagedDirectory& data_root,
                                     const Receipt& receipt, const CheckpointHook& hook = {});

// For every file named *.3ds, *.cci or *.cxi (any case) below `content`,
// marks the partitions stored unencrypted as such, and takes the new digest
// of each file it changed.
Result<void> mark_decrypted_3ds(const ManagedDirectory& content, std::vector<InstalledFile>& files,
                                const ControlReceiver& control);

}  // namespace launcher
