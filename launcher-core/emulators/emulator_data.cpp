/*
 * Prepares and re-checks the data folder kept for the emulator kinds that have one; RetroArch and
 * PPSSPP have none here. data_path picks the folder under the data root by kind, or a fixed home
 * folder for RPCS3 on a Mac. prepare_emulator_data creates the folder below the root, validates
 * it, links the emulator's portable folder to it where the kind uses one, and initializes storage.
 * verify_emulator_data requires the recorded folder to equal the freshly derived one and walks its
 * tree for links, special files and size limits. lock_emulator_data holds a lock file inside the
 * folder against a second session.
 */
#include "emulators/emulator_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "emulators/emulator_saves.hpp"
#include "emulators/emulator_storage.hpp"
#include "records/data_layout.hpp"
#include "records/managed_paths.hpp"
#include "support/directory_listing.hpp"
#include "support/fs.hpp"

namespace launcher {

namespace {

LauncherError no_data_folder() {
  return LauncherError::make("PROFILE_UNAVAILABLE", "Este perfil usa outro fluxo de saves.");
}

LauncherError save_directory_limit() {
  return LauncherError::make("SAVE_DIRECTORY_LIMIT",
                             "A pasta de dados excede 100 mil entradas. Separe arquivos que não são dados do "
                             "emulador antes de verificar novamente.");
}

LauncherError data_tree_unsafe() {
  return LauncherError::make(
      "SAVE_DIRECTORY_UNSAFE",
      "A pasta de dados contém um link ou arquivo especial. Mantenha os saves em arquivos "
      "e pastas regulares, fora das instalações.");
}

// Name passed to saves_folder to form the kind's folder under the data root.
std::optional<const char*> folder_of(EmulatorKind kind) {
  switch (kind) {
    case EmulatorKind::melon_ds:
      return "nds";
    case EmulatorKind::azahar:
      return "3ds";
    case EmulatorKind::dolphin:
      return "dolphin";
    case EmulatorKind::pcsx2:
      return "ps2";
    case EmulatorKind::cemu:
      return "wiiu";
    case EmulatorKind::eden:
      return "switch";
    case EmulatorKind::rpcs3:
      return "ps3";
    case EmulatorKind::retro_arch:
    case EmulatorKind::ppsspp:
      break;
  }
  return std::nullopt;
}

// Name of the entry beside the emulator that becomes a link to the data folder: portable for
// melonDS and Cemu, user for Azahar and Eden. Other kinds get no link.
std::optional<const char*> link_name_of(EmulatorKind kind) {
  switch (kind) {
    case EmulatorKind::melon_ds:
    case EmulatorKind::cemu:
      return "portable";
    case EmulatorKind::azahar:
    case EmulatorKind::eden:
      return "user";
    default:
      return std::nullopt;
  }
}

bool is_mac(HostTarget host) {
  return host == HostTarget::mac_arm64 || host == HostTarget::mac_x64;
}

// Element-wise text comparison with nothing resolved, so /a/b and /a/./b differ.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.compare(b) == 0;
}

// The folder relative to the root when it lies below it, component by
// component; none when it lies elsewhere.
std::optional<std::filesystem::path> below_root(const std::filesystem::path& folder,
                                                const std::filesystem::path& root) {
  // Example: root /d and folder /d/saves/nds match on / and on d, leaving saves/nds. Folder /e/x
  // fails on e, and a folder equal to the root leaves an empty path.
  auto f = folder.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (f == folder.end() || *f != *r) return std::nullopt;
  }
  std::filesystem::path rest;
  for (; f != folder.end(); ++f) rest /= *f;
  return rest;
}

// Creates the folder level by level through the managed walk, which refuses
// links and non-folders on the way. A folder outside the root is left alone.
Result<void> create_below_root(const std::filesystem::path& root, const std::filesystem::path& folder) {
  auto rest = below_root(folder, root);
  // Folders outside the root, such as RPCS3's home folder on a Mac, are not created here.
  if (!rest) return {};
  auto text = relative_text(*rest);
  // A remainder that relative_text cannot express counts as a changed folder.
  if (!text) return fail(data_folder_changed());
  TRY(managed_directory(root, *text));
  return {};
}

// The three outcomes of lstat, so callers can tell a missing entry from a failure.
enum class Lookup { missing, found, failed };

Lookup look_up(const std::filesystem::path& path, struct stat& info) {
  // lstat does not follow a final link, so a link is found with its own mode.
  if (::lstat(path.c_str(), &info) == 0) return Lookup::found;
  return errno == ENOENT ? Lookup::missing : Lookup::failed;
}

}  // namespace

LauncherError data_folder_changed() {
  return LauncherError::make(
      "SAVE_DIRECTORY_CHANGED",
      "A pasta de dados do emulador mudou. Restaure a pasta preparada pelo launcher antes "
      "de jogar.");
}

