// The only way the launcher creates or opens folders and files below its data
// directory. Anything found there may have been tampered with between runs, or
// be changed by another process while we work, so these never follow a
// symbolic link, never accept something that is not a plain folder or file
// where one is expected, and only take relative paths that pass
// validate_installation_path.
//
// A folder is walked once, from descriptor to descriptor, and handed back
// open (ManagedDirectory). Everything done in it afterwards goes through that
// descriptor (openat, unlinkat, symlinkat, renameat), never through its path
// again, so a folder swapped for a link after the walk changes nothing: the
// work stays in the folder that was checked.
//
//   ManagedDirectory dir = TRY(managed_directory(data_dir, "downloads/" + id));
//   fs::UniqueFd file = TRY(create_regular(dir, "a1.part"));
//   TRY(remove_checked(dir, "old.part"));
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/error.hpp"
#include "support/fs.hpp"

namespace launcher {

LauncherError unsafe_managed_path();

// An opened, checked folder below the data directory. `fd` is what the
// launcher works through; `path` is how the folder was reached, for messages,
// free-space probes and outside programs, never to be opened again here.
struct ManagedDirectory {
  fs::UniqueFd fd;
  std::filesystem::path path;

  int get() const noexcept { return fd.get(); }
};

// Creates one folder (not its parents), or accepts a real folder already
// there. Anything else at the path, a link to a folder included, is
// UNSAFE_MANAGED_PATH.
Result<void> ensure_directory(const std::filesystem::path& path);

// ensure_directory, then the folder opened without following a link: the
// root of later walks.
Result<ManagedDirectory> managed_root(const std::filesystem::path& root);

// root/relative with every folder on the way created and checked, returned
// open. Below the root the walk goes from descriptor to descriptor, so a
// folder swapped for a link halfway is refused like the last one.
Result<ManagedDirectory> managed_directory(const std::filesystem::path& root, std::string_view relative);
// The same walk below a folder already opened.
Result<ManagedDirectory> managed_directory(const ManagedDirectory& base, std::string_view relative);

// A new file (create-exclusive, write-only, mode 0600 before the umask) at
// folder/relative, its parent folders created as managed_directory does.
Result<fs::UniqueFd> create_regular(const std::filesystem::path& folder, std::string_view relative);
Result<fs::UniqueFd> create_regular(const ManagedDirectory& folder, std::string_view relative);

// An existing plain file with exactly one hard link, opened for reading (and
// writing when asked), never created, truncated or followed through a link.
// The open never waits: a FIFO or device put in place after the first look is
// refused (UNSAFE_MANAGED_PATH) from the opened descriptor's own metadata.
Result<fs::UniqueFd> open_checked(const std::filesystem::path& path, bool write);
// The same for the entry `name` (one component, no "/") of an open folder.
Result<fs::UniqueFd> open_checked(const ManagedDirectory& folder, std::string_view name, bool write);

// A file the launcher only reads, wherever it is, opened for reading. Below
// `data_root` it is opened as open_checked opens it. Elsewhere it is a file
// of the user's own (an emulator, a core, a BIOS picked in a dialog), which
// the launcher neither wrote nor keeps, so a second hard link to it is the
// user's business and is accepted; it must still be a plain file reached
// without a final link, opened without waiting. Which side the file is on is
// told by the folder that holds it, opened once: the data root is looked for
// among that folder's ancestors by identity, and the file is opened in that
// same folder, so no name on the way can change the answer afterwards.
Result<fs::UniqueFd> open_for_reading(const std::filesystem::path& data_root,
                                      const std::filesystem::path& path);

// Deletes the entry `name` of `folder` once open_checked has accepted it:
// true when it was deleted, false when nothing was there. Anything but a
// plain file of its own is refused with open_checked's error and left alone.
Result<bool> remove_checked(const ManagedDirectory& folder, std::string_view name);

// Removes the folder `name` of `folder` when it is empty: true when it was
// removed, false when it still holds something or is already gone.
Result<bool> remove_empty_directory(const ManagedDirectory& folder, std::string_view name);

// FILESYSTEM_ERROR when `folder` is itself where a volume is mounted, another
// file system or a folder of the same one bound there, or when its mount
// cannot be looked at; nothing otherwise.
Result<void> check_not_mounted(const ManagedDirectory& folder);

// Empties `folder`, which stays. A folder that is itself where a volume is
// mounted (check_not_mounted) is refused before anything in it goes. Nothing
// is followed through a link, and no other mount below it is entered,
// whether another file system or a folder of the same one bound there: such
// a volume stays where it is, with everything in it and the folders that hold
// it, and the removal ends with FILESYSTEM_ERROR, as any other failure does,
// leaving what was not removed yet.
Result<void> remove_contents(const ManagedDirectory& folder);

// Removes `name` from `parent` with everything below it, as remove_contents
// empties it; `folder` is that entry, already opened. A folder that is itself
// where a volume is mounted is refused the same way, before anything in it
// goes.
Result<void> remove_tree(const ManagedDirectory& parent, std::string_view name,
                         const ManagedDirectory& folder);

// A symbolic link `name` in `folder` whose stored text is `target`, taken as
// given. Any failure, an entry already there included, is FILESYSTEM_ERROR.
Result<void> create_link(const ManagedDirectory& folder, std::string_view name, std::string_view target);

// The components of a relative path joined with "/", or nothing when the path
// is absolute, starts with ".", holds "..", or a name is not UTF-8.
std::optional<std::string> relative_text(const std::filesystem::path& path);

// The absolute path with every link, "." and ".." resolved; the operating
// system's error is returned as is.
tl::expected<std::filesystem::path, std::error_code> canonicalize(const std::filesystem::path& path);

}  // namespace launcher
