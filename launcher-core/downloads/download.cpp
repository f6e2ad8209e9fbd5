#include "downloads/download.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "downloads/download_http_transfer.hpp"
#include "records/managed_paths.hpp"
#include "store/store.hpp"

namespace launcher {

namespace {

Result<void> remove_partial_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return fail(errors::filesystem());
  }
  // Refuses links and files with other names before anything is deleted.
  fs::UniqueFd checked = TRY(open_checked(path, false));
  TRY(io_to_result(checked.close()));
  if (::unlink(path.c_str()) != 0) return fail(errors::filesystem());
  return {};
}

Result<void> remove_if_empty(const std::filesystem::path& folder) {
  std::error_code error;
  const bool empty = std::filesystem::is_empty(folder, error);
  if (error) return fail(errors::filesystem());
  if (empty && ::rmdir(folder.c_str()) != 0) return fail(errors::filesystem());
  return {};
}

}  // namespace

Result<void> remove_partial(const CatalogStore& store, const std::filesystem::path& data_dir,
                            std::string_view job_id) {
  const std::filesystem::path folder = TRY(managed_download_dir(data_dir, job_id));
  const InstallManifest manifest = TRY(store.job_manifest(job_id));
  for (const InstallArtifact& artifact : manifest.artifacts)
    TRY(remove_partial_file(folder / (artifact.id + ".part")));
  return remove_if_empty(folder);
}

}  // namespace launcher
