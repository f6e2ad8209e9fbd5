// How a session gets the emulator's command line: a play session from the
// game, a configuration session from the profile alone. The session manager
// calls it on its launching thread; tests hand in their own to run a stand-in
// emulator under a real supervisor.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "emulators/emulator_manager.hpp"
#include "records/launch_command.hpp"
#include "support/error.hpp"

namespace launcher {

// Given the manager's copy of the emulator manager, the game id (absent for
// a configuration session), the profile id and the new session's id.
using LaunchBuilder = std::function<Result<LaunchCommand>(
    const EmulatorManager& emulators, const std::optional<std::string>& game_id,
    const std::string& profile_id, const std::string& session_id)>;

// The emulator subsystem's own command build: the game's launch, or the
// profile's configuration.
LaunchBuilder emulator_launch_builder();

}  // namespace launcher
