#include "install/reconcile.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "install/game_lock.hpp"
#include "install/install_job.hpp"
#include "install/layout.hpp"
#include "install/receipt_check.hpp"
#include "records/data_layout.hpp"
#include "records/tree_inventory.hpp"
#include "store/store.hpp"
#include "support/fs.hpp"
#include "support/unicode.hpp"

namespace launcher {
namespace {

// ---- Entries left as they were ----

constexpr std::string_view kFolderLeftAsItWas =
    "Pasta de instalação alterada ou incompleta, mantida como estava para revisão: ";
constexpr std::string_view kPartialPlaceLeftAsItWas =
    "Pasta no lugar de um arquivo parcial de download, mantida como estava para revisão: ";
constexpr std::string_view kFileLeftAsItWas = "Arquivo mantido como estava para revisão: ";
constexpr std::string_view kLinkLeftAsItWas = "Link simbólico mantido como estava para revisão: ";
constexpr std::string_view kOtherLeftAsItWas =
    "Item que não é pasta nem arquivo comum, mantido como estava para revisão: ";

// The path as one line can show it: control characters and backslashes,
// and every byte past ASCII when the text is not UTF-8, are written as
// \xNN, so no name found on disk can break the line or forge another.
std::string shown(std::string_view path) {
  const bool utf8 = unicode::is_valid_utf8(path);
  std::string out;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F && c != '\\' && (byte < 0x80 || utf8)) {
      out.push_back(c);
      continue;
    }
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", byte);
    out.append(hex);
  }
  return out;
}

