#include "install/reconcile.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "install/game_lock.hpp"
#include "install/install_job.hpp"
#include "install/layout.hpp"
#include "install/receipt_check.hpp"
#include "store/store.hpp"

namespace launcher {
namespace {

constexpr std::string_view kFolderLeftAsItWas =
    "Pasta de instalação alterada ou incompleta, mantida como estava para revisão: ";

std::string trash_relative_path(std::string_view job_id) {
  return std::string(kTrashFolder) + "/" + std::string(job_id);
}

bool is_installation_changed(const LauncherError& error) {
  return error.code == installation_changed().code;
}

// A folder that is not exactly what its receipt says, or that cannot go back
// because its place is taken, is never touched: it stays for the user, one
// line tells where, and reconciliation goes on, so that one changed folder
// cannot stop every later start. Any other error still ends it.
Result<void> leave_if_changed(Result<void> settled, std::string_view relative) {
  if (settled || !is_installation_changed(settled.error())) return settled;
  const std::string line = std::string(kFolderLeftAsItWas) + std::string(relative) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return {};
}

Result<Receipt> receipt_of_job(const PlacedFolder& found, std::string_view job_id) {
  Receipt receipt = TRY(read_receipt(found.folder));
  if (receipt.job_id != job_id) return fail(installation_changed());
  return receipt;
}

// An uninstall moved the folder aside but the database still records it: it
// goes back to its place, which must be free.
Result<void> put_back(const ManagedDirectory& root, const PlacedFolder& found, std::string_view game_id,
                      std::string_view job_id) {
  const ManagedDirectory game =
      TRY(managed_directory(root, std::string(kInstallationsFolder) + "/" + std::string(game_id)));
  if (TRY(exists(game, job_id))) return fail(installation_changed());
  TRY(rename_no_replace(found.parent, found.name, game, job_id));
  return sync_directory(game);
}

// Back when the database still records it, otherwise nobody does and it goes.
Result<void> settle_trash(const CatalogStore& store, const ManagedDirectory& root, const DownloadJob& job,
                          const std::optional<Installation>& recorded, const ControlReceiver& run) {
  const std::string trash_path = trash_relative_path(job.id);
  const std::optional<PlacedFolder> found = TRY(find_folder(root, trash_path));
  if (!found) return {};
  const Receipt receipt = TRY(receipt_of_job(*found, job.id));
  TRY(verify_receipt_to(store, found->folder, receipt, run, false));
  if (!recorded || *recorded != receipt.installation) return remove_owned(store, root, trash_path, nullptr);
  return put_back(root, *found, job.game_id, job.id);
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
    case DownloadStatus::error: {
      TRY(verify_receipt_to(store, found->folder, receipt, run, false));
      auto committed = commit_promoted(store, root, receipt);
      if (committed) return {};
      // Once recorded, only the previous folder can have been found changed.
      if (recorded && is_installation_changed(committed.error()))
        return leave_if_changed(fail(committed.error()), recorded->relative_path);
      return fail(committed.error());
    }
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
  TRY(leave_if_changed(settle_trash(store, root, job, recorded, run), trash_relative_path(job.id)));
  return leave_if_changed(settle_promoted(store, root, job, recorded, run),
                          installation_relative_path(job.game_id, job.id));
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
