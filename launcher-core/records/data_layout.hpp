// Every folder and file the launcher names below its data directory, spelled
// once. Installations recorded in the database, folders left by earlier runs
// and emulator configurations that point into the data directory are all
// found again by these names, so none of them ever changes.
//
//   library.sqlite                            the library database
//   webview/                                  the web view's own storage
//   downloads/{jobId}/{artifactId}.part       a job's artifacts being downloaded
//   staging/{jobId}/{uuid}                    one installation attempt
//   installations/{gameId}/{jobId}            an installed game
//   trash/{jobId}                             an installation uninstall moved aside
//   trash/.removing-{uuid}                    a checked folder being deleted
//   locks/{gameId}.lock, locks/sessions.lock  the per-game and the session manager's locks
//   logs/sessions/{sessionId}/                stdout.log and stderr.log of a session
//   emulators/packages/{id}/{sha256}          an installed emulator package; install.lock in {id}/
//   emulators/staging/{id}/{uuid}             one package installation attempt
//   emulators/staging/{uuid}                  one preparation of RetroArch's resources
//   emulators/downloads/{sha256}.part         the package being downloaded; download.lock
//   emulators/retroarch-resources/{digest}    RetroArch's resources; prepare.lock
//   emulators/system/{profileId}/             a basic profile's system files
//   emulators/sessions/{sessionId}/           retroarch.cfg and core options of a session
//   saves/{gameId}/states                     RetroArch's saves and states of a game
//   saves/psp, saves/{nds,3ds,...}            the standalone emulators' data folders
//   saves/nds/{saves,states,cheats}           melonDS's folders, set in its configuration
//
// An installation folder, an emulator package's version folder and a
// resources version folder each hold `content` and `receipt.json`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace launcher {

inline constexpr std::string_view kDatabaseFile = "library.sqlite";
inline constexpr std::string_view kWebviewFolder = "webview";

// ---- Games ----
inline constexpr std::string_view kDownloadsFolder = "downloads";
inline constexpr std::string_view kPartialSuffix = ".part";
inline constexpr std::string_view kStagingFolder = "staging";
inline constexpr std::string_view kInstallationsFolder = "installations";
inline constexpr std::string_view kTrashFolder = "trash";
// Folders in trash/ on their way out: checked, no longer in any place
// reconciliation looks at, not yet deleted. A job id never starts this way.
inline constexpr std::string_view kSetAsidePrefix = ".removing-";
inline constexpr std::string_view kContentFolder = "content";
inline constexpr std::string_view kReceiptFile = "receipt.json";
// A receipt or resource list is never read past this.
inline constexpr std::uint64_t kMaxReceiptBytes = 16 * 1024 * 1024;

// ---- Locks ----
inline constexpr std::string_view kLocksFolder = "locks";
inline constexpr std::string_view kLockSuffix = ".lock";
inline constexpr std::string_view kSessionsLockFile = "sessions.lock";

// ---- Sessions ----
inline constexpr std::string_view kSessionLogsFolder = "logs/sessions";
inline constexpr std::string_view kStdoutLogFile = "stdout.log";
inline constexpr std::string_view kStderrLogFile = "stderr.log";

// ---- Emulators ----
inline constexpr std::string_view kEmulatorsFolder = "emulators";
inline constexpr std::string_view kEmulatorPackagesFolder = "emulators/packages";
inline constexpr std::string_view kEmulatorStagingFolder = "emulators/staging";
inline constexpr std::string_view kEmulatorDownloadsFolder = "emulators/downloads";
inline constexpr std::string_view kRetroArchResourcesFolder = "emulators/retroarch-resources";
inline constexpr std::string_view kEmulatorSystemFolder = "emulators/system";
inline constexpr std::string_view kEmulatorSessionsFolder = "emulators/sessions";
inline constexpr std::string_view kPackageInstallLockFile = "install.lock";
inline constexpr std::string_view kPackageDownloadLockFile = "download.lock";
inline constexpr std::string_view kResourcesPrepareLockFile = "prepare.lock";
// Where a disk image is attached inside an attempt's staging folder.
inline constexpr std::string_view kMountFolder = "mount";
inline constexpr std::string_view kRetroArchConfigFile = "retroarch.cfg";

// ---- Saves ----
inline constexpr std::string_view kSavesFolder = "saves";
inline constexpr std::string_view kStatesFolder = "states";
inline constexpr std::string_view kCheatsFolder = "cheats";
inline constexpr std::string_view kPspSavesFolder = "saves/psp";
// In every standalone emulator's data folder: held while the emulator runs,
// and the records of the files imported into it.
inline constexpr std::string_view kEmulatorSessionLockFile = ".launcher-session.lock";
inline constexpr std::string_view kImportsFolder = "launcher-imports";

// "downloads/{jobId}"
std::string download_folder(std::string_view job_id);
// "{name}.part": an artifact's id for a game, the archive's SHA-256 for an
// emulator package.
std::string partial_file_name(std::string_view name);
// "installations/{gameId}"
std::string game_installations_folder(std::string_view game_id);
// "installations/{gameId}/{jobId}"
std::string installation_relative_path(std::string_view game_id, std::string_view job_id);
// "trash/{jobId}"
std::string trash_relative_path(std::string_view job_id);
// "logs/sessions/{sessionId}"
std::string session_logs_folder(std::string_view session_id);
// "emulators/packages/{packageId}"
std::string emulator_package_folder(std::string_view package_id);
// "emulators/staging/{packageId}"
std::string emulator_package_attempts_folder(std::string_view package_id);
// "emulators/system/{profileId}"
std::string emulator_system_folder(std::string_view profile_id);
// "emulators/sessions/{sessionId}"
std::string emulator_session_folder(std::string_view session_id);
// "saves/{folder}": a game's RetroArch saves, or a standalone emulator's data.
std::string saves_folder(std::string_view name);

}  // namespace launcher
