// How each standalone emulator is started: on the launcher's data folder for
// it, with a game or on its own settings. The argument lists are fixed per
// kind; nothing the user chose ends up in them but the paths.
#pragma once

#include <filesystem>
#include <optional>

#include "emulators/emulator_profiles.hpp"
#include "emulators/emulator_registration.hpp"
#include "records/host_target.hpp"
#include "records/launch_command.hpp"
#include "support/error.hpp"

namespace launcher {

LauncherError launch_data_directory_pending();  // SAVE_DIRECTORY_PENDING
LauncherError other_launch_flow();              // PROFILE_UNAVAILABLE, a game for a basic kind

// The command of the profile's standalone emulator, started in its data
// folder; without a game it opens on its settings. Reads nothing.
Result<LaunchCommand> advanced_command(const EmulatorProfile& profile,
                                       const EmulatorRegistration& registration, HostTarget host,
                                       const std::optional<std::filesystem::path>& game);

}  // namespace launcher
