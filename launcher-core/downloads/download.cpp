#include "downloads/download.hpp"

#include <string>

#include "downloads/download_http_transfer.hpp"
#include "records/managed_paths.hpp"
#include "store/store.hpp"

namespace launcher {

Result<void> remove_partial(const CatalogStore& store, const std::filesystem::path& data_dir,
                            std::string_view job_id) {
  const std::string name = TRY(download_folder_name(job_id));
  const ManagedDirectory downloads = TRY(managed_directory(data_dir, "downloads"));
  const ManagedDirectory folder = TRY(managed_directory(downloads, name));
  const InstallManifest manifest = TRY(store.job_manifest(job_id));
  for (const InstallArtifact& artifact : manifest.artifacts)
    TRY(remove_checked(folder, artifact.id + ".part"));
  TRY(remove_empty_directory(downloads, name));
  return {};
}

}  // namespace launcher