LauncherError save_directory_conflict() {
  return LauncherError::make(
      "SAVE_DIRECTORY_CONFLICT",
      "Já existe uma pasta portátil diferente ao lado do emulador. Preserve seus saves e "
      "revise essa pasta antes de preparar novamente.");
}

LauncherError emulator_running() {
  return LauncherError::make(
      "EMULATOR_RUNNING",
      "Este emulador já está aberto. Encerre o jogo ou a configuração antes de continuar.");
}

Result<std::filesystem::path> data_path(const std::filesystem::path& data_root, EmulatorKind kind,
                                        HostTarget host, const EmulatorOptions& options) {
  auto folder = folder_of(kind);
  if (!folder) return fail(no_data_folder());
  // RPCS3 on a Mac uses a fixed folder in the user's Library instead of the data root. Without a
  // known home it fails as a changed folder.
  if (kind == EmulatorKind::rpcs3 && is_mac(host)) {
    auto home = options.home();
    if (!home) return fail(data_folder_changed());
    return *home / "Library/Application Support/rpcs3";
  }
  return data_root / saves_folder(*folder);
}

Result<std::filesystem::path> prepare_emulator_data(const std::filesystem::path& data_root, EmulatorKind kind,
                                                    const std::filesystem::path& executable, HostTarget host,
                                                    const EmulatorOptions& options) {
  // Each step must pass before the next. RPCS3's portable folder is refused first; the tree is
  // scanned before a link is made to it; storage is initialized only after the link exists.
  TRY(check_rpcs3_portable(executable, kind));
  auto folder = TRY(data_path(data_root, kind, host, options));
  TRY(create_below_root(data_root, folder));
  auto prepared = TRY(prepare_save_directory(data_root, folder));
  TRY(verify_data_tree(prepared));
  auto link = TRY(portable_binding(executable, kind, host));
  if (link) TRY(prepare_binding(*link, prepared));
  TRY(initialize_storage(prepared, kind));
  // Ends with the same check verify_registration runs later, so a folder that would fail there is
  // not returned as prepared.
  TRY(verify_emulator_data(data_root, kind, executable, host, prepared, options));
  return prepared;
}

Result<void> verify_emulator_data(const std::filesystem::path& data_root, EmulatorKind kind,
                                  const std::filesystem::path& executable, HostTarget host,
                                  const std::filesystem::path& recorded, const EmulatorOptions& options) {
  TRY(check_rpcs3_portable(executable, kind));
  auto folder = TRY(data_path(data_root, kind, host, options));
  // The derived folder is resolved and must equal the recorded path exactly, and
  // validate_save_directory must give back that same path. Example: if a parent of the recorded
  // folder is swapped for a link, the path resolves elsewhere and fails as changed.
  auto canonical = canonicalize(folder);
  if (!canonical) return fail(errors::filesystem());
  if (!same_path(*canonical, recorded)) return fail(data_folder_changed());
  auto validated = validate_save_directory(data_root, recorded);
  if (!validated || !same_path(*validated, recorded)) return fail(data_folder_changed());
  auto link = TRY(portable_binding(executable, kind, host));
  if (link) TRY(verify_binding(*link, recorded));
  TRY(verify_data_tree(recorded));
  return verify_storage_settings(recorded, kind, host);
}

Result<FileLock> lock_emulator_data(const std::filesystem::path& data_root, EmulatorKind kind,
                                    HostTarget host, const EmulatorOptions& options) {
  auto folder = TRY(data_path(data_root, kind, host, options));
  TRY(create_below_root(data_root, folder));
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(errors::filesystem());
  auto validated = TRY(validate_save_directory(data_root, folder));
  // If creating the lock file fails, an entry already present is opened through open_checked
  // instead. An absent entry returns the creation error.
  auto created = create_regular(validated, kEmulatorSessionLockFile);
  fs::UniqueFd file;
  if (created) {
    file = std::move(*created);
  } else {
    struct stat info {};
    if (look_up(validated / kEmulatorSessionLockFile, info) != Lookup::found) return fail(created.error());
    file = TRY(open_checked(validated / kEmulatorSessionLockFile, false));
  }
  auto lock = FileLock::try_acquire(std::move(file));
  if (!lock) {
    // A lock held through another descriptor yields EWOULDBLOCK, read as a running emulator; any
    // other lock error is a filesystem error.
    if (lock.error() == EWOULDBLOCK) return fail(emulator_running());
    return fail(errors::filesystem());
  }
  return std::move(*lock);
}

