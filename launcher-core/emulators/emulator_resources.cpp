/*
 * Prepares the resources that RetroArch ships as Contents/Resources/assets.zip in its .app bundle,
 * once per archive digest. retroarch_resources finds the bundle and hashes the archive from an
 * open descriptor. Then, under a lock in the managed resources folder, it either re-verifies the
 * folder already named by that digest, or extracts into a staging folder, writes a receipt,
 * verifies it and renames it into place. verify_resources is the one check for both paths: the
 * receipt's file list must equal the content tree, the tree must include an assets folder, and
 * each file must match its size and SHA-256.
 */
#include "emulators/emulator_resources.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <set>

#include "archive/archive.hpp"
#include "archive/archive_formats.hpp"
#include "emulators/emulator_binary.hpp"
#include "emulators/package_install.hpp"
#include "records/data_layout.hpp"
#include "records/managed_paths.hpp"
#include "records/tree_inventory.hpp"
#include "support/fs.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;

// Extraction caps: 512 MiB (536,870,912 bytes) and 20,000 entries.
constexpr std::uint64_t kResourceBudget = std::uint64_t{512} * 1024 * 1024;
constexpr std::uint64_t kResourceEntries = 20'000;

// Checks the size first, then the digest, both from the one opened descriptor; either mismatch is
// EMULATOR_RESOURCES.
Result<void> check_listed(const stdfs::path& content, const InstalledFile& file) {
  const fs::UniqueFd opened = TRY(open_checked(content / file.path, false));
  if (TRY(io_to_result(fs::size_of(opened.get()))) != file.size_bytes) return fail(resources_changed());
  if (TRY(file_sha256(opened)) != file.sha256) return fail(resources_changed());
  return {};
}

// Steps 9 to 16, under the lock, for an archive not prepared before. The
// archive is extracted from the descriptor its digest was taken from.
Result<stdfs::path> prepare(const stdfs::path& data_root, const ManagedDirectory& resources,
                            const std::string& digest, const fs::UniqueFd& archive,
                            const ControlReceiver& control) {
  const StagingFolder staging = TRY(make_staging(data_root));
  StagingCleanup cleanup(staging);
  const SystemDiskSpace disk;
  const stdfs::path content_root = staging.content.path;
  ArchiveExtractor extractor = TRY(ArchiveExtractor::create(content_root, kResourceBudget, control, disk));
  // The entry cap applies to this extraction only. It is restored before the result is examined,
  // so a failed extraction also leaves the default in place.
  extractor.set_max_entries(kResourceEntries);
  auto extracted = extract_with_reviewed_links(extractor, archive.get(), ArtifactFormat::zip, "");
  extractor.set_max_entries(ArchiveExtractor::kDefaultMaxEntries);
  TRY(std::move(extracted));
  TRY(extractor.wait_for_data());
  const std::vector<InstalledFile> files = std::move(extractor).finish();
  // The receipt is written into staging, and the staging folder goes through verify_resources, so
  // a fresh extraction passes the same check as a reused one.
  TRY(write_new_file(staging.folder, kReceiptFile, TRY(installed_files_to_json_text(files))));
  TRY(verify_resources(staging.folder.path));
  // This is the last point where cancelling stops the work; after the rename the folder is kept.
  TRY(check_control(control));
  // RENAME_NOREPLACE makes the rename fail rather than overwrite a folder already named by this
  // digest. On failure, cleanup has not been told the folder was promoted.
  if (::renameat2(staging.parent.get(), staging.name.c_str(), resources.get(), digest.c_str(),
                  RENAME_NOREPLACE) != 0)
    return fail(errors::filesystem());
  cleanup.promoted();
  // The parent folder is synced after the rename so the new entry is on disk.
  TRY(io_to_result(fs::sync_directory(resources.get())));
  return resources.path / digest / kContentFolder;
}

}  // namespace

LauncherError resources_changed() {
  return {"EMULATOR_RESOURCES",
          "Os recursos do RetroArch estão incompletos ou foram modificados. Prepare uma cópia íntegra do "
          "emulador."};
}

LauncherError resources_busy() {
  return {"PACKAGE_BUSY", "Os recursos do emulador já estão sendo preparados."};
}

// Walks up from the executable itself to the first component ending in .app, so
// /Apps/RetroArch.app/Contents/MacOS/RetroArch gives /Apps/RetroArch.app. The root is its own
// parent, which ends the loop; a relative path ends when it runs out of parents.
std::optional<stdfs::path> application_bundle(const stdfs::path& executable) {
  for (stdfs::path at = executable; !at.empty(); at = at.parent_path()) {
    if (at.extension() == ".app") return at;
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

Result<std::optional<stdfs::path>> retroarch_resources(const stdfs::path& data_root,
                                                       const stdfs::path& executable,
                                                       const ControlReceiver* control) {
  const auto bundle = application_bundle(executable);
  // A missing bundle is not an error: the result is an empty optional and nothing is prepared.
  if (!bundle) return std::optional<stdfs::path>{};
  std::optional<rt::WatchPair<DownloadControl>> own;
  // Without a control, one that never cancels is made; it lives in `own` so the pointer stays
  // valid to the end.
  if (control == nullptr) {
    own.emplace(rt::watch<DownloadControl>(DownloadControl::run));
    control = &own->receiver;
  }
  TRY(check_control(*control));
  // The user's own RetroArch copy may keep its files under a second name.
  const fs::UniqueFd archive = TRY(open_for_reading(data_root, *bundle / "Contents/Resources/assets.zip"));
  const std::string digest = TRY(file_sha256(archive));
  const ManagedDirectory resources = TRY(managed_directory(data_root, kRetroArchResourcesFolder));
  // A second preparer gets PACKAGE_BUSY instead of waiting.
  const FileLock lock = TRY(lock_in_folder(resources, kResourcesPrepareLockFile, resources_busy()));
  // An existing digest folder is re-verified, not extracted again.
  if (TRY(entry_exists(resources, digest)))
    return std::optional<stdfs::path>(TRY(verify_resources(resources.path / digest)));
  return std::optional<stdfs::path>(TRY(prepare(data_root, resources, digest, archive, *control)));
}

Result<stdfs::path> verify_resources(const stdfs::path& folder) {
  TRY(ensure_directory(folder));
  TRY(ensure_directory(folder / kContentFolder));
  const BoundedText text = TRY(read_bounded(folder / kReceiptFile, kMaxReceiptBytes));
  // A receipt over kMaxReceiptBytes counts as changed resources.
  if (text.over_limit) return fail(resources_changed());
  const std::vector<InstalledFile> files = TRY(installed_files_from_json_text(text.bytes));
  const stdfs::path content = folder / kContentFolder;
  const TreeInventory found = TRY(inventory_tree(TRY(managed_root(content))));
  std::set<std::string> listed;
  for (const InstalledFile& file : files) listed.insert(file.path);
  // Refused when the receipt is empty, when it lists a path twice (the set is then smaller than
  // the list), when it differs from the files found in either direction, or when the tree has no
  // assets folder.
  if (files.empty() || listed.size() != files.size() || listed != found.files ||
      !found.directories.contains("assets"))
    return fail(resources_changed());
  for (const InstalledFile& file : files) TRY(check_listed(content, file));
  return content;
}

}  // namespace launcher
