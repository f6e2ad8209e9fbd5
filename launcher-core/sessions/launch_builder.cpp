#include "sessions/launch_builder.hpp"

#include "emulators/emulator_profiles.hpp"

namespace launcher {

// The emulator manager's command builds (build_launch for a game,
// build_configuration without one) connect here. Until they do, no profile
// can be started and every launch is refused before the emulator runs.
LaunchBuilder emulator_launch_builder() {
  return [](const EmulatorManager&, const std::optional<std::string>&, const std::string&,
            const std::string&) -> Result<LaunchCommand> { return fail(profile_unavailable()); };
}

}  // namespace launcher
