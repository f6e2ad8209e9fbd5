// Putting a verified package in place of the installed application.
//
// The install folder (the folder of the executable, carrying the install
// marker) is replaced as a whole by the package's tree. The temporary folders
// go beside the install folder, so every move stays on one file system; where
// the user may not change that folder's parent, the tree is unpacked in a
// private temporary folder and a fixed helper, started through pkexec with the
// paths as separate arguments, copies it beside the install folder and moves
// it in. Both ways move the same way: an exchange where the file system has
// one, otherwise move aside, move in, and move back on failure; the previous
// tree is removed only after success.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "quendra/error.hpp"
#include "quendra/folder_ops.hpp"

namespace quendra {

// The names of the temporary folders beside the install folder, each followed
// by six random characters: the previous tree goes into the first (as
// kAsideName), the new one is unpacked into the second.
inline constexpr std::string_view kBackupPrefix = "velmo_current_app";
inline constexpr std::string_view kUnpackPrefix = "velmo_updated_app";
inline constexpr std::string_view kAsideName = "current_app";

// The text of every failure of the privileged way.
inline constexpr std::string_view kPrivilegedMoveFailed = "Failed to move the new app into place";

inline constexpr std::string_view kPkexecPath = "/usr/bin/pkexec";

// Runs the replacement helper with administrator rights on the verified tree
// `source` and the install folder `install`. Fails (with a diagnostic text)
// when the helper cannot be started, is refused or fails; the install folder
// is then as it was.
using PrivilegedMover = std::function<tl::expected<void, std::string>(const std::filesystem::path& source,
                                                                      const std::filesystem::path& install)>;

// What tests stand in for; production leaves all of it empty.
struct InstallSeams {
  FaultHook fault;
  // None: pkexec with the helper of the installed version
  // (<install folder>/kReplaceHelperName).
  PrivilegedMover privileged_mover;
  // Where the privileged way unpacks; empty: the system's temporary folder.
  std::filesystem::path private_temp_root;
};

// Runs `argv` (argv[0] an absolute path; no search, no shell) and waits for
// it: success only for exit status 0.
tl::expected<void, std::string> run_mover_program(const std::vector<std::string>& argv);

// The production PrivilegedMover: helper_mover_through(kPkexecPath).
tl::expected<void, std::string> pkexec_mover(const std::filesystem::path& source,
                                             const std::filesystem::path& install);

// Runs `elevator` (pkexec, or a test's stand-in that runs its arguments as
// they are) with the helper the installed version carries beside its
// executable, <install>/kReplaceHelperName, then the two paths. Fails without
// starting anything when that helper is not a regular file.
PrivilegedMover helper_mover_through(std::filesystem::path elevator);

// The helper's whole job, as the privileged user: checks that `install`
// carries the marker and `source` holds a tree with the marker, copies
// `source` into a new folder beside `install` (owned like the install folder,
// set-user-ID and set-group-ID bits dropped, links copied as links), and
// moves it in as swap_into_place does. FileAccess on failure; the install
// folder then holds the previous tree, or, when even the move back failed,
// the backup folder beside it is kept and named in the error.
Result<void> replace_from_tree(const std::filesystem::path& source, const std::filesystem::path& install,
                               const FaultHook& fault = {});

// What a replacement ended part-way (the process killed) left beside the
// install folder `install`: every folder named by kBackupPrefix or
// kUnpackPrefix and six letters or digits is removed, but only while
// `install` carries the install marker, so it holds a complete tree and no
// backup beside it is the only copy left. Links and files of those names are
// left alone, and so is what cannot be removed. Returns the removed names.
std::vector<std::string> remove_leftovers(const std::filesystem::path& install);

// The helper program's main: `<helper> <source> <install>`; 0 on success, 1
// on failure (the reason on standard error), 64 on bad arguments.
int replace_helper_main(int argc, const char* const* argv);

}  // namespace quendra
