// Whether a profile, or a profile with one game, can run, and if not every
// reason why at once: the host, the registered emulator, the system files and,
// for a game, its installed files, entry format and disc lists. Checks only
// read; only a profile id that names nothing or a record that cannot be read
// ends a check with an error instead of a status.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "emulators/emulator_manager.hpp"
#include "records/installation.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace launcher {

class CatalogStore;

// Limits of the walk through a game's cue sheets and playlists.
inline constexpr std::uint64_t kContentListLimit = 1024 * 1024;
inline constexpr std::uint64_t kContentListsLimit = 16 * 1024 * 1024;
inline constexpr int kContentReferenceDepth = 8;

struct PreparationStatus {
  std::string profile_id;
  bool ready = false;  // exactly when issues is empty
  std::vector<LauncherError> issues;

  // {"profileId", "ready", "issues": [{"code", "message"}, ...]}; there is no
  // reader, a status never comes back in.
  json::Value to_json() const;
  friend bool operator==(const PreparationStatus&, const PreparationStatus&) = default;
};

// Compact JSON text of the status.
Result<std::string> write_preparation_status(const PreparationStatus& status);

LauncherError profile_emulator_missing();  // EMULATOR_MISSING
LauncherError profile_core_missing();      // CORE_MISSING
LauncherError ppsspp_saves_pending();      // SAVE_DIRECTORY_PENDING
LauncherError entrypoint_unsupported();    // ENTRYPOINT_UNSUPPORTED, by extension
LauncherError invalid_disc_reference();    // INVALID_DISC_REFERENCE

// A stop of `stop` ends a check that is hashing the registered emulator with
// HASH_INTERRUPTED (an error, not an issue).
Result<PreparationStatus> prepare_profile(const EmulatorManager& manager, std::string_view profile_id,
                                          std::stop_token stop = {});
// With the game's entry file, which the standalone checks may look at.
Result<PreparationStatus> prepare_profile_for(const EmulatorManager& manager, std::string_view profile_id,
                                              const std::optional<std::filesystem::path>& entry,
                                              std::stop_token stop = {});

// Re-checks a recorded installation on disk and returns it; GAME_NOT_INSTALLED
// when there is none. The installer provides it (verify_installation), which
// this folder does not include.
using InstallationVerifier = std::function<Result<Installation>(
    const CatalogStore& store, const std::filesystem::path& data_root, std::string_view game_id)>;

// The game's profile with the game: the installation is verified again, and
// when it holds, its entry point's format and disc lists are checked too.
Result<PreparationStatus> prepare_game(const EmulatorManager& manager, std::string_view game_id,
                                       const InstallationVerifier& verify, std::stop_token stop = {});

// Follows cue sheets and m3u playlists from the entry point and proves that
// every file they name is one of `files` (paths below `content_folder`, "/"
// separated). INVALID_DISC_REFERENCE for any reference that is missing,
// outside, malformed or too deep; the opening error of a list that cannot be
// opened.
Result<void> validate_content_references(const std::filesystem::path& content_folder,
                                         std::string_view entry_point, const std::vector<std::string>& files);

// The references a cue sheet (or, with `playlist`, an m3u list) holds, in
// order, as written; INVALID_DISC_REFERENCE when the text is malformed.
Result<std::vector<std::string>> content_list_references(std::string_view text, bool playlist);

}  // namespace launcher
