/*
 * Supplies the production LaunchBuilder. Without a game id it builds the profile's configuration
 * command; with one it builds the game's launch, checked through installation_verifier().
 */
#include "sessions/launch_builder.hpp"

#include "emulators/launch_commands.hpp"
#include "install/installed_game.hpp"

namespace launcher {

LaunchBuilder emulator_launch_builder() {
  return [](const EmulatorManager& emulators, const std::optional<std::string>& game_id,
            const std::string& profile_id, const std::string& session_id) -> Result<LaunchCommand> {
    if (!game_id) return build_configuration(emulators, profile_id, session_id);
    return build_launch(emulators, *game_id, session_id, installation_verifier());
  };
}

}  // namespace launcher
