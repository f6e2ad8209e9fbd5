#include "quendra/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <iostream>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "quendra/signature.hpp"
#include "quendra/target.hpp"
#include "quendra/unpack.hpp"
#include "quendra/updater.hpp"
#include "support/spawn.hpp"

namespace quendra {
namespace {

namespace stdfs = std::filesystem;
using folder::UniqueFd;

Error io_error(const launcher::IoError& error) {
  return Error::file_access_errno(error.error_number() ? error.error_number() : EIO);
}

bool same_object(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Error folder_replaced() {
  return Error::file_access(std::string(kTempFolderReplaced));
}

// One temporary folder of a replacement, held by the descriptor taken right
// after it was made and known by its device and inode.
struct TempFolder {
  std::string name;
  UniqueFd fd;
  struct stat identity {};
  // Left as it is when the replacement ends.
  bool kept = false;
};

// The temporary folders of one replacement. Where others may rename things
// beside the install folder, a name made there may lead to another folder at
// any moment, so a folder is never told by its name: its contents are removed
// through its descriptor, and the folder itself, then empty, under its name
// only while that name still leads to it. Whatever else lies under the name
// is left as it is, and the replacement reports it.
class TempFolders {
 public:
  explicit TempFolders(int parent_fd) : parent_fd_(parent_fd) {}
  TempFolders(const TempFolders&) = delete;
  TempFolders& operator=(const TempFolders&) = delete;
  ~TempFolders() { remove_all(); }

  // Takes the folder `name` that make_temp_at has just made, when it is then
  // an empty folder of ours of mode 0700; anything else took its name in the
  // meantime, and is refused and left as it is.
  Result<TempFolder*> take(std::string name) {
    auto opened = folder::open_at(parent_fd_, name);
    if (!opened && (opened.error() == ENOENT || opened.error() == ELOOP || opened.error() == ENOTDIR))
      return fail(folder_replaced());
    if (!opened) return fail(Error::file_access_errno(opened.error()));
    struct stat info {};
    if (::fstat(opened->get(), &info) != 0) return fail(Error::file_access_errno(errno));
    // The set-group-ID bit is not looked at: a parent folder that has it
    // hands it on.
    if (info.st_uid != ::geteuid() || (info.st_mode & 0777) != S_IRWXU) return fail(folder_replaced());
    auto names = folder::list(opened->get());
    if (!names) return fail(Error::file_access_errno(names.error()));
    if (!names->empty()) return fail(folder_replaced());
    held_.push_back(TempFolder{std::move(name), std::move(*opened), info});
    return &held_.back();
  }

  Result<TempFolder*> make(std::string_view prefix, const FaultHook& fault = {}) {
    auto name = folder::make_temp_at(parent_fd_, prefix, fault);
    if (!name) return fail(Error::file_access_errno(name.error()));
    return take(std::move(*name));
  }

  // Every folder is still under its name.
  Result<void> check_in_place() const {
    for (const TempFolder& held : held_)
      if (!in_place(held)) return fail(folder_replaced());
    return {};
  }

  // Ends the replacement with `outcome`, after removing the folders. A
  // folder found replaced makes that the outcome, unless the replacement
  // failed keeping a folder, whose own error says more.
  template <class T>
  Result<T> settle(Result<T> outcome) {
    const bool kept =
        std::any_of(held_.begin(), held_.end(), [](const TempFolder& held) { return held.kept; });
    if (!remove_all() && (outcome || !kept)) return fail(folder_replaced());
    return outcome;
  }

 private:
  bool in_place(const TempFolder& held) const {
    struct stat now {};
    return ::fstatat(parent_fd_, held.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_object(now, held.identity);
  }

  // False when a folder was no longer under its name. What cannot be
  // removed stays, in the folder.
  bool remove_all() {
    bool all_in_place = true;
    for (TempFolder& held : held_) {
      if (held.kept) continue;
      folder::remove_contents(held.fd.get());
      if (in_place(held))
        ::unlinkat(parent_fd_, held.name.c_str(), AT_REMOVEDIR);
      else
        all_in_place = false;
    }
    held_.clear();
    return all_in_place;
  }

  int parent_fd_;
  // A deque, so a folder handed out stays where it is as others are added.
  std::deque<TempFolder> held_;
};

// The install folder's parent and last name; the folder itself must be
// there, a folder and not a link, carrying the install marker.
struct InstallFolder {
  stdfs::path path;
  std::string name;
  UniqueFd parent;
  // The folder found at the name when it was opened.
  struct stat identity {};

  static Result<InstallFolder> open(const stdfs::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == ".." || !path.has_parent_path())
      return fail(Error::file_access("the install folder has no name or no parent folder"));
    auto parent = folder::open_path(path.parent_path());
    if (!parent) return fail(Error::file_access_errno(parent.error()));
    InstallFolder opened{path, name, std::move(*parent)};
    opened.identity = TRY(opened.look());
    return opened;
  }

  // Still the folder it was when opened: where others may rename things
  // beside it, another marked folder may have taken its name.
  Result<void> check() const {
    if (!same_object(TRY(look()), identity)) return fail(Error::file_access(std::string(kInstallReplaced)));
    return {};
  }

  static constexpr std::string_view kInstallReplaced = "the install folder was replaced";

 private:
  Result<struct stat> look() const {
    auto installed = folder::open_at(parent.get(), name);
    if (!installed) return fail(Error::file_access_errno(installed.error()));
    if (!folder::carries_marker(installed->get()))
      return fail(Error::file_access("the install folder does not carry the install marker"));
    struct stat info {};
    if (::fstat(installed->get(), &info) != 0) return fail(Error::file_access_errno(errno));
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
  if (failure.installed_in_place) return Error::file_access_errno(failure.error);
  return Error::file_access(
      "the new version could not be moved in and the previous one not back; it is kept in " +
      (parent / backup / kAsideName).string());
}

// Who the files of a new tree should belong to.
struct Owner {
  uid_t uid;
  gid_t gid;
  bool differs() const { return uid != ::geteuid() || gid != ::getegid(); }
};

// The tree below `folder_fd`, the folder included, changes hands; links are
// changed themselves, never what they point at. Changing the owner keeps the
// permission bits, the set-ID ones having been dropped already.
Result<void> give_tree_to(int folder_fd, const Owner& owner) {
  if (::fchown(folder_fd, owner.uid, owner.gid) != 0) return fail(Error::file_access_errno(errno));
  auto names = folder::list(folder_fd);
  if (!names) return fail(Error::file_access_errno(names.error()));
  for (const std::string& name : *names) {
    struct stat info {};
    if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(Error::file_access_errno(errno));
    if (S_ISDIR(info.st_mode)) {
      auto inner = folder::open_at(folder_fd, name);
      if (!inner) return fail(Error::file_access_errno(inner.error()));
      TRY(give_tree_to(inner->get(), owner));
    } else if (::fchownat(folder_fd, name.c_str(), owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(Error::file_access_errno(errno));
    }
  }
  return {};
}

// Unpacks into the empty folder `tree_fd` and checks the tree, then gives it
// to `owner` when one is named and differs from us.
Result<void> unpack_checked(std::span<const std::uint8_t> package, int tree_fd, const stdfs::path& executable,
                            const Owner* owner = nullptr) {
  TRY(unpack_package(package, tree_fd));
  TRY(check_new_tree(tree_fd, executable));
  if (owner != nullptr && owner->differs()) TRY(give_tree_to(tree_fd, *owner));
  return {};
}

// How a replacement beside the install folder ended, when it did not fail.
enum class Replaced {
  yes,
  // The user may not create the temporary folders beside the install folder.
  denied,
  // The package was unpacked beside and its tree checked, but the user may
  // not move the installed tree.
  denied_after_check,
};

// What the move took from the install folder's name lies in the backup
// folder (or, had that last move failed, still in the unpack folder). Unless
// it is the installed tree that was checked, another folder was renamed to
// that name in the meantime: what it holds is not ours to remove, so the
// folder holding it is kept.
Result<void> keep_unless_installed_tree(TempFolder& backup, TempFolder& staging, const std::string& tree,
                                        const InstallFolder& install) {
  const std::pair<TempFolder*, std::string> holders[] = {{&backup, std::string(kAsideName)},
                                                         {&staging, tree}};
  for (const auto& [holder, name] : holders) {
    struct stat aside {};
    if (::fstatat(holder->fd.get(), name.c_str(), &aside, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (same_object(aside, install.identity)) return {};
    holder->kept = true;
    return fail(Error::file_access(std::string(InstallFolder::kInstallReplaced)));
  }
  return {};
}

// The one way both sides replace: unpack beside the install folder, check,
// swap in with the way back. The new tree is unpacked one level down, in a
// folder only we may enter, and moved from there by descriptor: where others
// may rename things beside the install folder, the tree moved in is still
// the one checked, and what the folders held is removed through their
// descriptors. Nothing has moved when it ends denied.
Result<Replaced> replace_in(TempFolders& temps, std::string backup_name, const InstallFolder& install,
                            std::span<const std::uint8_t> package, const stdfs::path& executable,
                            const FaultHook& fault, const Owner* owner) {
  TempFolder& backup = *TRY(temps.take(std::move(backup_name)));
  TempFolder& staging = *TRY(temps.make(kUnpackPrefix, fault));
  const std::string tree(kStagedName);
  if (::mkdirat(staging.fd.get(), tree.c_str(), 0700) != 0) return fail(Error::file_access_errno(errno));
  {
    auto tree_fd = folder::open_at(staging.fd.get(), tree);
    if (!tree_fd) return fail(Error::file_access_errno(tree_fd.error()));
    TRY(unpack_checked(package, tree_fd->get(), executable, owner));
  }

  // A folder renamed beside the install folder by now stops the replacement
  // before anything moves.
  TRY(temps.check_in_place());
  TRY(install.check());
  auto swapped = folder::swap_into_place(staging.fd.get(), tree, install.parent.get(), install.name,
                                         backup.fd.get(), std::string(kAsideName), fault);
  if (!swapped) {
    const folder::SwapFailure& failure = swapped.error();
    const bool nothing_moved =
        failure.step == InstallStep::exchange || failure.step == InstallStep::move_aside;
    if (nothing_moved && folder::is_permission_error(failure.error)) return Replaced::denied_after_check;
    if (!failure.installed_in_place) backup.kept = true;
    return fail(swap_error(failure, install.path.parent_path(), backup.name));
  }
  TRY(keep_unless_installed_tree(backup, staging, tree, install));
  folder::touch_at(install.parent.get(), install.name);
  return Replaced::yes;
}

Result<Replaced> replace_beside(const InstallFolder& install, std::span<const std::uint8_t> package,
                                const stdfs::path& executable, const FaultHook& fault,
                                const Owner* owner = nullptr) {
  const int parent = install.parent.get();
  auto backup = folder::make_temp_at(parent, kBackupPrefix, fault);
  if (!backup && folder::is_permission_error(backup.error())) return Replaced::denied;
  if (!backup) return fail(Error::file_access_errno(backup.error()));
  TempFolders temps(parent);
  return temps.settle(replace_in(temps, std::move(*backup), install, package, executable, fault, owner));
}

// ---- the unprivileged side of the privileged way ----

Result<void> write_private_file(int folder_fd, const std::string& name, std::string_view bytes) {
  auto opened = launcher::fs::open_entry_at(folder_fd, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!opened) return fail(io_error(opened.error()));
  if (auto written = launcher::fs::write_all(opened->fd.get(), bytes); !written)
    return fail(io_error(written.error()));
  if (auto closed = opened->fd.close(); !closed) return fail(io_error(closed.error()));
  return {};
}

// The package's tree checked in a private folder, removed again.
Result<void> check_privately(int root_fd, std::span<const std::uint8_t> package,
                             const stdfs::path& executable) {
  TempFolders check(root_fd);
  return check.settle([&]() -> Result<void> {
    const TempFolder& tree = *TRY(check.make(kUnpackPrefix));
    return unpack_checked(package, tree.fd.get(), executable);
  }());
}

Result<void> hand_over(TempFolders& temps, const Update& update, std::span<const std::uint8_t> package) {
  const TempFolder& folder = *TRY(temps.make(kHandOverPrefix));
  const std::string_view package_bytes(reinterpret_cast<const char*>(package.data()), package.size());
  TRY(write_private_file(folder.fd.get(), "package", package_bytes));
  TRY(write_private_file(folder.fd.get(), "signature", update.signature));
  // The helper takes absolute paths only, whatever form the root was given in.
  auto folder_path = launcher::fs::path_of(folder.fd.get());
  if (!folder_path) return fail(io_error(folder_path.error()));

  const PrivilegedRequest request{*folder_path / "package", *folder_path / "signature", update.version,
                                  update.extract_path};
  const PrivilegedMover& mover = update.context.install.privileged_mover;
  auto moved = mover ? mover(request) : pkexec_mover(request);
  if (!moved) return fail(Error::file_access(std::string(kPrivilegedMoveFailed)));
  return {};
}

// The user may not change the install folder: the helper gets the package
// and its signature as files of a private folder and does the rest with
// administrator rights, trusting neither. A package whose tree was not
// checked yet is unpacked privately first, so one the helper would refuse
// never asks an administrator for anything.
Result<void> install_privileged(const Update& update, std::span<const std::uint8_t> package,
                                bool tree_checked) {
  stdfs::path root = update.context.install.private_temp_root;
  if (root.empty()) {
    std::error_code error;
    root = stdfs::temp_directory_path(error);
    if (error) return fail(Error::file_access(error));
  }
  auto root_fd = folder::open_path(root);
  if (!root_fd) return fail(Error::file_access_errno(root_fd.error()));
  if (!tree_checked) TRY(check_privately(root_fd->get(), package, update.executable));
  TempFolders temps(root_fd->get());
  return temps.settle(hand_over(temps, update, package));
}

// ---- the helper's checks of what it is handed ----

bool absolute_paths(const PrivilegedRequest& request) {
  return request.package.is_absolute() && request.signature.is_absolute() && request.install.is_absolute();
}

constexpr std::string_view kPathsNotAbsolute =
    "the package, the signature and the install folder must be absolute paths";

constexpr std::string_view kHandedLink = "the package and the signature may not be reached through links";

constexpr std::string_view kHandedNotRegular = "the package and the signature must be regular files";

// Each folder of the path is opened without following a link, and the file
// itself, not followed either, only as a handle that reads nothing (O_PATH):
// the paths the installing side hands over are resolved already, so a link
// anywhere in them was put there by someone else.
Result<UniqueFd> reach_handed_file(const stdfs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    const std::string text = part.string();
    if (text.empty() || text == "." || text == "..")
      return fail(Error::file_access("the package and the signature must be plain absolute paths"));
    parts.push_back(text);
  }
  if (parts.empty()) return fail(Error::file_access(std::string(kHandedNotRegular)));
  auto at = folder::open_path("/");
  if (!at) return fail(Error::file_access_errno(at.error()));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = folder::open_at(at->get(), parts[i]);
    if (!next && (next.error() == ELOOP || next.error() == ENOTDIR))
      return fail(Error::file_access(std::string(kHandedLink)));
    if (!next) return fail(Error::file_access_errno(next.error()));
    at = std::move(next);
  }
  auto handle = launcher::fs::open_at(at->get(), parts.back(), O_PATH | O_NOFOLLOW);
  if (!handle) return fail(io_error(handle.error()));
  return std::move(*handle);
}

Error handed_file_too_large(std::uint64_t limit) {
  return Error::file_access("the package or the signature is larger than " + std::to_string(limit) +
                            " bytes");
}

// Read once, whole, into memory. What lies at the name is looked at through
// its handle before anything opens it for reading with administrator rights:
// a FIFO or device is refused unopened, a file over `limit` unread. The file
// read is then the one looked at, opened again through its handle whatever
// lies at the name by then, and still read no further than the limit, as it
// may have grown since.
Result<std::string> read_handed_file(const stdfs::path& path, std::uint64_t limit) {
  const UniqueFd handle = TRY(reach_handed_file(path));
  struct stat info {};
  if (::fstat(handle.get(), &info) != 0) return fail(Error::file_access_errno(errno));
  if (S_ISLNK(info.st_mode)) return fail(Error::file_access(std::string(kHandedLink)));
  if (!S_ISREG(info.st_mode)) return fail(Error::file_access(std::string(kHandedNotRegular)));
  if (static_cast<std::uint64_t>(info.st_size) > limit) return fail(handed_file_too_large(limit));
  auto opened = launcher::fs::open_at(AT_FDCWD, "/proc/self/fd/" + std::to_string(handle.get()), O_RDONLY);
  if (!opened) return fail(io_error(opened.error()));
  auto bytes = launcher::fs::read_all(opened->get(), static_cast<std::size_t>(limit));
  if (!bytes && bytes.error().kind() == launcher::IoError::Kind::os)
    return fail(Error::file_access_errno(bytes.error().error_number()));
  if (!bytes) return fail(handed_file_too_large(limit));
  return std::move(*bytes);
}

// Whatever the files held, only fixed texts and the signed version, once
// the signature held, are reported: the helper reads as the administrator
// what the user named, and its report goes back to the user.
Result<void> verify_handed(std::span<const std::uint8_t> package, std::string_view signature,
                           std::string_view version, const HelperBuild& build) {
  auto verified = verify_signature(package, signature, build.public_key, version, true);
  if (verified) return {};
  const ErrorKind kind = verified.error().kind();
  if (kind == ErrorKind::SignedVersionDiffers || kind == ErrorKind::SignedVersionAbsent) return verified;
  return fail(Error::signature_check(MinisignError{"the package's signature does not check out"}));
}

Result<void> check_own_folder(const struct stat& installed, const stdfs::path& own_folder) {
  auto own = folder::open_path(own_folder);
  struct stat info {};
  if (!own || ::fstat(own->get(), &info) != 0 || info.st_dev != installed.st_dev ||
      info.st_ino != installed.st_ino)
    return fail(Error::file_access("the install folder is not the folder the helper lies in"));
  return {};
}

// The signed version the helper was asked for must be newer than its own,
// or, where downgrades are allowed, any other.
Result<void> check_offered_version(std::string_view offered_text, const HelperBuild& build) {
  auto offered = semver::parse(offered_text);
  if (!offered) return fail(Error::version_text(std::move(offered.error())));
  auto built = semver::parse(build.version);
  if (!built) return fail(Error::version_text(std::move(built.error())));
  const auto order = semver::compare(*offered, *built);
  if (order > 0 || (build.allow_downgrades && order != 0)) return {};
  return fail(Error::file_access("version " + std::string(offered_text) +
                                 " may not replace the installed version " + std::string(build.version)));
}

}  // namespace

Result<void> Update::install_inner(std::span<const std::uint8_t> package) const {
  InstallFolder install = TRY(InstallFolder::open(extract_path));
  switch (TRY(replace_beside(install, package, executable, context.install.fault))) {
    case Replaced::yes:
      return {};
    case Replaced::denied:
      return install_privileged(*this, package, false);
    case Replaced::denied_after_check:
      return install_privileged(*this, package, true);
  }
  return {};
}

Result<void> install_verified(const PrivilegedRequest& request, const HelperBuild& build,
                              const stdfs::path& own_folder, const FaultHook& fault) {
  if (!absolute_paths(request)) return fail(Error::file_access(std::string(kPathsNotAbsolute)));
  InstallFolder install = TRY(InstallFolder::open(request.install));
  const struct stat& installed = install.identity;
  TRY(check_own_folder(installed, own_folder));

  const std::string package = TRY(read_handed_file(request.package, kDefaultMaxPackageSize));
  const std::string signature = TRY(read_handed_file(request.signature, kDefaultMaxManifestSize));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(package.data()),
                                            package.size());
  // The version is always required here, whatever a channel's settings say:
  // only the signed comment ties the bytes to the release asked for.
  TRY(verify_handed(bytes, signature, request.version, build));
  TRY(check_offered_version(request.version, build));

  const Owner owner{installed.st_uid, installed.st_gid};
  if (TRY(replace_beside(install, bytes, build.executable, fault, &owner)) != Replaced::yes)
    return fail(Error::file_access_errno(EACCES));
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
  return
      [elevator = std::move(elevator)](const PrivilegedRequest& request) -> tl::expected<void, std::string> {
        // The helper of the installed version, which the user already runs.
        const stdfs::path helper = request.install / kReplaceHelperName;
        struct stat info {};
        if (::lstat(helper.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
          return tl::make_unexpected(std::string("the replacement helper is missing"));
        return run_mover_program({elevator.string(), helper.string(), request.package.string(),
                                  request.signature.string(), request.version, request.install.string()});
      };
}

tl::expected<void, std::string> pkexec_mover(const PrivilegedRequest& request) {
  return helper_mover_through(stdfs::path(kPkexecPath))(request);
}

int replace_helper_main(int argc, const char* const* argv, const HelperBuild& build) {
  const std::string name = argc > 0 ? argv[0] : std::string(kReplaceHelperName);
  if (argc != 5) {
    std::cerr << "usage: " << name << " <package> <signature> <version> <install folder>\n";
    return 64;
  }
  const PrivilegedRequest request{argv[1], argv[2], argv[3], argv[4]};
  if (!absolute_paths(request)) {
    std::cerr << name << ": " << kPathsNotAbsolute << "\n";
    return 64;
  }
  // The folder this program lies in, as the kernel started it: the only
  // install folder it will replace.
  std::error_code error;
  const stdfs::path self = stdfs::read_symlink("/proc/self/exe", error);
  if (error) {
    std::cerr << name << ": the helper's own folder is unknown\n";
    return 1;
  }
  auto installed = install_verified(request, build, self.parent_path());
  if (installed) return 0;
  std::cerr << name << ": " << installed.error().display() << "\n";
  return 1;
}

}  // namespace quendra
