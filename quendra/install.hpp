// Putting a verified package in place of the installed application.
//
// The install folder (the folder of the executable, carrying the install
// marker) is replaced as a whole by the package's tree. The temporary folders
// go beside the install folder, so every move stays on one file system. Where
// the user may not create them there or move the installed tree, a fixed
// helper started through pkexec does the replacement with administrator
// rights: it is handed the package and its signature as files, never a tree,
// and trusts nothing of what it is handed. It reads both once, checks the
// signature with the key built into it and the signed version against the
// one it was asked for and its own, unpacks beside the install folder it lies
// in under the same rules, and moves the same way. Both ways move alike: an
// exchange where the file system has one, otherwise move aside, move in, and
// move back on failure; the previous tree is removed only after success.
// Where others may rename things beside the install folder, nothing is ever
// removed by name: each temporary folder is held by its descriptor from the
// moment it is made, and whatever else is found under its name is left.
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
// kAsideName), the new one is unpacked into the second (as kStagedName). The
// third holds the package and signature files handed to the helper, in a
// private folder.
inline constexpr std::string_view kBackupPrefix = "velmo_current_app";
inline constexpr std::string_view kUnpackPrefix = "velmo_updated_app";
inline constexpr std::string_view kHandOverPrefix = "velmo_update_pkg";
inline constexpr std::string_view kAsideName = "current_app";
inline constexpr std::string_view kStagedName = "updated_app";

// The text of every failure of the privileged way.
inline constexpr std::string_view kPrivilegedMoveFailed = "Failed to move the new app into place";

// The text of a replacement that found another entry under the name of one
// of its temporary folders, and left it.
inline constexpr std::string_view kTempFolderReplaced =
    "a temporary folder beside the install folder was replaced";

inline constexpr std::string_view kPkexecPath = "/usr/bin/pkexec";

// What the unprivileged side hands the helper: absolute paths of files in a
// folder of its own, and the version the release manifest announced.
struct PrivilegedRequest {
  // The package's bytes.
  std::filesystem::path package;
  // The signature as the update channel published it (base64 of the minisign
  // signature file).
  std::filesystem::path signature;
  std::string version;
  std::filesystem::path install;
};

// Runs the replacement helper with administrator rights on `request`. Fails
// (with a diagnostic text) when the helper cannot be started, is refused or
// fails; the install folder is then as it was.
using PrivilegedMover = std::function<tl::expected<void, std::string>(const PrivilegedRequest& request)>;

// What tests stand in for; production leaves all of it empty.
struct InstallSeams {
  FaultHook fault;
  // None: pkexec with the helper of the installed version
  // (<install folder>/kReplaceHelperName).
  PrivilegedMover privileged_mover;
  // Where the privileged way checks the package and leaves it for the
  // helper; empty: the system's temporary folder.
  std::filesystem::path private_temp_root;
};

// What the helper trusts, built into its program; nothing of it ever comes
// from the side that starts the helper.
struct HelperBuild {
  // Base64 of the update channel's minisign public-key file.
  std::string_view public_key;
  // The version the helper was built with: a package must be newer.
  std::string_view version;
  // Then any other version will do.
  bool allow_downgrades = false;
  // The application's executable below the install folder, which a new tree
  // must hold.
  std::string_view executable;
};

// Runs `argv` (argv[0] an absolute path; no search, no shell) and waits for
// it: success only for exit status 0.
tl::expected<void, std::string> run_mover_program(const std::vector<std::string>& argv);

// The production PrivilegedMover: helper_mover_through(kPkexecPath).
tl::expected<void, std::string> pkexec_mover(const PrivilegedRequest& request);

// Runs `elevator` (pkexec, or a test's stand-in that runs its arguments as
// they are) with the helper the installed version carries beside its
// executable, <install>/kReplaceHelperName, then the request's package,
// signature, version and install folder. Fails without starting anything
// when that helper is not a regular file.
PrivilegedMover helper_mover_through(std::filesystem::path elevator);

// The helper's whole job, as the privileged user. `own_folder` is the folder
// the helper's program lies in: the install folder must be that very folder,
// carrying the marker. The package and signature files are reached without
// following any link and looked at before anything opens them for reading:
// each must be a regular file no larger than a download (the package) or a
// release manifest (the signature) may be, and is then read once, no further
// than that. The signature must check out with `build.public_key`, its
// trusted comment must name `request.version`, and that version must be
// newer than `build.version` unless `build.allow_downgrades`. The package's
// bytes that were checked are then unpacked beside the install folder as the
// unprivileged way unpacks them, given the install folder's owner, and moved
// in as swap_into_place does. On every failure the install folder holds the
// previous tree, or, when even the move back failed, the backup folder
// beside it is kept and named in the error. A temporary folder found
// replaced (kTempFolderReplaced), or another folder at the install folder's
// name ("the install folder was replaced"), stops the replacement before
// anything moves; found only after the move, the new tree is in place, the
// replacement still fails, and what the move took from that name is kept
// unless it is the installed tree.
Result<void> install_verified(const PrivilegedRequest& request, const HelperBuild& build,
                              const std::filesystem::path& own_folder, const FaultHook& fault = {});

// What a replacement ended part-way (the process killed) left beside the
// install folder `install`: every folder named by kBackupPrefix or
// kUnpackPrefix and six letters or digits is removed, but only while
// `install` carries the install marker, so it holds a complete tree and no
// backup beside it is the only copy left. Links and files of those names are
// left alone, and so is what cannot be removed. Returns the removed names.
std::vector<std::string> remove_leftovers(const std::filesystem::path& install);

// The helper program's main: `<helper> <package> <signature> <version>
// <install folder>`, the three paths absolute; 0 on success, 1 on failure,
// 64 on bad arguments, the reason on standard error.
int replace_helper_main(int argc, const char* const* argv, const HelperBuild& build);

}  // namespace quendra
