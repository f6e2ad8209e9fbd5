#include "records/managed_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/install_model.hpp"
#include "records/tree_inventory.hpp"
#include "support/mount_place.hpp"
#include "support/unicode.hpp"

namespace launcher {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::vector<std::string_view> split_components(std::string_view relative) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    parts.push_back(relative.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// A link or a non-folder where a folder must be is the tampering case; every
// other failure is an ordinary file-system error.
LauncherError open_error(int error_number) {
  return (error_number == ELOOP || error_number == ENOTDIR) ? unsafe_managed_path() : errors::filesystem();
}

Result<fs::UniqueFd> open_directory_at(int dirfd, const std::filesystem::path& name) {
  auto opened = fs::open_at(dirfd, name, kDirectoryFlags);
  if (!opened) return fail(open_error(opened.error().error_number()));
  return std::move(*opened);
}

// Creates (or accepts) one folder below an open folder and opens it. The
// existing-entry case is found through the creation's own error, never by a
// test before it.
Result<fs::UniqueFd> ensure_directory_at(int dirfd, std::string_view name) {
  const std::string component(name);
  if (::mkdirat(dirfd, component.c_str(), 0777) != 0 && errno != EEXIST) return fail(errors::filesystem());
  return open_directory_at(dirfd, component);
}

// Walks the components of an already validated relative text below `base`,
// from descriptor to descriptor.
Result<ManagedDirectory> walk_below(int base, const std::filesystem::path& base_path,
                                    std::string_view relative) {
  ManagedDirectory current{fs::UniqueFd(), base_path};
  for (std::string_view component : split_components(relative)) {
    current.fd = TRY(ensure_directory_at(current.fd ? current.get() : base, component));
    current.path /= std::string(component);
  }
  return current;
}

// One entry of a folder: not empty, not "." or "..", no "/" and no NUL.
Result<void> check_name(std::string_view name) {
  const bool single = !name.empty() && name != "." && name != ".." &&
                      name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
  if (!single) return fail(invalid_installation_path());
  return {};
}

struct SplitPath {
  std::string_view parent;  // empty when the path is a single name
  std::string name;
};

SplitPath split_last(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return {{}, std::string(relative)};
  return {relative.substr(0, slash), std::string(relative.substr(slash + 1))};
}

// The type is looked at first, so the common refusal needs no open at all;
// the open then neither follows a link nor waits, and the opened descriptor's
// own metadata decides, so nothing swapped in after the first look passes.
Result<fs::UniqueFd> open_checked_at(int dirfd, const std::filesystem::path& name, bool write,
                                     bool single_link = true) {
  struct stat info {};
  if (::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return fail(errors::filesystem());
  if (!S_ISREG(info.st_mode)) return fail(unsafe_managed_path());
  auto opened = fs::open_entry_at(dirfd, name, write ? O_RDWR : O_RDONLY);
  if (!opened) return fail(errors::filesystem());
  if (!opened->is_regular()) return fail(unsafe_managed_path());
  // A file also reachable under another name could be changed through it.
  if (single_link && opened->info.st_nlink != 1) return fail(unsafe_managed_path());
  return std::move(opened->fd);
}

bool same_object(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Deeper than any path the system accepts; only a broken file system gets
// here.
constexpr int kMaxClimb = PATH_MAX / 2;

// Whether the open folder `dirfd` is the folder `root` or lies below it,
// climbing through ".." from the folder itself, never by a name of it.
Result<bool> folder_within(int dirfd, const struct stat& root) {
  struct stat here {};
  if (::fstat(dirfd, &here) != 0) return fail(errors::filesystem());
  fs::UniqueFd current;
  for (int step = 0; step < kMaxClimb; ++step) {
    if (same_object(here, root)) return true;
    auto up = fs::open_at(current ? current.get() : dirfd, "..", O_PATH | O_DIRECTORY);
    if (!up) return fail(errors::filesystem());
    struct stat above {};
    if (::fstat(up->get(), &above) != 0) return fail(errors::filesystem());
    // The top of the tree is its own parent.
    if (same_object(above, here)) return false;
    current = std::move(*up);
    here = above;
  }
  return fail(errors::filesystem());
}

// The place of the open folder `folder`, reached from a folder of the mount
// `outer`, when it lies on that same mount. A volume mounted there (a disk
// image left attached, or a folder bound from elsewhere on the same disk) is
// not ours to empty, and neither is a folder whose mount cannot be looked at:
// both are refused before anything below them goes.
Result<fs::MountPlace> place_on(const fs::MountPlace& outer, int folder) {
  const auto place = fs::mount_place(folder);
  if (!place || fs::crosses_mount(outer, *place)) return fail(errors::filesystem());
  return *place;
}

// The place of the open folder `folder`, when it is not itself where a volume
// is mounted. Its parent is reached through the folder's own "..", never by a
// name: at the top of a mount, the kernel takes that to the folder holding the
// mount point, on the mount outside.
Result<fs::MountPlace> own_place(int folder) {
  auto parent = fs::open_at(folder, "..", O_PATH | O_DIRECTORY);
  if (!parent) return fail(errors::filesystem());
  const fs::MountPlace outer = TRY(io_to_result(fs::mount_place(parent->get())));
  return place_on(outer, folder);
}

// Opens the folder `name` of `dirfd` to remove it, when it lies on the mount
// `outer`.
Result<fs::UniqueFd> open_to_remove(int dirfd, const std::string& name, const fs::MountPlace& outer) {
  auto sub = fs::open_at(dirfd, name, kDirectoryFlags);
  if (!sub) return fail(errors::filesystem());
  TRY(place_on(outer, sub->get()));
  return std::move(*sub);
}

// Empties an open folder of the mount `outer` from the bottom up.
Result<void> remove_contents_at(int dirfd, const fs::MountPlace& outer) {
  const std::vector<std::string> names = TRY(folder_entries(dirfd));
  for (const std::string& name : names) {
    struct stat info {};
    if (::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(errors::filesystem());
    }
    if (S_ISDIR(info.st_mode)) {
      const fs::UniqueFd sub = TRY(open_to_remove(dirfd, name, outer));
      TRY(remove_contents_at(sub.get(), outer));
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return fail(errors::filesystem());
    } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(errors::filesystem());
    }
  }
  return {};
}

}  // namespace

LauncherError unsafe_managed_path() {
  return LauncherError::make("UNSAFE_MANAGED_PATH",
                             "A pasta gerenciada contém um link ou um caminho incompatível.");
}

Result<void> ensure_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  if (errno != EEXIST) return fail(errors::filesystem());
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail(errors::filesystem());
  if (S_ISDIR(info.st_mode)) return {};
  return fail(unsafe_managed_path());
}

Result<ManagedDirectory> managed_root(const std::filesystem::path& root) {
  TRY(ensure_directory(root));
  return ManagedDirectory{TRY(open_directory_at(AT_FDCWD, root)), root};
}

Result<ManagedDirectory> managed_directory(const std::filesystem::path& root, std::string_view relative) {
  TRY(validate_installation_path(relative));
  const ManagedDirectory opened = TRY(managed_root(root));
  return walk_below(opened.get(), opened.path, relative);
}

Result<ManagedDirectory> managed_directory(const ManagedDirectory& base, std::string_view relative) {
  TRY(validate_installation_path(relative));
  return walk_below(base.get(), base.path, relative);
}

Result<fs::UniqueFd> create_regular(const std::filesystem::path& folder, std::string_view relative) {
  TRY(validate_installation_path(relative));
  const ManagedDirectory root = TRY(managed_root(folder));
  return create_regular(root, relative);
}

Result<fs::UniqueFd> create_regular(const ManagedDirectory& folder, std::string_view relative) {
  TRY(validate_installation_path(relative));
  const SplitPath split = split_last(relative);
  std::optional<ManagedDirectory> parent;
  if (!split.parent.empty()) parent = TRY(walk_below(folder.get(), folder.path, split.parent));
  const int dirfd = parent ? parent->get() : folder.get();
  // Create-exclusive: whatever is already at the name, a dangling link or a
  // FIFO included, fails the open instead of being written through.
  auto created = fs::open_at(dirfd, split.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!created) return fail(errors::filesystem());
  return std::move(*created);
}

Result<fs::UniqueFd> open_checked(const std::filesystem::path& path, bool write) {
  return open_checked_at(AT_FDCWD, path, write);
}

Result<fs::UniqueFd> open_checked(const ManagedDirectory& folder, std::string_view name, bool write) {
  TRY(check_name(name));
  return open_checked_at(folder.get(), std::string(name), write);
}

Result<fs::UniqueFd> open_for_reading(const std::filesystem::path& data_root,
                                      const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return open_checked(path, false);
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  auto folder = fs::open_at(AT_FDCWD, parent, O_PATH | O_DIRECTORY);
  if (!folder) return fail(errors::filesystem());
  struct stat root {};
  if (::stat(data_root.c_str(), &root) != 0) return fail(errors::filesystem());
  const bool managed = TRY(folder_within(folder->get(), root));
  return open_checked_at(folder->get(), name, false, managed);
}

Result<bool> remove_checked(const ManagedDirectory& folder, std::string_view name) {
  TRY(check_name(name));
  const std::string entry(name);
  struct stat info {};
  if (::fstatat(folder.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return fail(errors::filesystem());
  }
  // Refuses links and files with other names before anything is deleted.
  fs::UniqueFd checked = TRY(open_checked_at(folder.get(), entry, false));
  TRY(io_to_result(checked.close()));
  if (::unlinkat(folder.get(), entry.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return fail(errors::filesystem());
  }
  return true;
}

Result<bool> remove_empty_directory(const ManagedDirectory& folder, std::string_view name) {
  TRY(check_name(name));
  const std::string entry(name);
  // The removal itself tells an empty folder from one that is not, so nothing
  // can be added between a look and the removal.
  if (::unlinkat(folder.get(), entry.c_str(), AT_REMOVEDIR) == 0) return true;
  if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT) return false;
  return fail(errors::filesystem());
}

Result<void> check_not_mounted(const ManagedDirectory& folder) {
  TRY(own_place(folder.get()));
  return {};
}

Result<void> remove_contents(const ManagedDirectory& folder) {
  // Emptied, a volume mounted at the folder itself would lose everything it
  // holds, wherever it comes from.
  const fs::MountPlace place = TRY(own_place(folder.get()));
  return remove_contents_at(folder.get(), place);
}

Result<void> remove_tree(const ManagedDirectory& parent, std::string_view name,
                         const ManagedDirectory& folder) {
  TRY(check_name(name));
  // The folder itself may be where a volume is mounted: its removal would
  // fail only after everything on that volume had gone.
  const fs::MountPlace outer = TRY(io_to_result(fs::mount_place(parent.get())));
  const fs::MountPlace place = TRY(place_on(outer, folder.get()));
  TRY(remove_contents_at(folder.get(), place));
  const std::string entry(name);
  if (::unlinkat(parent.get(), entry.c_str(), AT_REMOVEDIR) != 0) return fail(errors::filesystem());
  return {};
}

Result<void> create_link(const ManagedDirectory& folder, std::string_view name, std::string_view target) {
  TRY(check_name(name));
  if (target.find('\0') != std::string_view::npos) return fail(errors::filesystem());
  const std::string entry(name);
  const std::string text(target);
  if (::symlinkat(text.c_str(), folder.get(), entry.c_str()) != 0) return fail(errors::filesystem());
  return {};
}

std::optional<std::string> relative_text(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.empty()) return std::string();
  if (native.front() == '/') return std::nullopt;
  std::string text;
  bool first = true;
  for (std::string_view component : split_components(native)) {
    if (component.empty()) continue;
    if (component == ".") {
      if (first) return std::nullopt;
      continue;
    }
    if (component == ".." || !unicode::is_valid_utf8(component)) return std::nullopt;
    if (!text.empty()) text.push_back('/');
    text.append(component);
    first = false;
  }
  return text;
}

tl::expected<std::filesystem::path, std::error_code> canonicalize(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return tl::make_unexpected(std::error_code(errno, std::generic_category()));
  return std::filesystem::path(resolved.get());
}

}  // namespace launcher
