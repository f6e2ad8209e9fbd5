#include "quendra/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iostream>
#include <system_error>

#include "quendra/target.hpp"
#include "quendra/unpack.hpp"
#include "quendra/updater.hpp"
#include "support/spawn.hpp"

namespace quendra {
namespace {

namespace stdfs = std::filesystem;
using folder::UniqueFd;

constexpr mode_t kKeptModeBits = 07777 & ~(S_ISUID | S_ISGID);

Error os_error(int error) {
  return Error::file_access(std::error_code(error, std::generic_category()));
}

// The temporary folders of one replacement, removed when it ends whatever the
// outcome, except a backup folder that still holds the previous tree.
class TempFolders {
 public:
  explicit TempFolders(int parent_fd) : parent_fd_(parent_fd) {}
  TempFolders(const TempFolders&) = delete;
  TempFolders& operator=(const TempFolders&) = delete;
  ~TempFolders() {
    for (const std::string& name : names_)
      if (name != kept_) folder::remove_tree_at(parent_fd_, name);
  }
  void add(std::string name) { names_.push_back(std::move(name)); }
  void keep(std::string name) { kept_ = std::move(name); }

 private:
  int parent_fd_;
  std::vector<std::string> names_;
  std::string kept_;
};

// The install folder's parent and last name; the folder itself must be
// there, a folder and not a link, carrying the install marker.
struct InstallFolder {
  stdfs::path path;
  std::string name;
  UniqueFd parent;

  static Result<InstallFolder> open(const stdfs::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == ".." || !path.has_parent_path())
      return fail(Error::file_access("the install folder has no name or no parent folder"));
    auto parent = folder::open_path(path.parent_path());
    if (!parent) return fail(os_error(parent.error()));
    InstallFolder opened{path, name, std::move(*parent)};
    TRY(opened.check());
    return opened;
  }

  Result<struct stat> check() const {
    auto installed = folder::open_at(parent.get(), name);
    if (!installed) return fail(os_error(installed.error()));
    if (!folder::carries_marker(installed->get()))
      return fail(Error::file_access("the install folder does not carry the install marker"));
    struct stat info {};
    if (::fstat(installed->get(), &info) != 0) return fail(os_error(errno));
    return info;
  }
};

Result<void> check_new_tree(int tree_fd, const stdfs::path& executable) {
  if (!folder::carries_marker(tree_fd))
    return fail(Error::file_access("the package's tree does not carry the install marker"));
  if (!folder::holds_executable(tree_fd, executable))
    return fail(Error::file_access("the package's tree does not hold the executable"));
  return {};
}

Error swap_error(const folder::SwapFailure& failure, const stdfs::path& parent, const std::string& backup) {
  if (failure.installed_in_place) return os_error(failure.error);
  return Error::file_access(
      "the new version could not be moved in and the previous one not back; it is kept in " +
      (parent / backup / kAsideName).string());
}

// Unpacks into a new folder below `root_fd` and checks the tree; returns the
// folder's name, already registered with `temps`.
Result<std::string> unpack_beside(std::span<const std::uint8_t> package, int root_fd, std::string name,
                                  TempFolders& temps, const stdfs::path& executable) {
  temps.add(name);
  auto tree = folder::open_at(root_fd, name);
  if (!tree) return fail(os_error(tree.error()));
  TRY(unpack_package(package, tree->get()));
  TRY(check_new_tree(tree->get(), executable));
  return name;
}

Result<void> move_with_privileges(const Update& update, const stdfs::path& source) {
  const PrivilegedMover& mover = update.context.install.privileged_mover;
  auto moved = mover ? mover(source, update.extract_path) : pkexec_mover(source, update.extract_path);
  if (!moved) return fail(Error::file_access(std::string(kPrivilegedMoveFailed)));
  return {};
}

// The install folder's parent may not be written to: the tree is unpacked
// privately and the helper does the rest.
Result<void> install_privileged(const Update& update, std::span<const std::uint8_t> package) {
  stdfs::path root = update.context.install.private_temp_root;
  if (root.empty()) {
    std::error_code error;
    root = stdfs::temp_directory_path(error);
    if (error) return fail(Error::file_access(error));
  }
  auto root_fd = folder::open_path(root);
  if (!root_fd) return fail(os_error(root_fd.error()));
  auto name = folder::make_temp_at(root_fd->get(), kUnpackPrefix);
  if (!name) return fail(os_error(name.error()));
  TempFolders temps(root_fd->get());
  const std::string tree = TRY(unpack_beside(package, root_fd->get(), *name, temps, update.executable));
  return move_with_privileges(update, root / tree);
}

// ---- the helper's copy ----

struct Owner {
  uid_t uid;
  gid_t gid;
  bool differs() const { return uid != ::geteuid() || gid != ::getegid(); }
};

Result<void> apply_meta(int fd, const struct stat& info, const Owner& owner) {
  if (owner.differs() && ::fchown(fd, owner.uid, owner.gid) != 0) return fail(os_error(errno));
  if (::fchmod(fd, info.st_mode & kKeptModeBits) != 0) return fail(os_error(errno));
  const timespec times[2] = {{0, UTIME_OMIT}, info.st_mtim};
  ::futimens(fd, times);
  return {};
}

Result<void> copy_bytes(int from, int to) {
  bool ranged = true;
  for (;;) {
    ssize_t copied;
    if (ranged) {
      copied = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
      if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        ranged = false;
        continue;
      }
    } else {
      static thread_local std::vector<char> buffer(1 << 20);
      copied = ::read(from, buffer.data(), buffer.size());
      if (copied > 0) {
        auto written =
            launcher::fs::write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(copied)));
        if (!written)
          return fail(os_error(written.error().error_number() ? written.error().error_number() : EIO));
      }
    }
    if (copied == 0) return {};
    if (copied < 0 && errno != EINTR) return fail(os_error(errno));
  }
}

