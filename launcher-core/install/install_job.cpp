#include "install/install_job.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "archive/archive.hpp"
#include "archive/archive_formats.hpp"
#include "emulators/ncch.hpp"
#include "install/game_lock.hpp"
#include "install/receipt_check.hpp"
#include "records/partial_files.hpp"
#include "store/store.hpp"
#include "support/fs.hpp"
#include "support/runtime_pool.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace launcher {
namespace {

std::string now_text() {
  return time::format_rfc3339(time::Instant::now(), time::OffsetStyle::plus_zero);
}

// ---- Checking the downloaded files ----

Result<void> check_length(const ManagedDirectory& folder, std::string_view name, std::uint64_t expected) {
  const fs::UniqueFd file = TRY(open_checked(folder, name, false));
  if (TRY(io_to_result(fs::size_of(file.get()))) != expected) return fail(installation_changed());
  return {};
}

// The stored progress of every artifact, in manifest order, once each partial
// file has shown that it is the one its row describes. A raw file is only
// measured here: its copy is hashed as it is made, and that digest is held
// against the row before anything is written beside it (check_raw_copies),
// which spares reading the file once more.
Result<std::vector<ArtifactProgress>> check_partial_files(const CatalogStore& store,
                                                          const ManagedDirectory& data_root,
                                                          std::string_view job_id,
                                                          const InstallManifest& manifest,
                                                          const ControlReceiver& control) {
  const ManagedDirectory downloads = TRY(directory_at(data_root, download_folder(job_id)));
  const std::vector<ArtifactProgress> rows = TRY(store.artifact_progress(job_id));
  std::vector<ArtifactProgress> checked;
  for (const InstallArtifact& artifact : manifest.artifacts) {
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&](const ArtifactProgress& p) { return p.id == artifact.id; });
    if (row == rows.end() || !row->sha256) return fail(installation_changed());
    const bool complete = row->total == row->downloaded &&
                          (!artifact.size_bytes || *artifact.size_bytes == row->downloaded) &&
                          (!artifact.sha256 || *artifact.sha256 == *row->sha256);
    if (!complete) return fail(installation_changed());
    const std::string name = partial_file_name(artifact.id);
    if (artifact.format == ArtifactFormat::raw) {
      TRY(check_length(downloads, name, row->downloaded));
    } else {
      const FileDigest digest = TRY(hash_file(downloads, name, row->downloaded, control));
      if (digest.sha256 != *row->sha256 || digest.size != row->downloaded)
        return fail(installation_changed());
    }
    checked.push_back(*row);
  }
  return checked;
}

// Each raw artifact's copy against its row: the bytes copied must be the
// ones the transfer verified.
Result<void> check_raw_copies(const InstallManifest& manifest, const std::vector<ArtifactProgress>& rows,
                              const std::vector<InstalledFile>& files) {
  for (std::size_t i = 0; i < manifest.artifacts.size(); ++i) {
    const InstallArtifact& artifact = manifest.artifacts[i];
    if (artifact.format != ArtifactFormat::raw) continue;
    const auto copy = std::find_if(files.begin(), files.end(),
                                   [&](const InstalledFile& f) { return f.path == artifact.file_name; });
    if (copy == files.end() || copy->size_bytes != rows[i].downloaded || copy->sha256 != *rows[i].sha256)
      return fail(installation_changed());
  }
  return {};
}

Result<void> announce_installing(const CatalogStore& store, std::string_view job_id, DownloadEvents* events) {
  TRY(store.set_download_status(job_id, DownloadStatus::installing, std::nullopt));
  if (events == nullptr) return {};
  DownloadJob job = TRY(store.download_job(job_id));
  // Nobody listening is no failure.
  events->send(DownloadEvent{DownloadEvent::StateChanged{std::move(job)}});
  return {};
}

// ---- Extraction ----

