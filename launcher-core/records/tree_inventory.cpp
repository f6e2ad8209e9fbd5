/*
 * Walks a managed folder tree depth-first without following links and collects relative file and
 * folder paths. Each folder is opened by name from its parent's descriptor through
 * open_folder_step, so no joined path is ever resolved. A non-UTF-8 name, a path
 * validate_installation_path refuses, anything other than a plain file or folder, or too many
 * entries ends the walk with installation_changed(). Failing system calls give the filesystem
 * error instead.
 */
#include "records/tree_inventory.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "records/install_model.hpp"
#include "support/directory_listing.hpp"
#include "support/fs.hpp"
#include "support/unicode.hpp"

namespace launcher {
namespace {

// O_DIRECTORY with O_NOFOLLOW makes the open fail with ENOTDIR or ELOOP if the name became a
// non-folder or a link after the fstatat check.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

}  // namespace

LauncherError installation_changed() {
  return LauncherError::make("INSTALLATION_CHANGED",
                             "Os arquivos da instalação foram alterados ou estão incompletos. Revise a pasta "
                             "antes de tentar novamente.");
}

Result<fs::UniqueFd> open_folder_step(int dirfd, const std::string& name) {
  struct stat info {};
  // AT_SYMLINK_NOFOLLOW reports a link as itself, so a link to a folder fails the S_ISDIR test.
  if (::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return fail(errors::filesystem());
  if (!S_ISDIR(info.st_mode)) return fail(installation_changed());
  auto opened = fs::open_at(dirfd, name, kFolderFlags);
  if (!opened) {
    const int error = opened.error().error_number();
    // Those two errno values are the swap that the flags catch. Any other failure is a plain
    // filesystem error.
    return fail(error == ELOOP || error == ENOTDIR ? installation_changed() : errors::filesystem());
  }
  return std::move(*opened);
}

Result<std::vector<std::string>> folder_entries(int dirfd) {
  auto names = fs::list_directory(dirfd);
  if (!names) return fail(errors::filesystem());
  return std::move(*names);
}

Result<TreeInventory> inventory_tree(const ManagedDirectory& root) {
  TreeInventory found;
  struct Pending {
    std::string relative;
    fs::UniqueFd folder;
  };
  std::vector<Pending> pending;
  // The root's entry has an empty path and an empty descriptor, which stands for root's own
  // descriptor. The walk never owns or closes that one.
  pending.push_back({std::string(), fs::UniqueFd()});
  while (!pending.empty()) {
    Pending here = std::move(pending.back());
    pending.pop_back();
    const int dirfd = here.folder ? here.folder.get() : root.get();
    for (const std::string& name : TRY(folder_entries(dirfd))) {
      if (!unicode::is_valid_utf8(name)) return fail(installation_changed());
      std::string path = here.relative.empty() ? name : here.relative + "/" + name;
      TRY(validate_installation_path(path));
      struct stat info {};
      // The entry is looked up by name relative to dirfd, never by the joined path.
      if (::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return fail(errors::filesystem());
      if (S_ISDIR(info.st_mode)) {
        found.directories.insert(path);
        // The folder is recorded before it is opened. Its descriptor stays open on the pending
        // stack until the folder is walked.
        pending.push_back({std::move(path), TRY(open_folder_step(dirfd, name))});
      } else if (S_ISREG(info.st_mode)) {
        found.files.insert(std::move(path));
      } else {
        // Links, sockets, devices and FIFOs all end here, since the stat call does not follow
        // links.
        return fail(installation_changed());
      }
      // The count is checked after each entry, so the walk fails as soon as files and folders
      // together reach kMaxTreeEntries + 1.
      if (found.files.size() + found.directories.size() > kMaxTreeEntries)
        return fail(installation_changed());
    }
  }
  return found;
}

}  // namespace launcher