Result<void> copy_tree(int from, int to, const Owner& owner) {
  auto names = folder::list(from);
  if (!names) return fail(os_error(names.error()));
  for (const std::string& name : *names) {
    struct stat info {};
    if (::fstatat(from, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error(errno));
    if (S_ISDIR(info.st_mode)) {
      if (::mkdirat(to, name.c_str(), 0700) != 0) return fail(os_error(errno));
      auto source = folder::open_at(from, name);
      auto target = folder::open_at(to, name);
      if (!source) return fail(os_error(source.error()));
      if (!target) return fail(os_error(target.error()));
      TRY(copy_tree(source->get(), target->get(), owner));
      TRY(apply_meta(target->get(), info, owner));
    } else if (S_ISREG(info.st_mode)) {
      UniqueFd source(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!source) return fail(os_error(errno));
      UniqueFd target(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!target) return fail(os_error(errno));
      TRY(copy_bytes(source.get(), target.get()));
      TRY(apply_meta(target.get(), info, owner));
      if (auto closed = target.close(); !closed) return fail(os_error(closed.error().error_number()));
    } else if (S_ISLNK(info.st_mode)) {
      std::string link(static_cast<std::size_t>(info.st_size) + 1, '\0');
      const ssize_t length = ::readlinkat(from, name.c_str(), link.data(), link.size());
      if (length < 0) return fail(os_error(errno));
      if (static_cast<std::size_t>(length) >= link.size())
        return fail(Error::file_access("a link of the new tree changed while it was copied"));
      link.resize(static_cast<std::size_t>(length));
      if (::symlinkat(link.c_str(), to, name.c_str()) != 0) return fail(os_error(errno));
      if (owner.differs() && ::fchownat(to, name.c_str(), owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(os_error(errno));
    } else {
      return fail(Error::file_access("the new tree holds a device node, FIFO or socket"));
    }
  }
  return {};
}

}  // namespace

Result<void> Update::install_inner(std::span<const std::uint8_t> package) const {
  const FaultHook& fault = context.install.fault;
  InstallFolder install = TRY(InstallFolder::open(extract_path));
  const int parent = install.parent.get();

  auto backup = folder::make_temp_at(parent, kBackupPrefix, fault);
  if (!backup && folder::is_permission_error(backup.error())) return install_privileged(*this, package);
  if (!backup) return fail(os_error(backup.error()));
  TempFolders temps(parent);
  temps.add(*backup);
  auto unpack_name = folder::make_temp_at(parent, kUnpackPrefix, fault);
  if (!unpack_name) return fail(os_error(unpack_name.error()));
  const std::string tree = TRY(unpack_beside(package, parent, *unpack_name, temps, executable));
  auto backup_fd = folder::open_at(parent, *backup);
  if (!backup_fd) return fail(os_error(backup_fd.error()));

  TRY(install.check());
  auto swapped =
      folder::swap_into_place(parent, tree, install.name, backup_fd->get(), std::string(kAsideName), fault);
  if (!swapped) {
    const folder::SwapFailure& failure = swapped.error();
    const bool nothing_moved =
        failure.step == InstallStep::exchange || failure.step == InstallStep::move_aside;
    if (nothing_moved && folder::is_permission_error(failure.error))
      return move_with_privileges(*this, install.path.parent_path() / tree);
    if (!failure.installed_in_place) temps.keep(*backup);
    return fail(swap_error(failure, install.path.parent_path(), *backup));
  }
  folder::touch_at(parent, install.name);
  return {};
}

Result<void> replace_from_tree(const stdfs::path& source, const stdfs::path& install_path,
                               const FaultHook& fault) {
  if (!source.is_absolute() || !install_path.is_absolute())
    return fail(Error::file_access("the new tree and the install folder must be absolute paths"));
  InstallFolder install = TRY(InstallFolder::open(install_path));
  const int parent = install.parent.get();
  const struct stat installed = TRY(install.check());
  const Owner owner{installed.st_uid, installed.st_gid};

  auto tree = folder::open_path(source);
  if (!tree) return fail(os_error(tree.error()));
  if (!folder::carries_marker(tree->get()))
    return fail(Error::file_access("the new tree does not carry the install marker"));
  struct stat tree_info {};
  if (::fstat(tree->get(), &tree_info) != 0) return fail(os_error(errno));

  auto copy = folder::make_temp_at(parent, kUnpackPrefix, fault);
  if (!copy) return fail(os_error(copy.error()));
  TempFolders temps(parent);
  temps.add(*copy);
  {
    auto copy_fd = folder::open_at(parent, *copy);
    if (!copy_fd) return fail(os_error(copy_fd.error()));
    TRY(copy_tree(tree->get(), copy_fd->get(), owner));
    TRY(apply_meta(copy_fd->get(), tree_info, owner));
  }
  auto backup = folder::make_temp_at(parent, kBackupPrefix, fault);
  if (!backup) return fail(os_error(backup.error()));
  temps.add(*backup);
  auto backup_fd = folder::open_at(parent, *backup);
  if (!backup_fd) return fail(os_error(backup_fd.error()));

  TRY(install.check());
  auto swapped =
      folder::swap_into_place(parent, *copy, install.name, backup_fd->get(), std::string(kAsideName), fault);
  if (!swapped) {
    if (!swapped.error().installed_in_place) temps.keep(*backup);
    return fail(swap_error(swapped.error(), install.path.parent_path(), *backup));
  }
  folder::touch_at(parent, install.name);
  return {};
}

namespace {

bool is_leftover_name(std::string_view name) {
  for (std::string_view prefix : {kBackupPrefix, kUnpackPrefix}) {
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    const std::string_view tail = name.substr(prefix.size());
    if (std::all_of(tail.begin(), tail.end(),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
      return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> remove_leftovers(const stdfs::path& install) {
  std::vector<std::string> removed;
  auto folder = InstallFolder::open(install);
  if (!folder) return removed;
  const int parent = folder->parent.get();
  auto names = folder::list(parent);
  if (!names) return removed;
  for (const std::string& name : *names) {
    if (!is_leftover_name(name)) continue;
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) continue;
    if (folder::remove_tree_at(parent, name) == 0) removed.push_back(name);
  }
  return removed;
}

tl::expected<void, std::string> run_mover_program(const std::vector<std::string>& argv) {
  if (argv.empty() || !stdfs::path(argv[0]).is_absolute())
    return tl::make_unexpected(std::string("the mover program must be an absolute path"));
  launcher::SpawnRequest request;
  request.program = argv[0];
  request.args.assign(argv.begin() + 1, argv.end());
  request.stdout_stream = launcher::ChildStream::null;
  auto child = launcher::spawn_child(request);
  if (!child) return tl::make_unexpected("could not start " + argv[0] + ": " + child.error().describe());
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0) {
    if (errno != EINTR) return tl::make_unexpected(std::string("could not wait for the mover program"));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status))
    return tl::make_unexpected(argv[0] + " exited with status " + std::to_string(WEXITSTATUS(status)));
  return tl::make_unexpected(argv[0] + " ended by a signal");
}

PrivilegedMover helper_mover_through(stdfs::path elevator) {
  return [elevator = std::move(elevator)](const stdfs::path& source,
                                          const stdfs::path& install) -> tl::expected<void, std::string> {
    // The helper of the installed version, which the user already runs.
    const stdfs::path helper = install / kReplaceHelperName;
    struct stat info {};
    if (::lstat(helper.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
      return tl::make_unexpected(std::string("the replacement helper is missing"));
    return run_mover_program({elevator.string(), helper.string(), source.string(), install.string()});
  };
}

tl::expected<void, std::string> pkexec_mover(const stdfs::path& source, const stdfs::path& install) {
  return helper_mover_through(stdfs::path(kPkexecPath))(source, install);
}

int replace_helper_main(int argc, const char* const* argv) {
  if (argc != 3) {
    std::cerr << "usage: " << (argc > 0 ? argv[0] : "helper") << " <new tree> <install folder>\n";
    return 64;
  }
  auto replaced = replace_from_tree(argv[1], argv[2]);
  if (replaced) return 0;
  std::cerr << replaced.error().display() << "\n";
  return 1;
}

}  // namespace quendra
