/*
 * Resolves the job's folder name, the managed root under data_dir and the job's manifest,
 * returning the first error met, then hands all three to remove_partial_files.
 */
#include "downloads/download.hpp"

#include <string>

#include "downloads/partial_file.hpp"
#include "records/managed_paths.hpp"
#include "records/partial_files.hpp"
#include "store/store.hpp"

namespace launcher {

Result<void> remove_partial(const CatalogStore& store, const std::filesystem::path& data_dir,
                            std::string_view job_id) {
  const std::string name = TRY(download_folder_name(job_id));
  const ManagedDirectory root = TRY(managed_root(data_dir));
  const InstallManifest manifest = TRY(store.job_manifest(job_id));
  return remove_partial_files(root, name, manifest);
}

}  // namespace launcher
