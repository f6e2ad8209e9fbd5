/*
 * Opens downloads/{job_folder} below the data root as managed directories and removes each
 * artifact's partial file with remove_checked. The job folder goes last, only if empty; the first
 * failure stops the rest.
 */
#include "records/partial_files.hpp"

namespace launcher {

Result<void> remove_partial_files(const ManagedDirectory& data_root, std::string_view job_folder,
                                  const InstallManifest& manifest) {
  const ManagedDirectory downloads = TRY(managed_directory(data_root, kDownloadsFolder));
  const ManagedDirectory folder = TRY(managed_directory(downloads, job_folder));
  for (const InstallArtifact& artifact : manifest.artifacts)
    TRY(remove_checked(folder, partial_file_name(artifact.id)));
  TRY(remove_empty_directory(downloads, job_folder));
  return {};
}

}  // namespace launcher
