/*
 * Uninstalls and verifies a recorded installation. Both read the recorded row, open its folder
 * through recorded_folder, which requires the receipt inside to equal the record, and check the
 * files against that receipt with a control that stays at run. Uninstalling, under the game's
 * lock, moves the folder into trash under its job id and deletes the row only if it still names
 * that folder. The trashed folder is removed last; if the delete fails, the folder is moved back.
 */
#include "install/installed_game.hpp"

#include <optional>
#include <string>

#include "install/game_lock.hpp"
#include "install/layout.hpp"
#include "install/receipt_check.hpp"
#include "store/store.hpp"
#include "support/sqlite.hpp"

namespace launcher {
namespace {

// The one database step of an uninstall: the row goes only while it still
// names the folder that was checked.
Result<void> forget_installation(const CatalogStore& store, const Installation& installation) {
  auto connection = TRY(store.connect());
  return sqlite::in_transaction(connection, sqlite::TransactionKind::immediate, [&]() -> Result<void> {
    auto statement =
        TRY(connection.prepare("DELETE FROM installations WHERE game_id=?1 AND relative_path=?2"));
    TRY(statement.bind_all(installation.game_id, installation.relative_path));
    TRY(statement.run());
    // Any count other than one means the row was changed or removed since it was read, and that is
    // reported as installation_changed.
    if (connection.changes() != 1) return fail(installation_changed());
    return {};
  });
}

// The recorded installation's folder, which must carry exactly its receipt.
struct CheckedFolder {
  PlacedFolder place;
  Receipt receipt;
};

Result<CheckedFolder> recorded_folder(const ManagedDirectory& root, const Installation& recorded) {
  const PathSplit split = split_parent(recorded.relative_path);
  // A path with no parent part is refused rather than being resolved against the data root itself.
  if (split.parent.empty()) return fail(installation_changed());
  ManagedDirectory parent = TRY(directory_at(root, split.parent));
  ManagedDirectory folder = TRY(directory_at(parent, split.name));
  Receipt receipt = TRY(read_receipt(folder));
  // The whole receipt installation must equal the record, not only its path.
  if (receipt.installation != recorded) return fail(installation_changed());
  return CheckedFolder{PlacedFolder{std::move(parent), std::string(split.name), std::move(folder)},
                       std::move(receipt)};
}

}  // namespace

Result<void> uninstall_game(const CatalogStore& store, const std::filesystem::path& data_dir,
                            std::string_view game_id, const CheckpointHook& hook) {
  const ManagedDirectory root = TRY(managed_root(data_dir));
  // The lock is held until return, across the trash move, the delete and the removal.
  const FileLock lock = TRY(game_lock(root, game_id));
  const std::optional<Installation> recorded = TRY(store.installation(game_id));
  if (!recorded) return {};
  const CheckedFolder checked = TRY(recorded_folder(root, *recorded));
  // A control that nobody sends to, so verification never pauses or cancels.
  const auto run = rt::watch(DownloadControl::run);
  // false requests the full check the header describes for uninstall; verify_installation passes
  // true for the light one.
  TRY(verify_receipt_to(store, checked.place.folder, checked.receipt, run.receiver, false, &*recorded));

  const std::string& job_id = checked.receipt.job_id;
  TRY(check_job_id(job_id));
  const ManagedDirectory trash = TRY(managed_directory(root, kTrashFolder));
  // An existing trash entry for this job id is refused, never replaced.
  if (TRY(exists(trash, job_id))) return fail(installation_changed());
  TRY(rename_no_replace(checked.place.parent, checked.place.name, trash, job_id));
  // The trash folder is synced so the move is durable before the row is deleted.
  TRY(sync_directory(trash));
  reached(hook, Checkpoint::trashed);

  if (auto forgotten = forget_installation(store, *recorded); !forgotten) {
    // Moves the folder back and syncs its parent, then returns the delete's error.
    TRY(rename_no_replace(trash, job_id, checked.place.parent, checked.place.name));
    TRY(sync_directory(checked.place.parent));
    return forgotten;
  }
  reached(hook, Checkpoint::unrecorded);
  return remove_owned(store, root, trash_relative_path(job_id), &*recorded);
}

Result<Installation> verify_installation(const CatalogStore& store, const std::filesystem::path& data_dir,
                                         std::string_view game_id) {
  const std::optional<Installation> recorded = TRY(store.installation(game_id));
  if (!recorded) return fail(game_not_installed());
  const ManagedDirectory root = TRY(managed_root(data_dir));
  const CheckedFolder checked = TRY(recorded_folder(root, *recorded));
  const auto run = rt::watch(DownloadControl::run);
  TRY(verify_receipt_to(store, checked.place.folder, checked.receipt, run.receiver, true, &*recorded));
  return *recorded;
}

InstallationVerifier installation_verifier() {
  return [](const CatalogStore& store, const std::filesystem::path& data_root, std::string_view game_id) {
    return verify_installation(store, data_root, game_id);
  };
}

}  // namespace launcher
