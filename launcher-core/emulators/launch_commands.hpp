// The commands the session supervisor starts: an emulator with a game, or a
// standalone emulator on its own settings. Both run on a blocking task at
// the start of a session, after the supervisor took its locks, with the new
// session's id; they lock nothing themselves.
#pragma once

#include <filesystem>
#include <string_view>

#include "emulators/emulator_manager.hpp"
#include "emulators/emulator_profiles.hpp"
#include "emulators/emulator_registration.hpp"
#include "emulators/readiness.hpp"
#include "records/launch_command.hpp"
#include "support/error.hpp"

namespace launcher {

LauncherError invalid_session();             // INVALID_SESSION
LauncherError play_emulator_missing();       // EMULATOR_MISSING, a game session
LauncherError configure_emulator_missing();  // EMULATOR_MISSING, a configuration session
LauncherError integrated_profile();          // PROFILE_UNAVAILABLE, configuring a basic profile

// A game in its console's emulator. The game's readiness is checked first
// (its first issue is the error); then its installation and the emulator's
// registration are read again and the command built by play_command. The
// session id must be a UUID, checked before anything is read or created.
// `verify` is the installer's check of the installed files.
Result<LaunchCommand> build_launch(const EmulatorManager& manager, std::string_view game_id,
                                   std::string_view session_id, const InstallationVerifier& verify);

// The last step of a play session, once the game, its profile and the
// registered emulator are known: RetroArch gets its session folder, PPSSPP
// the game, a standalone emulator the game on its data folder.
Result<LaunchCommand> play_command(const EmulatorManager& manager, const EmulatorProfile& profile,
                                   const EmulatorRegistration& registration, std::string_view game_id,
                                   std::string_view session_id, const std::filesystem::path& game_file);

// A standalone emulator opened on its data folder, without a game. The
// registration is checked again first; the session id must be a UUID, which
// is checked before anything is read.
Result<LaunchCommand> build_configuration(const EmulatorManager& manager, std::string_view profile_id,
                                          std::string_view session_id);

}  // namespace launcher
