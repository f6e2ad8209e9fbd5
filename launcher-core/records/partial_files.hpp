// Where a job's artifacts wait between their download and their installation:
// downloads/{jobId}/{artifactId}.part below the data directory. The transfer
// writes them, the installer reads them back and deletes them once the game
// is recorded, and the download manager deletes them when a job is canceled.
#pragma once

#include <string>
#include <string_view>

#include "records/data_layout.hpp"
#include "records/install_model.hpp"
#include "records/managed_paths.hpp"
#include "support/error.hpp"

namespace launcher {

// Deletes the partial file of every artifact of `manifest` in the download
// folder `job_folder` (the job's id, already checked by the caller), then
// that folder when nothing else is left in it. Missing files are fine;
// anything at a partial file's place that is not a plain file of its own is
// refused (UNSAFE_MANAGED_PATH) and left where it is.
Result<void> remove_partial_files(const ManagedDirectory& data_root, std::string_view job_folder,
                                  const InstallManifest& manifest);

}  // namespace launcher