Result<std::optional<std::filesystem::path>> portable_binding(const std::filesystem::path& executable,
                                                              EmulatorKind kind, HostTarget host) {
  auto name = link_name_of(kind);
  if (!name) return std::optional<std::filesystem::path>{};
  if (is_mac(host)) {
    // Walks up from the executable to the first ancestor ending in .app; reaching the top without
    // one fails. Example: /Apps/melonDS.app/Contents/MacOS/melonDS gives /Apps/portable.
    for (std::filesystem::path path = executable;; path = path.parent_path()) {
      if (path.extension() == ".app") {
        if (!path.has_parent_path() || path.parent_path() == path) return fail(data_folder_changed());
        return std::optional<std::filesystem::path>(path.parent_path() / *name);
      }
      if (!path.has_parent_path() || path.parent_path() == path) return fail(data_folder_changed());
    }
  }
  // On Windows the link sits beside the executable: C:/E/cemu.exe gives C:/E/portable.
  if (host == HostTarget::windows_x64) {
    if (!executable.has_parent_path()) return fail(data_folder_changed());
    return std::optional<std::filesystem::path>(executable.parent_path() / *name);
  }
  // Any other host fails, though kinds without a link have already returned empty for every host.
  return fail(data_folder_changed());
}

Result<void> prepare_binding(const std::filesystem::path& link, const std::filesystem::path& target) {
  struct stat info {};
  // An existing entry is kept and left to verify_binding, so a real folder at that name is
  // reported as a conflict instead of being replaced.
  switch (look_up(link, info)) {
    case Lookup::failed:
      return fail(errors::filesystem());
    case Lookup::missing:
      // The link stores the target text exactly as given, which verify_binding later compares.
      if (::symlink(target.c_str(), link.c_str()) != 0) return fail(errors::filesystem());
      break;
    case Lookup::found:
      break;
  }
  return verify_binding(link, target);
}

Result<void> verify_binding(const std::filesystem::path& link, const std::filesystem::path& target) {
  struct stat info {};
  if (look_up(link, info) != Lookup::found) return fail(data_folder_changed());
  // Anything other than a link at that name is a conflict.
  if (!S_ISLNK(info.st_mode)) return fail(save_directory_conflict());
  std::error_code error;
  auto content = std::filesystem::read_symlink(link, error);
  if (error) return fail(errors::filesystem());
  // Both the stored text and the resolved path must equal the target, so a relative link that
  // resolves to the same folder still fails on its text.
  if (!same_path(content, target)) return fail(data_folder_changed());
  auto resolved = canonicalize(link);
  if (!resolved) return fail(errors::filesystem());
  if (!same_path(*resolved, target)) return fail(data_folder_changed());
  return {};
}

// Only RPCS3 is checked: any entry named portable beside its executable, of any type, is a
// conflict.
Result<void> check_rpcs3_portable(const std::filesystem::path& executable, EmulatorKind kind) {
  if (kind != EmulatorKind::rpcs3) return {};
  if (!executable.has_parent_path()) return fail(data_folder_changed());
  struct stat info {};
  switch (look_up(executable.parent_path() / "portable", info)) {
    case Lookup::found:
      return fail(save_directory_conflict());
    case Lookup::failed:
      return fail(errors::filesystem());
    case Lookup::missing:
      break;
  }
  return {};
}

Result<void> verify_data_tree(const std::filesystem::path& folder) {
  // Iterative depth-first walk over a stack of path and depth pairs; the entry count covers the
  // whole tree.
  std::vector<std::pair<std::filesystem::path, int>> stack{{folder, 0}};
  std::size_t entries = 0;
  while (!stack.empty()) {
    auto [current, depth] = std::move(stack.back());
    stack.pop_back();
    // The top folder is depth 0; a folder deeper than data_tree_max_depth fails before it is
    // listed.
    if (depth > data_tree_max_depth) return fail(data_tree_unsafe());
    // O_NOFOLLOW refuses a folder that was replaced by a link after being listed.
    auto listing = fs::DirectoryListing::open(AT_FDCWD, current, O_NOFOLLOW);
    if (!listing) {
      // A subfolder that vanished after being listed is skipped; a missing top folder is an error.
      if (listing.error().error_number() == ENOENT && depth >= 1) continue;
      return fail(errors::filesystem());
    }
    while (true) {
      const auto next = listing->next();
      if (!next) return fail(errors::filesystem());
      if (!*next) break;
      const std::string name(**next);
      // Counted before the type check, so every name, folder or file, uses up the budget.
      if (++entries > data_tree_max_entries) return fail(save_directory_limit());
      struct stat info {};
      if (::fstatat(listing->fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // An entry removed between the listing and the stat is skipped.
        if (errno == ENOENT) continue;
        return fail(errors::filesystem());
      }
      if (S_ISDIR(info.st_mode)) {
        stack.emplace_back(current / name, depth + 1);
      } else if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
        return fail(data_tree_unsafe());
      }
    }
  }
  return {};
}

}  // namespace launcher
