#include "install/receipt_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "emulators/emulator_profiles.hpp"
#include "store/store.hpp"
#include "support/runtime_pool.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace launcher {
namespace {

// The parent folders of listed files, opened once per run of files that share
// one: extraction order keeps a folder's files together.
class ParentFolders {
 public:
  explicit ParentFolders(const ManagedDirectory& root) : root_(root) {}

  Result<const ManagedDirectory*> of(std::string_view parent) {
    if (parent.empty()) return &root_;
    if (!cached_ || cached_name_ != parent) {
      cached_.reset();
      cached_ = TRY(directory_at(root_, parent));
      cached_name_ = std::string(parent);
    }
    return &*cached_;
  }

 private:
  const ManagedDirectory& root_;
  std::optional<ManagedDirectory> cached_;
  std::string cached_name_;
};

Result<InstallManifest> manifest_for(const CatalogStore& store, const Receipt& receipt,
                                     const Installation* recorded) {
  auto manifest = store.job_manifest(receipt.job_id);
  if (manifest || manifest.error() != download_not_found()) return manifest;
  // The job was cleared from the finished downloads while its game stayed
  // installed: the recorded installation keeps the same manifest.
  if (recorded != nullptr) return recorded->manifest;
  const std::optional<Installation> row = TRY(store.installation(receipt.installation.game_id));
  if (!row) return manifest;
  return row->manifest;
}

Result<void> check_records(const InstallManifest& manifest, const Receipt& receipt) {
  const Installation& installation = receipt.installation;
  const bool agrees =
      manifest == installation.manifest && installation.game_id == manifest.game_id &&
      installation.revision == manifest.revision && accepted_entrypoint(manifest) &&
      installation.relative_path == installation_relative_path(manifest.game_id, receipt.job_id) &&
      !installation.files.empty() && installation.files.size() <= kMaxInstalledFiles;
  if (!agrees) return fail(installation_changed());
  return {};
}

Result<void> check_tree(const InstallManifest& manifest, const Receipt& receipt, const TreeInventory& found) {
  std::set<std::string> listed;
  for (const InstalledFile& file : receipt.installation.files)
    if (!listed.insert(file.path).second) return fail(installation_changed());
  const std::vector<std::string> folders(found.directories.begin(), found.directories.end());
  if (listed != found.files || !listed.contains(manifest.entrypoint) || folders != receipt.directories)
    return fail(installation_changed());
  return {};
}

Result<void> check_top_level(const ManagedDirectory& folder) {
  std::vector<std::string> names = TRY(entry_names(folder));
  std::sort(names.begin(), names.end());
  if (names != std::vector<std::string>{std::string(kContentFolder), std::string(kReceiptFile)})
    return fail(installation_changed());
  return {};
}

Result<std::uint64_t> listed_size(const ManagedDirectory& parent, std::string_view name,
                                  const InstalledFile& file, const ControlReceiver& control,
                                  bool metadata_only) {
  if (metadata_only) {
    const std::string entry(name);
    struct stat info {};
    if (::fstatat(parent.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(errors::filesystem());
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != file.size_bytes)
      return fail(installation_changed());
    return file.size_bytes;
  }
  const FileDigest digest = TRY(hash_file(parent, name, file.size_bytes, control));
  if (digest.size != file.size_bytes || digest.sha256 != file.sha256) return fail(installation_changed());
  return digest.size;
}

// One listed file's size once it has passed its check (its path, its kind
// and length, and unless `metadata_only` its digest).
Result<std::uint64_t> checked_size(ParentFolders& parents, const InstalledFile& file,
                                   const ControlReceiver& control, bool metadata_only) {
  TRY(validate_installation_path(file.path));
  const PathSplit split = split_parent(file.path);
  const ManagedDirectory* parent = TRY(parents.of(split.parent));
  return listed_size(*parent, split.name, file, control, metadata_only);
}

// Reading the files back is nearly all of a full check's time, and each file
// stands alone, so a few threads read them at once.
constexpr std::size_t kReadBackThreads = 4;
// Files a thread takes at a time: neighbours in the list mostly share a
// folder, which the thread then opens once for all of them.
constexpr std::size_t kReadBackRun = 8;

// Every listed file's checked size, computed on several threads; a file past
// one that failed may be left out (empty), since a walk in list order stops
// at that failure first.
std::vector<std::optional<Result<std::uint64_t>>> checked_sizes(const std::vector<InstalledFile>& files,
                                                                const ManagedDirectory& content,
                                                                const ControlReceiver& control,
                                                                bool metadata_only) {
  std::vector<std::optional<Result<std::uint64_t>>> sizes(files.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failed{files.size()};
  const auto work = [&] {
    ParentFolders parents(content);
    for (std::size_t start; (start = next.fetch_add(kReadBackRun)) < files.size();) {
      for (std::size_t i = start; i < std::min(start + kReadBackRun, files.size()); ++i) {
        if (i > first_failed.load()) return;
        sizes[i] = checked_size(parents, files[i], control, metadata_only);
        if (*sizes[i]) continue;
        std::size_t seen = first_failed.load();
        while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };
  // Metadata alone is answered by the inode cache; threads would only cost.
  const std::size_t runs = (files.size() + kReadBackRun - 1) / kReadBackRun;
  const std::size_t helpers = metadata_only || runs < 2 ? 0 : std::min(kReadBackThreads, runs) - 1;
  {
    // The pool's destructor joins its threads before `sizes` is read; when it
    // cannot start any, this thread alone does all the work.
    rt::TaskPool pool(std::max<std::size_t>(helpers, 1));
    for (std::size_t i = 0; i < helpers; ++i) pool.post([&](std::stop_token) { work(); });
    work();
    pool.wait_idle();
  }
  return sizes;
}

Result<void> check_files(const InstallManifest& manifest, const Receipt& receipt,
                         const ManagedDirectory& content, const ControlReceiver& control,
                         bool metadata_only) {
  const std::vector<InstalledFile>& files = receipt.installation.files;
  std::vector<std::optional<Result<std::uint64_t>>> sizes =
      checked_sizes(files, content, control, metadata_only);
  // The verdict is the one a walk in list order gives: the first failure met,
  // a file's own or the running total's.
  std::uint64_t total = 0;
  for (std::optional<Result<std::uint64_t>>& checked : sizes) {
    if (!checked) return fail(installation_changed());
    const std::uint64_t size = TRY(std::move(*checked));
    if (size > std::numeric_limits<std::uint64_t>::max() - total) return fail(installation_changed());
    total += size;
    if (total > manifest.max_expanded_bytes) return fail(installation_changed());
  }
  return {};
}

Result<void> verify_against(const InstallManifest& manifest, const ManagedDirectory& folder,
                            const Receipt& receipt, const ControlReceiver& control, bool metadata_only) {
  TRY(check_records(manifest, receipt));
  const ManagedDirectory content = TRY(directory_at(folder, kContentFolder));
  const TreeInventory found = TRY(inventory_tree(content));
  TRY(check_tree(manifest, receipt, found));
  TRY(check_top_level(folder));
  return check_files(manifest, receipt, content, control, metadata_only);
}

// Removes the installation folder at `relative` once `check` (folder,
// receipt) has passed; nothing is removed when it fails.
template <class Check>
Result<void> remove_checked_folder(const ManagedDirectory& data_root, std::string_view relative,
                                   Check&& check) {
  TRY(validate_installation_path(relative));
  const PathSplit split = split_parent(relative);
  // Its parent is flushed after the removal; a folder right at the root has
  // none of ours and is never removed.
  if (split.parent.empty()) return fail(installation_changed());
  const ManagedDirectory parent = TRY(directory_at(data_root, split.parent));
  const ManagedDirectory folder = TRY(directory_at(parent, split.name));
  const Receipt receipt = TRY(read_receipt(folder));
  TRY(check(folder, receipt));
  // Out of sight first: a removal cut short must not leave half a folder
  // where reconciliation would check it again, and fail, at every start.
  const ManagedDirectory trash = TRY(managed_directory(data_root, kTrashFolder));
  const std::string aside = std::string(kSetAsidePrefix) + uuid::generate_v4().text();
  TRY(rename_no_replace(parent, split.name, trash, aside));
  TRY(sync_directory(parent));
  TRY(sync_directory(trash));
  return remove_tree(trash, aside, folder);
}

}  // namespace

Result<void> verify_receipt_to(const CatalogStore& store, const ManagedDirectory& folder,
                               const Receipt& receipt, const ControlReceiver& control, bool metadata_only,
                               const Installation* recorded) {
  const InstallManifest manifest = TRY(manifest_for(store, receipt, recorded));
  return verify_against(manifest, folder, receipt, control, metadata_only);
}

Result<void> verify_receipt_against(const InstallManifest& manifest, const ManagedDirectory& folder,
                                    const Receipt& receipt, const ControlReceiver& control,
                                    bool metadata_only) {
  return verify_against(manifest, folder, receipt, control, metadata_only);
}

bool accepted_entrypoint(const InstallManifest& manifest) {
  const std::string_view name = split_parent(manifest.entrypoint).name;
  const std::size_t dot = name.rfind('.');
  std::string extension;
  if (dot != std::string_view::npos && dot != 0) extension = std::string(name.substr(dot + 1));
  if (!unicode::is_valid_utf8(extension)) extension.clear();
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto found = profile(manifest.console_slug);
  if (!found || extension.empty()) return false;
  return std::find(found->extensions.begin(), found->extensions.end(), extension) != found->extensions.end();
}

Result<void> remove_owned(const CatalogStore& store, const ManagedDirectory& data_root,
                          std::string_view relative, const Installation* expected) {
  return remove_checked_folder(
      data_root, relative, [&](const ManagedDirectory& folder, const Receipt& receipt) -> Result<void> {
        if (expected != nullptr && receipt.installation != *expected) return fail(installation_changed());
        const auto run = rt::watch(DownloadControl::run);
        return verify_receipt_to(store, folder, receipt, run.receiver, false, expected);
      });
}

Result<void> remove_owned(const ManagedDirectory& data_root, std::string_view relative,
                          const InstallManifest& manifest) {
  return remove_checked_folder(data_root, relative,
                               [&](const ManagedDirectory& folder, const Receipt& receipt) -> Result<void> {
                                 const auto run = rt::watch(DownloadControl::run);
                                 return verify_against(manifest, folder, receipt, run.receiver, false);
                               });
}

Result<void> remove_unclaimed(const ManagedDirectory& data_root, std::string_view relative) {
  return remove_checked_folder(
      data_root, relative, [&](const ManagedDirectory& folder, const Receipt& receipt) -> Result<void> {
        const auto run = rt::watch(DownloadControl::run);
        return verify_against(receipt.installation.manifest, folder, receipt, run.receiver, false);
      });
}

}  // namespace launcher
