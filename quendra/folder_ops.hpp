// The folder work of a bundle replacement, always relative to an opened
// folder and never through a link: temporary folders, removal of a tree, the
// install marker, and the move that puts a new tree in place of the installed
// one with a way back. Both the installing process and the privileged helper
// use these, so both move the same way.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "support/fs.hpp"

namespace quendra {

// The moves of a replacement. A test hook may make any of them fail with the
// errno it returns.
enum class InstallStep {
  create_beside,  // the temporary folders beside the install folder
  exchange,       // the new tree and the installed one swapped in one step
  move_aside,     // the installed tree into the backup folder
  move_in,        // the new tree to the install folder's name
  move_back,      // the installed tree back from the backup folder
};

// 0: the step goes ahead; an errno: the step fails with it, untried.
using FaultHook = std::function<int(InstallStep)>;

namespace folder {

using launcher::fs::UniqueFd;

// An errno in place of the value.
template <class T>
using OsResult = tl::expected<T, int>;

// The folder at `path` (links in the path are followed, as any path is).
OsResult<UniqueFd> open_path(const std::filesystem::path& path);
// The folder `name` below `dirfd`; a link there fails (ELOOP or ENOTDIR).
OsResult<UniqueFd> open_at(int dirfd, const std::string& name);

// The names in the folder, "." and ".." left out.
OsResult<std::vector<std::string>> list(int folder_fd);

// Creates "<prefix>" followed by six random letters and digits below
// `dirfd`, mode 0700, and returns its name.
OsResult<std::string> make_temp_at(int dirfd, std::string_view prefix, const FaultHook& fault = {});

// Removes `name` below `dirfd` with everything in it; a link is removed, never
// followed, and another mount (another file system, or a folder of the same
// one bound there) is never entered: it stays with everything in it, and
// the removal fails with EBUSY. Folders we may not write to are opened up
// first. 0 or an errno.
int remove_tree_at(int dirfd, const std::string& name);
// Removes everything in the folder, as remove_tree_at does, and leaves the
// folder itself: 0 or the first errno.
int remove_contents(int folder_fd);

// The install marker at the top of the folder, a regular file.
bool carries_marker(int folder_fd);
// A regular file with an execute bit at `relative` below the folder, reached
// without following a link.
bool holds_executable(int folder_fd, const std::filesystem::path& relative);

// Where a replacement failed, and whether the installed tree is still (or
// again) at its name.
struct SwapFailure {
  InstallStep step;
  int error;
  // False only when the installed tree was moved aside and could not be moved
  // back: it is then in the backup folder, which must be kept.
  bool installed_in_place = true;
};

// Puts the tree `new_name` below `new_parent_fd` at `install_name` below
// `parent_fd`, the installed tree ending as `aside_name` below `backup_fd`.
// The new tree is reached through the descriptor of its own folder, never by
// a name in the install folder's parent, so whoever may rename things there
// cannot put another tree in its stead. With RENAME_EXCHANGE the two swap in
// one step, so the name never lacks a complete tree; without it the
// installed tree moves aside, the new one moves in, and a failed move-in
// (another entry than an empty folder took the freed name meanwhile, and is
// left as it is) moves the installed tree back. The file system is synced
// before the first move and the parent folder after the last.
tl::expected<void, SwapFailure> swap_into_place(int new_parent_fd, const std::string& new_name, int parent_fd,
                                                const std::string& install_name, int backup_fd,
                                                const std::string& aside_name, const FaultHook& fault = {});

// The failure means the user lacks the rights to move the installed tree.
bool is_permission_error(int error);

// Sets the folder's access and modification times to now; failures are
// ignored, as a stale time harms nothing.
void touch_at(int dirfd, const std::string& name);

}  // namespace folder
}  // namespace quendra
