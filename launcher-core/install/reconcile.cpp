#include "install/reconcile.hpp"

#include <optional>
#include <string>

#include "install/game_lock.hpp"
#include "install/install_job.hpp"
#include "install/layout.hpp"
#include "install/receipt_check.hpp"
#include "store/store.hpp"

namespace launcher {
namespace {

std::string trash_relative_path(std::string_view job_id) {
  return std::string(kTrashFolder) + "/" + std::string(job_id);
}

Result<Receipt> receipt_of_job(const PlacedFolder& found, std::string_view job_id) {
  Receipt receipt = TRY(read_receipt(found.folder));
  if (receipt.job_id != job_id) return fail(installation_changed());
  return receipt;
}

// An uninstall moved the folder aside but the database still records it: it
// goes back. Otherwise nobody records it any more and it goes.
Result<void> settle_trash(const CatalogStore& store, const ManagedDirectory& root, const DownloadJob& job,
                          const std::optional<Installation>& recorded, const ControlReceiver& run) {
  const std::string trash_path = trash_relative_path(job.id);
  const std::optional<PlacedFolder> found = TRY(find_folder(root, trash_path));
  if (!found) return {};
  const Receipt receipt = TRY(receipt_of_job(*found, job.id));
  TRY(verify_receipt_to(store, found->folder, receipt, run, false));
  if (!recorded || *recorded != receipt.installation) return remove_owned(store, root, trash_path, nullptr);
  const ManagedDirectory game =
      TRY(managed_directory(root, std::string(kInstallationsFolder) + "/" + job.game_id));
  if (TRY(exists(game, job.id))) return fail(installation_changed());
  TRY(rename_no_replace(found->parent, found->name, game, job.id));
  return sync_directory(game);
}

Result<void> settle_promoted(const CatalogStore& store, const ManagedDirectory& root, const DownloadJob& job,
                             const std::optional<Installation>& recorded, const ControlReceiver& run) {
  const std::string promoted = installation_relative_path(job.game_id, job.id);
  const std::optional<PlacedFolder> found = TRY(find_folder(root, promoted));
  if (!found) return {};
  const Receipt receipt = TRY(receipt_of_job(*found, job.id));
  switch (job.status) {
    case DownloadStatus::verifying:
    case DownloadStatus::installing:
    case DownloadStatus::paused:
    case DownloadStatus::error:
      TRY(verify_receipt_to(store, found->folder, receipt, run, false));
      TRY(commit_promoted(store, root, receipt));
      return {};
    case DownloadStatus::ready:
      if (recorded && recorded->relative_path == promoted) return {};
      return remove_owned(store, root, promoted, nullptr);
    case DownloadStatus::canceled:
      return remove_owned(store, root, promoted, nullptr);
    case DownloadStatus::queued:
    case DownloadStatus::downloading:
      return {};
  }
  return {};
}

Result<void> reconcile_job(const CatalogStore& store, const ManagedDirectory& root, const DownloadJob& job,
                           const ControlReceiver& run) {
  const FileLock lock = TRY(game_lock(root, job.game_id));
  TRY(check_job_id(job.id));
  const std::optional<Installation> recorded = TRY(store.installation(job.game_id));
  TRY(settle_trash(store, root, job, recorded, run));
  return settle_promoted(store, root, job, recorded, run);
}

}  // namespace

Result<void> reconcile_installations(const CatalogStore& store, const std::filesystem::path& data_dir) {
  TRY(ensure_directory(data_dir));
  const ManagedDirectory root = TRY(managed_root(data_dir));
  TRY(remove_set_aside(root));
  const auto run = rt::watch(DownloadControl::run);
  const std::vector<DownloadJob> jobs = TRY(store.download_jobs());
  for (const DownloadJob& job : jobs) TRY(reconcile_job(store, root, job, run.receiver));
  return {};
}

Result<void> discard_promoted_installation(const CatalogStore& store, const std::filesystem::path& data_dir,
                                           std::string_view job_id) {
  const InstallManifest manifest = TRY(store.job_manifest(job_id));
  TRY(check_job_id(job_id));
  const ManagedDirectory root = TRY(managed_root(data_dir));
  const FileLock lock = TRY(game_lock(root, manifest.game_id));
  const std::string promoted = installation_relative_path(manifest.game_id, job_id);
  const std::optional<Installation> recorded = TRY(store.installation(manifest.game_id));
  if (recorded && recorded->relative_path == promoted) return fail(installation_changed());
  if (!TRY(find_folder(root, promoted))) return {};
  return remove_owned(store, root, promoted, nullptr);
}

}  // namespace launcher
