#include "quendra/folder_ops.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "quendra/target.hpp"
#include "support/directory_listing.hpp"
#include "support/mount_place.hpp"

namespace quendra::folder {
namespace {

// The errno of a failure, EIO where there is none.
int error_number(const launcher::IoError& error) {
  return error.error_number() ? error.error_number() : EIO;
}

// Whether the folder `folder`, an entry of `dirfd`, is where another mount
// begins: 0, EBUSY when it is, or the errno of a failed look.
int check_same_mount(int dirfd, int folder) {
  const auto outer = launcher::fs::mount_place(dirfd);
  if (!outer) return error_number(outer.error());
  const auto inner = launcher::fs::mount_place(folder);
  if (!inner) return error_number(inner.error());
  return launcher::fs::crosses_mount(*outer, *inner) ? EBUSY : 0;
}

int step_fault(const FaultHook& fault, InstallStep step) {
  return fault ? fault(step) : 0;
}

// glibc 2.36 has renameat2, but the raw call keeps older systems building.
int rename_at(int from_fd, const std::string& from, int to_fd, const std::string& to, unsigned flags) {
  return static_cast<int>(::syscall(SYS_renameat2, from_fd, from.c_str(), to_fd, to.c_str(), flags));
}

// A move that the hook may fail: 0 or an errno.
int move(const FaultHook& fault, InstallStep step, int from_fd, const std::string& from, int to_fd,
         const std::string& to, unsigned flags = 0) {
  if (const int injected = step_fault(fault, step)) return injected;
  return rename_at(from_fd, from, to_fd, to, flags) == 0 ? 0 : errno;
}

std::string random_suffix() {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string suffix;
  for (unsigned char byte : bytes) suffix += kLetters[byte % kLetters.size()];
  return suffix;
}

}  // namespace

OsResult<std::vector<std::string>> list(int folder_fd) {
  auto names = launcher::fs::list_directory(folder_fd);
  if (!names) return tl::make_unexpected(error_number(names.error()));
  return std::move(*names);
}

int remove_contents(int folder_fd) {
  auto names = list(folder_fd);
  if (!names) return names.error();
  int first_error = 0;
  for (const std::string& name : *names) {
    const int error = remove_tree_at(folder_fd, name);
    if (first_error == 0) first_error = error;
  }
  return first_error;
}

OsResult<UniqueFd> open_path(const std::filesystem::path& path) {
  auto opened = launcher::fs::open_at(AT_FDCWD, path, O_RDONLY | O_DIRECTORY);
  if (!opened) return tl::make_unexpected(error_number(opened.error()));
  return std::move(*opened);
}

OsResult<UniqueFd> open_at(int dirfd, const std::string& name) {
  auto opened = launcher::fs::open_at(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!opened) return tl::make_unexpected(error_number(opened.error()));
  return std::move(*opened);
}

OsResult<std::string> make_temp_at(int dirfd, std::string_view prefix, const FaultHook& fault) {
  if (const int injected = step_fault(fault, InstallStep::create_beside))
    return tl::make_unexpected(injected);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = std::string(prefix) + random_suffix();
    if (::mkdirat(dirfd, name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return tl::make_unexpected(errno);
  }
  return tl::make_unexpected(EEXIST);
}

int remove_tree_at(int dirfd, const std::string& name) {
  struct stat info {};
  if (::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(info.st_mode)) return ::unlinkat(dirfd, name.c_str(), 0) == 0 ? 0 : errno;
  {
    auto folder = open_at(dirfd, name);
    if (!folder) return folder.error();
    // Another mount here (a volume, or a folder bound from elsewhere on the
    // same disk) holds what is not ours: it stays, refused before anything
    // in it goes, as its own removal would fail only at the end.
    if (const int error = check_same_mount(dirfd, folder->get())) return error;
    // A tree unpacked with read-only folders must still be removable.
    if ((info.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(folder->get(), (info.st_mode & 07777) | S_IRWXU);
    if (const int error = remove_contents(folder->get())) return error;
  }
  return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

bool carries_marker(int folder_fd) {
  struct stat info {};
  return ::fstatat(folder_fd, std::string(kInstallMarkerName).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(info.st_mode);
}

bool holds_executable(int folder_fd, const std::filesystem::path& relative) {
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    const std::string text = part.string();
    if (text.empty() || text == "." || text == "/") continue;
    if (text == "..") return false;
    parts.push_back(text);
  }
  if (parts.empty()) return false;
  UniqueFd held;
  int at = folder_fd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = open_at(at, parts[i]);
    if (!next) return false;
    held = std::move(*next);
    at = held.get();
  }
  struct stat info {};
  return ::fstatat(at, parts.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
         (info.st_mode & 0111) != 0;
}

tl::expected<void, SwapFailure> swap_into_place(int new_parent_fd, const std::string& new_name, int parent_fd,
                                                const std::string& install_name, int backup_fd,
                                                const std::string& aside_name, const FaultHook& fault) {
  // The new tree's contents reach the disk before its name does, so a power
  // cut after the move cannot leave an install folder of empty files.
  ::syncfs(parent_fd);
  const int exchanged =
      move(fault, InstallStep::exchange, new_parent_fd, new_name, parent_fd, install_name, RENAME_EXCHANGE);
  if (exchanged == 0) {
    // The installed tree now has the new tree's name; into the backup folder
    // with it, so it leaves with that folder. Left where it is if this
    // fails: the caller removes that folder too.
    rename_at(new_parent_fd, new_name, backup_fd, aside_name, 0);
    ::fsync(parent_fd);
    return {};
  }
  // Only a file system without the exchange falls back to two moves.
  if (exchanged != EINVAL && exchanged != ENOSYS && exchanged != EOPNOTSUPP)
    return tl::make_unexpected(SwapFailure{InstallStep::exchange, exchanged});

  if (const int error = move(fault, InstallStep::move_aside, parent_fd, install_name, backup_fd, aside_name))
    return tl::make_unexpected(SwapFailure{InstallStep::move_aside, error});
  // Something that appeared at the freed name in the meantime is not ours to
  // remove: the move in replaces an empty folder at most, and anything else
  // makes it fail.
  const int moved_in = move(fault, InstallStep::move_in, new_parent_fd, new_name, parent_fd, install_name);
  if (moved_in == 0) {
    ::fsync(parent_fd);
    return {};
  }
  const int back = move(fault, InstallStep::move_back, backup_fd, aside_name, parent_fd, install_name);
  return tl::make_unexpected(SwapFailure{InstallStep::move_in, moved_in, back == 0});
}

bool is_permission_error(int error) {
  return error == EACCES || error == EPERM;
}

void touch_at(int dirfd, const std::string& name) {
  ::utimensat(dirfd, name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

}  // namespace quendra::folder
