// A RetroArch play session: a configuration folder of its own under
// emulators/sessions/<session id>, holding the retroarch.cfg that points
// RetroArch at the launcher's save, state and system folders (and at its
// prepared resources), and for two consoles the core options they need.
// The session's files are written once and never rewritten; nothing here
// removes them.
#pragma once

#include <filesystem>
#include <string_view>

#include "emulators/emulator_manager.hpp"
#include "emulators/emulator_profiles.hpp"
#include "emulators/emulator_registration.hpp"
#include "records/launch_command.hpp"
#include "support/error.hpp"

namespace launcher {

LauncherError launch_core_missing();  // CORE_MISSING, a RetroArch registration without a core

// Creates the game's save and state folders, the profile's system folder and
// the session folder (a session id is used once: its files already there
// are FILESYSTEM_ERROR), writes the session's files and returns the command
// that loads them. `session_id` and `game_id` must already be checked ids.
// A failure keeps whatever was already created.
Result<LaunchCommand> retroarch_session_command(const EmulatorManager& manager,
                                                const EmulatorProfile& profile,
                                                const EmulatorRegistration& registration,
                                                std::string_view game_id, std::string_view session_id,
                                                const std::filesystem::path& game_file);

}  // namespace launcher