bool same_folder(int first, int second) {
  struct stat a {
  }, b{};
  return ::fstat(first, &a) == 0 && ::fstat(second, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Result<std::vector<InstalledFile>> extract_artifacts(const ManagedDirectory& content,
                                                     const ManagedDirectory& downloads,
                                                     const InstallManifest& manifest,
                                                     const ControlReceiver& control, const DiskSpace* disk) {
  const ControlReceiver extractor_control = control;
  const SystemDiskSpace system_disk;
  const std::filesystem::path root = content.path;
  ArchiveExtractor extractor = TRY(ArchiveExtractor::create(
      root, manifest.max_expanded_bytes, extractor_control, disk != nullptr ? *disk : system_disk));
  // The extractor opens its root by path; it must have reached the folder
  // made for this attempt and nothing swapped in since.
  if (!same_folder(extractor.root_directory().get(), content.get())) return fail(installation_changed());
  for (const InstallArtifact& artifact : manifest.artifacts)
    TRY(extract_with_reviewed_links(extractor, downloads.path / partial_file_name(artifact.id),
                                    artifact.format, artifact.file_name));
  // Nothing is handed on as installed before its data is on the disk.
  TRY(extractor.wait_for_data());
  return std::move(extractor).finish();
}

// ---- The receipt ----

Result<void> write_receipt(const ManagedDirectory& staging, const Receipt& receipt) {
  auto text = json::write(receipt.to_json());
  if (!text) return fail(errors::invalid_data());
  fs::UniqueFd file = TRY(create_regular(staging, kReceiptFile));
  TRY(io_to_result(fs::write_all(file.get(), *text)));
  TRY(io_to_result(fs::full_sync(file.get())));
  return io_to_result(file.close());
}

Result<void> sync_staging(const ManagedDirectory& staging, const ManagedDirectory& content,
                          const Receipt& receipt) {
  for (const std::string& directory : receipt.directories) {
    const ManagedDirectory folder = TRY(directory_at(content, directory));
    TRY(sync_directory(folder));
  }
  TRY(sync_directory(content));
  return sync_directory(staging);
}

// The receipt check reads the files back while their folders are flushed:
// both must be done before the promotion, and neither needs the other, so
// the folders' journal commits wait behind the reading instead of after it.
// A failed check is the answer even when the flush failed too.
Result<void> check_and_sync(const CatalogStore& store, const ManagedDirectory& staging,
                            const ManagedDirectory& content, const Receipt& receipt,
                            const ControlReceiver& control) {
  std::optional<Result<void>> synced;
  Result<void> checked = {};
  {
    // Joined before `synced` is read; with no thread to be had, the flush
    // runs here after the check.
    rt::TaskPool pool(1);
    pool.post([&](std::stop_token) { synced = sync_staging(staging, content, receipt); });
    checked = verify_receipt_to(store, staging, receipt, control, false);
    pool.wait_idle();
  }
  TRY(std::move(checked));
  if (!synced) synced = sync_staging(staging, content, receipt);
  return std::move(*synced);
}

// ---- Recording ----

bool may_commit(std::string_view status) {
  return status == "verifying" || status == "installing" || status == "error" || status == "paused";
}

Result<void> record_installation(const CatalogStore& store, const Receipt& receipt) {
  const Installation& installation = receipt.installation;
  auto connection = TRY(store.connect());
  return sqlite::in_transaction(connection, sqlite::TransactionKind::immediate, [&]() -> Result<void> {
    {
      auto job = TRY(connection.prepare("SELECT status,manifest_json FROM download_jobs WHERE id=?1"));
      TRY(job.bind(1, receipt.job_id));
      if (!TRY(job.step())) return fail(installation_changed());
      if (!may_commit(TRY(job.text(0)))) return fail(installation_changed());
      auto stored = InstallManifest::parse(TRY(job.text(1)));
      if (!stored) return fail(errors::invalid_data());
      if (*stored != installation.manifest) return fail(installation_changed());
    }
    const std::string manifest_text = TRY(installation.manifest.to_json_text());
    const std::string files_text = TRY(installed_files_to_json_text(installation.files));
    auto insert = TRY(connection.prepare(
        "INSERT INTO installations(game_id,revision,manifest_json,relative_path,files_json,installed_at) "
        "VALUES (?1,?2,?3,?4,?5,?6) ON CONFLICT(game_id) DO UPDATE SET revision=excluded.revision,"
        "manifest_json=excluded.manifest_json,relative_path=excluded.relative_path,"
        "files_json=excluded.files_json,installed_at=excluded.installed_at"));
    TRY(insert.bind_all(installation.game_id, installation.revision, manifest_text,
                        installation.relative_path, files_text, installation.installed_at));
    TRY(insert.run());
    auto ready = TRY(connection.prepare(
        "UPDATE download_jobs SET status='ready',error_json=NULL,updated_at=?2 WHERE id=?1"));
    TRY(ready.bind_all(receipt.job_id, now_text()));
    return ready.run();
  });
}

// ---- The steps after the lock ----

// An earlier attempt promoted the folder: it is checked again and recorded.
Result<Installation> finish_promoted(const CatalogStore& store, const ManagedDirectory& data_root,
                                     const ManagedDirectory& game_folder, std::string_view job_id,
                                     const ControlReceiver& control, const CheckpointHook& hook) {
  const ManagedDirectory folder = TRY(directory_at(game_folder, job_id));
  const Receipt receipt = TRY(read_receipt(folder));
  if (receipt.job_id != job_id) return fail(installation_changed());
  TRY(verify_receipt_to(store, folder, receipt, control, false));
  return commit_promoted(store, data_root, receipt, hook);
}

struct Folders {
  const ManagedDirectory& root;
  const ManagedDirectory& installations;
  const ManagedDirectory& game;
};

// One attempt in its own staging folder, from the extraction up to the last
// look at the control: the folder holds the checked, flushed installation.
Result<Receipt> stage(const CatalogStore& store, const ManagedDirectory& root,
                      const ManagedDirectory& staging, std::string_view job_id,
                      const InstallManifest& manifest, const std::vector<ArtifactProgress>& rows,
                      const ControlReceiver& control, const InstallSeams& seams) {
  const CheckpointHook& hook = seams.checkpoint;
  const ManagedDirectory content = TRY(create_new_directory(staging, kContentFolder));
  const ManagedDirectory downloads = TRY(directory_at(root, download_folder(job_id)));
  std::vector<InstalledFile> files =
      TRY(extract_artifacts(content, downloads, manifest, control, seams.disk));
  TRY(check_raw_copies(manifest, rows, files));
  if (manifest.console_slug == "3ds") TRY(mark_decrypted_3ds(content, files, control));
  reached(hook, Checkpoint::extracted);

  Receipt receipt;
  receipt.job_id = std::string(job_id);
  receipt.installation = Installation{manifest.game_id, manifest.revision,
                                      manifest,         installation_relative_path(manifest.game_id, job_id),
                                      std::move(files), now_text()};
  const TreeInventory tree = TRY(inventory_tree(content));
  receipt.directories.assign(tree.directories.begin(), tree.directories.end());
  TRY(write_receipt(staging, receipt));
  reached(hook, Checkpoint::receipt_written);

  TRY(check_and_sync(store, staging, content, receipt, control));
  reached(hook, Checkpoint::staged);
  TRY(check_control(control));
  return receipt;
}

Result<Installation> install_fresh(const CatalogStore& store, const Folders& folders, std::string_view job_id,
                                   const InstallManifest& manifest, const ControlReceiver& control,
                                   DownloadEvents* events, const InstallSeams& seams) {
  const DownloadJob job = TRY(store.download_job(job_id));
  if (job.status != DownloadStatus::verifying) return fail(installation_changed());
  const std::vector<ArtifactProgress> rows =
      TRY(check_partial_files(store, folders.root, job_id, manifest, control));
  TRY(announce_installing(store, job_id, events));

  const ManagedDirectory staging_root = TRY(managed_directory(folders.root, kStagingFolder));
  const ManagedDirectory attempts = TRY(managed_directory(staging_root, job_id));
  const std::string attempt = uuid::generate_v4().text();
  auto promoted = [&]() -> Result<Receipt> {
    const ManagedDirectory staging = TRY(create_new_directory(attempts, attempt));
    auto staged = stage(store, folders.root, staging, job_id, manifest, rows, control, seams);
    if (staged) {
      auto renamed = rename_no_replace(attempts, attempt, folders.game, job_id);
      if (renamed) return staged;
      staged = fail(std::move(renamed).error());
    }
    // Not promoted, so the folder is still this attempt's own: a copy nobody
    // will use, since the next attempt extracts the downloaded files afresh.
    // Left behind when this fails, it goes at the next start.
    (void)remove_tree(attempts, attempt, staging);
    return staged;
  }();
  (void)remove_empty_directory(staging_root, job_id);
  const Receipt receipt = TRY(std::move(promoted));
  // A game's first installation also made its folder: the rename only lasts
  // once that folder's own entry is on the disk too.
  if (!sync_directory(folders.game) || !sync_directory(folders.installations))
    return fail(install_commit_pending_promoted());
  reached(seams.checkpoint, Checkpoint::promoted);
  return commit_promoted(store, folders.root, receipt, seams.checkpoint);
}

}  // namespace

LauncherError install_commit_pending_promoted() {
  return LauncherError::make(
      "INSTALL_COMMIT_PENDING",
      "Os arquivos foram promovidos, mas a gravação da pasta falhou. Reabra o aplicativo "
      "para conferir a instalação.");
}

LauncherError install_commit_pending_record() {
  return LauncherError::make("INSTALL_COMMIT_PENDING",
                             "Os arquivos estão completos, mas o registro da instalação falhou. Reabra o "
                             "aplicativo para recuperar a operação.");
}

Result<Installation> install_job_with_events(const CatalogStore& store, const std::filesystem::path& data_dir,
                                             std::string_view job_id, const ControlReceiver& control,
                                             DownloadEvents* events, const InstallSeams& seams) {
  TRY(check_control(control));
  const InstallManifest manifest = TRY(store.job_manifest(job_id));
  TRY(check_job_id(job_id));
  const ManagedDirectory root = TRY(managed_root(data_dir));
  const FileLock lock = TRY(game_lock(root, manifest.game_id));
  const ManagedDirectory installations = TRY(managed_directory(root, kInstallationsFolder));
  const ManagedDirectory game = TRY(managed_directory(installations, manifest.game_id));
  if (TRY(exists(game, job_id))) return finish_promoted(store, root, game, job_id, control, seams.checkpoint);
  return install_fresh(store, Folders{root, installations, game}, job_id, manifest, control, events, seams);
}

Result<Installation> commit_promoted(const CatalogStore& store, const std::filesystem::path& data_dir,
                                     const Receipt& receipt, const CheckpointHook& hook) {
  const ManagedDirectory root = TRY(managed_root(data_dir));
  return commit_promoted(store, root, receipt, hook);
}

Result<Installation> commit_promoted(const CatalogStore& store, const ManagedDirectory& data_root,
                                     const Receipt& receipt, const CheckpointHook& hook) {
  const Installation& installation = receipt.installation;
  const std::optional<Installation> previous = TRY(store.installation(installation.game_id));
  if (!record_installation(store, receipt)) return fail(install_commit_pending_record());
  reached(hook, Checkpoint::committed);
  // Each removal runs whatever the other one met: a previous folder the user
  // changed stays, but the recorded job's partial files are of no use now.
  Result<void> replaced = {};
  if (previous && previous->relative_path != installation.relative_path)
    replaced = remove_owned(store, data_root, previous->relative_path, &*previous);
  Result<void> cleaned = check_job_id(receipt.job_id);
  if (cleaned) cleaned = remove_partial_files(data_root, receipt.job_id, installation.manifest);
  TRY(std::move(replaced));
  TRY(std::move(cleaned));
  return installation;
}

Result<void> mark_decrypted_3ds(const ManagedDirectory& content, std::vector<InstalledFile>& files,
                                const ControlReceiver& control) {
  for (InstalledFile& file : files) {
    if (!ncch::is_ncch_image_name(file.path)) continue;
    const PathSplit split = split_parent(file.path);
    std::optional<ManagedDirectory> parent;
    if (!split.parent.empty()) parent = TRY(directory_at(content, split.parent));
    const ManagedDirectory& folder = parent ? *parent : content;
    std::size_t changed = 0;
    {
      const fs::UniqueFd image = TRY(open_checked(folder, split.name, true));
      changed = TRY(ncch::mark_decrypted_partitions(image.get()));
    }
    if (changed == 0) continue;
    const FileDigest digest = TRY(hash_file(folder, split.name, file.size_bytes, control));
    if (digest.size != file.size_bytes) return fail(installation_changed());
    file.sha256 = digest.sha256;
  }
  return {};
}

}  // namespace launcher