std::vector<std::string_view> path_components(std::string_view relative) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative.find('/', start);
    parts.push_back(relative.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// What could not be settled at this start. A folder or file that cannot be
// read, differs from its receipt, or cannot be removed or put back stays as
// it is for the user, and the next start looks at it again: one entry must
// never stop every start. Each is named once on standard error by its path
// below the data folder.
class LeftEntries {
 public:
  explicit LeftEntries(const ManagedDirectory& root) : root_(root) {}

  // `relative` stays. What is named is the first entry on its way that is
  // not a folder (a file where a folder should be stands for everything
  // below it), with a text that says what that entry is; `folder_text` when
  // it is a folder at `relative` itself. Nothing is named once nothing is
  // there: a folder set aside before its removal failed is named where it
  // now lies, when the removal of leftovers meets it there.
  void leave(std::string_view relative, std::string_view folder_text = kFolderLeftAsItWas) {
    const auto fault = at_fault(relative, folder_text);
    if (!fault) return;
    const auto& [entry, text] = *fault;
    if (!named_.insert(entry).second) return;
    const std::string line = std::string(text) + shown(entry) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

  template <class T>
  void leave_if_failed(const Result<T>& settled, std::string_view relative,
                       std::string_view folder_text = kFolderLeftAsItWas) {
    if (!settled) leave(relative, folder_text);
  }

 private:
  // Walked from folder to folder without following a link; whatever cannot
  // be looked at is named as the folder reconciliation expected there.
  std::optional<std::pair<std::string, std::string_view>> at_fault(std::string_view relative,
                                                                   std::string_view folder_text) const {
    std::string walked;
    std::optional<fs::UniqueFd> folder;
    for (std::string_view component : path_components(relative)) {
      if (!walked.empty()) walked.push_back('/');
      walked.append(component);
      const int parent = folder ? folder->get() : root_.get();
      const std::string name(component);
      struct stat info {};
      if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::pair(std::string(relative), walked == relative ? folder_text : kFolderLeftAsItWas);
      }
      if (S_ISREG(info.st_mode)) return std::pair(walked, kFileLeftAsItWas);
      if (S_ISLNK(info.st_mode)) return std::pair(walked, kLinkLeftAsItWas);
      if (!S_ISDIR(info.st_mode)) return std::pair(walked, kOtherLeftAsItWas);
      auto opened = open_folder_step(parent, name);
      if (!opened) return std::pair(walked, walked == relative ? folder_text : kFolderLeftAsItWas);
      folder = std::move(*opened);
    }
    return std::pair(std::string(relative), folder_text);
  }

  const ManagedDirectory& root_;
  std::set<std::string> named_;
};

// Whether anything is at `relative`, or something on the way to it that is
// not a folder or cannot be looked at. A path the rules refuse names nothing.
bool something_at(const ManagedDirectory& root, std::string_view relative) {
  if (!validate_installation_path(relative)) return false;
  const auto found = find_folder(root, relative);
  return !found || found->has_value();
}

// The folder `name` of the data folder when it is there and can be opened;
// otherwise it is left, and with it everything below it. Only a failure to
// look into the data folder itself is an error.
Result<std::optional<ManagedDirectory>> top_folder(const ManagedDirectory& root, std::string_view name,
                                                   LeftEntries& left) {
  if (!TRY(exists(root, name))) return std::nullopt;
  auto folder = directory_at(root, name);
  if (!folder) {
    left.leave(name);
    return std::nullopt;
  }
  return std::optional<ManagedDirectory>(std::move(*folder));
}

// The entries of a folder of the data folder; none when it cannot be read,
// which leaves it.
std::vector<std::string> names_in(const ManagedDirectory& folder, std::string_view relative,
                                  LeftEntries& left) {
  auto names = entry_names(folder);
  if (names) return std::move(*names);
  left.leave(relative);
  return {};
}

// ---- Installation folders ----

// Settling one folder. The outer error is a failure of the database, which
// ends the start; the inner one is the folder's own and leaves it.
using Settled = Result<Result<void>>;

Settled settled(Result<void> done) {
  Settled out;
  *out = std::move(done);
  return out;
}

Result<Receipt> receipt_of_job(const PlacedFolder& found, std::string_view job_id) {
  Receipt receipt = TRY(read_receipt(found.folder));
  if (receipt.job_id != job_id) return fail(installation_changed());
  return receipt;
}

// A folder and its receipt, which names the job `job_id`; none when nothing
// is at `relative`.
struct ReadFolder {
  PlacedFolder found;
  Receipt receipt;
};

Result<std::optional<ReadFolder>> read_job_folder(const ManagedDirectory& root, std::string_view relative,
                                                  std::string_view job_id) {
  std::optional<PlacedFolder> found = TRY(find_folder(root, relative));
  if (!found) return std::nullopt;
  Receipt receipt = TRY(receipt_of_job(*found, job_id));
  return std::optional<ReadFolder>(ReadFolder{std::move(*found), std::move(receipt)});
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

// What becomes of a trashed folder: back when the database records exactly
// the installation its receipt describes, removed when it records none or
// another folder. A row for this very folder that differs in anything else
// cannot say which of the two is right: the folder stays for the user.
enum class TrashFate { back, remove, stay };

TrashFate trash_fate(const Receipt& receipt, const std::optional<Installation>& recorded) {
  if (!recorded || recorded->relative_path != receipt.installation.relative_path) return TrashFate::remove;
  if (*recorded == receipt.installation) return TrashFate::back;
  return TrashFate::stay;
}

Result<void> settle_read_trash(const ManagedDirectory& root, const ReadFolder& read,
                               const InstallManifest& manifest, const std::optional<Installation>& recorded,
                               const DownloadJob& job) {
  const auto run = rt::watch(DownloadControl::run);
  TRY(verify_receipt_against(manifest, read.found.folder, read.receipt, run.receiver, false));
  switch (trash_fate(read.receipt, recorded)) {
    case TrashFate::back:
      return put_back(root, read.found, job.game_id, job.id);
    case TrashFate::remove:
      return remove_owned(root, trash_relative_path(job.id), manifest);
    case TrashFate::stay:
      break;
  }
  return fail(installation_changed());
}

Settled settle_trash(const CatalogStore& store, const ManagedDirectory& root, const DownloadJob& job,
                     const std::optional<Installation>& recorded) {
  auto read = read_job_folder(root, trash_relative_path(job.id), job.id);
  if (!read) return settled(fail(std::move(read).error()));
  if (!*read) return settled({});
  const InstallManifest manifest = TRY(store.job_manifest(job.id));
  return settled(settle_read_trash(root, **read, manifest, recorded, job));
}

// A promoted folder that stays as it is and needs no reading: the game's
// installation, or one whose job is still downloading.
bool promoted_stays(const DownloadJob& job, const std::optional<Installation>& recorded) {
  const bool installation = job.status == DownloadStatus::ready && recorded &&
                            recorded->relative_path == installation_relative_path(job.game_id, job.id);
  return installation || job.status == DownloadStatus::queued || job.status == DownloadStatus::downloading;
}

// Records a checked promoted folder. Whether its row is there afterwards
// tells whose failure a failed commit was: without it the database's, which
// ends the start; with it only a removal after the record failed, and what
// that left stays. The previous folder is named here; the job's partial
// files are tried again with the other leftovers.
Result<void> record_promoted(const CatalogStore& store, const ManagedDirectory& root, const Receipt& receipt,
                             const std::optional<Installation>& recorded, LeftEntries& left) {
  auto committed = commit_promoted(store, root, receipt);
  if (committed) return {};
  const std::optional<Installation> now = TRY(store.installation(receipt.installation.game_id));
  if (!now || *now != receipt.installation) return fail(std::move(committed).error());
  if (recorded && recorded->relative_path != receipt.installation.relative_path &&
      something_at(root, recorded->relative_path))
    left.leave(recorded->relative_path);
  return {};
}

Settled settle_promoted(const CatalogStore& store, const ManagedDirectory& root, const DownloadJob& job,
                        const std::optional<Installation>& recorded, LeftEntries& left) {
  const std::string promoted = installation_relative_path(job.game_id, job.id);
  if (promoted_stays(job, recorded)) {
    // Looked for all the same: something that is not a folder stays too.
    auto found = find_folder(root, promoted);
    return settled(found ? Result<void>{} : fail(std::move(found).error()));
  }
  auto read = read_job_folder(root, promoted, job.id);
  if (!read) return settled(fail(std::move(read).error()));
  if (!*read) return settled({});
  const InstallManifest manifest = TRY(store.job_manifest(job.id));
  if (job.status == DownloadStatus::ready || job.status == DownloadStatus::canceled)
    return settled(remove_owned(root, promoted, manifest));
  // verifying, installing, paused or error: promoted but not recorded.
  const auto run = rt::watch(DownloadControl::run);
  auto checked =
      verify_receipt_against(manifest, (*read)->found.folder, (*read)->receipt, run.receiver, false);
  if (!checked) return settled(std::move(checked));
  TRY(record_promoted(store, root, (*read)->receipt, recorded, left));
  return settled({});
}

// A job whose game is in use (or cannot be locked) waits for a later start:
// its folders that reconciliation would change are named; a job with none
// is passed over without a word.
void leave_for_later(const ManagedDirectory& root, const DownloadJob& job,
                     const std::optional<Installation>& recorded, LeftEntries& left) {
  const std::string trash_path = trash_relative_path(job.id);
  if (something_at(root, trash_path)) left.leave(trash_path);
  const std::string promoted = installation_relative_path(job.game_id, job.id);
  if (!promoted_stays(job, recorded) && something_at(root, promoted)) left.leave(promoted);
}

Result<void> reconcile_job(const CatalogStore& store, const ManagedDirectory& root, const DownloadJob& job,
                           LeftEntries& left) {
  // An id that cannot name a folder has none to settle.
  if (!check_job_id(job.id)) return {};
  const auto lock = game_lock(root, job.game_id);
  const std::optional<Installation> recorded = TRY(store.installation(job.game_id));
  if (!lock) {
    leave_for_later(root, job, recorded, left);
    return {};
  }
  left.leave_if_failed(TRY(settle_trash(store, root, job, recorded)), trash_relative_path(job.id));
  left.leave_if_failed(TRY(settle_promoted(store, root, job, recorded, left)),
                       installation_relative_path(job.game_id, job.id));
  return {};
}

// A trash/ entry whose job has left the queue: an uninstall, cut short, of a
// game whose finished job had been cleared. Settled as a queued job's is,
// under the lock of the receipt's game; with nothing stored to hold it
// against, a folder is removed only once it is exactly what its own receipt
// says.
Settled settle_unqueued_trash(const CatalogStore& store, const ManagedDirectory& root,
                              std::string_view job_id) {
  const std::string trash_path = trash_relative_path(job_id);
  auto read = read_job_folder(root, trash_path, job_id);
  if (!read) return settled(fail(std::move(read).error()));
  if (!*read) return settled({});
  const std::string& game_id = (*read)->receipt.installation.game_id;
  // It names the lock file and the place the folder would go back to.
  if (auto checked = check_game_id(game_id); !checked) return settled(std::move(checked));
  const auto lock = game_lock(root, game_id);
  if (!lock) return settled(fail(lock.error()));
  const std::optional<Installation> recorded = TRY(store.installation(game_id));
  switch (trash_fate((*read)->receipt, recorded)) {
    case TrashFate::remove:
      return settled(remove_unclaimed(root, trash_path));
    case TrashFate::stay:
      return settled(fail(installation_changed()));
    case TrashFate::back:
      break;
  }
  // The job is no longer queued: its recorded installation keeps its manifest.
  const auto run = rt::watch(DownloadControl::run);
  auto checked = verify_receipt_against(recorded->manifest, (*read)->found.folder, (*read)->receipt,
                                        run.receiver, false);
  if (!checked) return settled(std::move(checked));
  return settled(put_back(root, (*read)->found, game_id, job_id));
}

Result<void> settle_trash_of_unqueued_jobs(const CatalogStore& store, const ManagedDirectory& root,
                                           const std::vector<DownloadJob>& jobs, LeftEntries& left) {
  const std::optional<ManagedDirectory> trash = TRY(top_folder(root, kTrashFolder, left));
  if (!trash) return {};
  std::set<std::string> queued;
  for (const DownloadJob& job : jobs) queued.insert(job.id);
  for (const std::string& name : names_in(*trash, kTrashFolder, left)) {
    // Only a job's id names what an uninstall moved here; folders set aside
    // by an owned removal go with the leftovers.
    if (queued.contains(name) || !check_job_id(name)) continue;
    left.leave_if_failed(TRY(settle_unqueued_trash(store, root, name)), trash_relative_path(name));
  }
  return {};
}

// ---- What finished or interrupted work left behind ----

// The partial files of a job that needs them no more, then its folder once
// it is empty. Anything there not named as a partial file is not ours and
// stays.
void remove_unneeded_partial_files(const ManagedDirectory& downloads, const std::string& name,
                                   LeftEntries& left) {
  const std::string relative = download_folder(name);
  auto folder = directory_at(downloads, name);
  if (!folder) return left.leave(relative);
  for (const std::string& entry : names_in(*folder, relative, left)) {
    if (entry.ends_with(kPartialSuffix))
      left.leave_if_failed(remove_checked(*folder, entry), relative + "/" + entry, kPartialPlaceLeftAsItWas);
  }
  left.leave_if_failed(remove_empty_directory(downloads, name), relative);
}

// The folder `name` of `parent` and everything in it.
void remove_whole(const ManagedDirectory& parent, const std::string& name, const std::string& relative,
                  LeftEntries& left) {
  auto folder = directory_at(parent, name);
  if (!folder) return left.leave(relative);
  left.leave_if_failed(remove_tree(parent, name, *folder), relative);
}

// Runs `remove` on every entry of the data folder's folder `name`, when
// there is one.
template <class Remove>
Result<void> remove_in(const ManagedDirectory& root, std::string_view name, LeftEntries& left,
                       Remove&& remove) {
  const std::optional<ManagedDirectory> folder = TRY(top_folder(root, name, left));
  if (!folder) return {};
  for (const std::string& entry : names_in(*folder, name, left))
    remove(*folder, entry, std::string(name) + "/" + entry);
  return {};
}

// The partial files of jobs that are ready or no longer queued, every
// staging copy (no installation runs before the manager's task starts), and
// what interrupted removals set aside in trash/, which passed the full check
// before it was moved there. Only entries named as the launcher names them
// are touched.
Result<void> remove_leftovers(const ManagedDirectory& root, const std::vector<DownloadJob>& jobs,
                              LeftEntries& left) {
  std::set<std::string> downloading;
  for (const DownloadJob& job : jobs)
    if (job.status != DownloadStatus::ready) downloading.insert(job.id);
  TRY(remove_in(root, kDownloadsFolder, left,
                [&](const ManagedDirectory& downloads, const std::string& name, const std::string&) {
                  if (downloading.contains(name) || !check_job_id(name)) return;
                  remove_unneeded_partial_files(downloads, name, left);
                }));
  TRY(remove_in(root, kStagingFolder, left,
                [&](const ManagedDirectory& staging, const std::string& name, const std::string& relative) {
                  if (check_job_id(name)) remove_whole(staging, name, relative, left);
                }));
  return remove_in(root, kTrashFolder, left,
                   [&](const ManagedDirectory& trash, const std::string& name, const std::string& relative) {
                     if (name.starts_with(kSetAsidePrefix)) remove_whole(trash, name, relative, left);
                   });
}

}  // namespace

Result<void> reconcile_installations(const CatalogStore& store, const std::filesystem::path& data_dir) {
  TRY(ensure_directory(data_dir));
  const ManagedDirectory root = TRY(managed_root(data_dir));
  LeftEntries left(root);
  const std::vector<DownloadJob> jobs = TRY(store.download_jobs());
  for (const DownloadJob& job : jobs) TRY(reconcile_job(store, root, job, left));
  TRY(settle_trash_of_unqueued_jobs(store, root, jobs, left));
  // Read again: a job recorded above is ready now, and its partial files go
  // as well.
  return remove_leftovers(root, TRY(store.download_jobs()), left);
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
