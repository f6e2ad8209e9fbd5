#include "install/reconcile.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "install/game_lock.hpp"
#include "install/install_job.hpp"
#include "install/layout.hpp"
#include "install/receipt_check.hpp"
#include "records/partial_files.hpp"
#include "store/store.hpp"

namespace launcher {
namespace {

constexpr std::string_view kFolderLeftAsItWas =
    "Pasta de instalação alterada ou incompleta, mantida como estava para revisão: ";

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
  const ManagedDirectory game = TRY(managed_directory(root, game_installations_folder(game_id)));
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
  // A folder that stays as it is needs no reading: the game's installation,
  // or one whose job is still downloading.
  const bool installation =
      job.status == DownloadStatus::ready && recorded && recorded->relative_path == promoted;
  if (installation || job.status == DownloadStatus::queued || job.status == DownloadStatus::downloading)
    return {};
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

// A trash/ entry whose job has left the queue: an uninstall, cut short, of a
// game whose finished job had been cleared. Back when the database records
// exactly the installation its receipt describes, removed when nothing does.
Result<void> settle_unqueued_trash(const CatalogStore& store, const ManagedDirectory& root,
                                   std::string_view job_id, const ControlReceiver& run) {
  const std::string trash_path = trash_relative_path(job_id);
  const std::optional<PlacedFolder> found = TRY(find_folder(root, trash_path));
  if (!found) return {};
  const Receipt receipt = TRY(receipt_of_job(*found, job_id));
  const std::string& game_id = receipt.installation.game_id;
  // It names the lock file and the place the folder would go back to.
  TRY(check_game_id(game_id));
  const FileLock lock = TRY(game_lock(root, game_id));
  const std::optional<Installation> recorded = TRY(store.installation(game_id));
  if (!recorded || *recorded != receipt.installation) return remove_unclaimed(root, trash_path);
  TRY(verify_receipt_to(store, found->folder, receipt, run, false, &*recorded));
  return put_back(root, *found, game_id, job_id);
}

Result<void> settle_trash_of_unqueued_jobs(const CatalogStore& store, const ManagedDirectory& root,
                                           const std::vector<DownloadJob>& jobs, const ControlReceiver& run) {
  if (!TRY(exists(root, kTrashFolder))) return {};
  const ManagedDirectory trash = TRY(directory_at(root, kTrashFolder));
  std::set<std::string> queued;
  for (const DownloadJob& job : jobs) queued.insert(job.id);
  for (const std::string& name : TRY(entry_names(trash))) {
    // Only a job's id names what an uninstall moved here; folders set aside
    // by an owned removal are remove_set_aside's.
    if (queued.contains(name) || !check_job_id(name)) continue;
    TRY(leave_if_changed(settle_unqueued_trash(store, root, name, run), trash_relative_path(name)));
  }
  return {};
}

// ---- What finished or interrupted work left behind ----

// The folder `name` of `parent` when it is a job's: named by a job id and a
// real folder. Anything else there is not ours and stays.
Result<std::optional<ManagedDirectory>> job_folder(const ManagedDirectory& parent, std::string_view name) {
  if (!check_job_id(name)) return std::nullopt;
  auto folder = directory_at(parent, name);
  if (!folder && is_installation_changed(folder.error())) return std::nullopt;
  if (!folder) return fail(std::move(folder).error());
  return std::optional<ManagedDirectory>(std::move(*folder));
}

bool is_plain_file(const ManagedDirectory& folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

// The partial files of a job that needs them no more, then its folder once
// it is empty. Anything but a plain *.part file stays where it is.
Result<void> remove_unneeded_partial_files(const ManagedDirectory& downloads, std::string_view name) {
  const std::optional<ManagedDirectory> folder = TRY(job_folder(downloads, name));
  if (!folder) return {};
  for (const std::string& entry : TRY(entry_names(*folder))) {
    if (entry.ends_with(kPartialSuffix) && is_plain_file(*folder, entry)) TRY(remove_checked(*folder, entry));
  }
  TRY(remove_empty_directory(downloads, name));
  return {};
}

Result<void> remove_staging_copies(const ManagedDirectory& staging, std::string_view name) {
  const std::optional<ManagedDirectory> folder = TRY(job_folder(staging, name));
  if (!folder) return {};
  return remove_tree(staging, name, *folder);
}

// Runs `remove` on every entry of the folder `name` of the root, when there is
// one. Every entry is tried; the first failure is kept in `first`.
template <class Remove>
void remove_in(const ManagedDirectory& root, std::string_view name, std::optional<LauncherError>& first,
               Remove&& remove) {
  const auto keep = [&](Result<void> done) {
    if (!done && !first) first = std::move(done).error();
  };
  const auto walk = [&]() -> Result<void> {
    if (!TRY(exists(root, name))) return {};
    const ManagedDirectory folder = TRY(directory_at(root, name));
    for (const std::string& entry : TRY(entry_names(folder))) keep(remove(folder, entry));
    return {};
  };
  keep(walk());
}

// The partial files of jobs that are ready or no longer queued, and every
// staging copy: no installation runs before the manager's task starts.
// Everything is tried before the first failure is reported.
Result<void> remove_leftovers(const ManagedDirectory& root, const std::vector<DownloadJob>& jobs) {
  std::set<std::string> downloading;
  for (const DownloadJob& job : jobs)
    if (job.status != DownloadStatus::ready) downloading.insert(job.id);
  std::optional<LauncherError> first;
  remove_in(root, kDownloadsFolder, first, [&](const ManagedDirectory& downloads, const std::string& name) {
    if (downloading.contains(name)) return Result<void>{};
    return remove_unneeded_partial_files(downloads, name);
  });
  remove_in(root, kStagingFolder, first, remove_staging_copies);
  if (first) return fail(std::move(*first));
  return {};
}

}  // namespace

Result<void> reconcile_installations(const CatalogStore& store, const std::filesystem::path& data_dir) {
  TRY(ensure_directory(data_dir));
  const ManagedDirectory root = TRY(managed_root(data_dir));
  TRY(remove_set_aside(root));
  const auto run = rt::watch(DownloadControl::run);
  const std::vector<DownloadJob> jobs = TRY(store.download_jobs());
  for (const DownloadJob& job : jobs) TRY(reconcile_job(store, root, job, run.receiver));
  TRY(settle_trash_of_unqueued_jobs(store, root, jobs, run.receiver));
  return remove_leftovers(root, jobs);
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
