/*
 * Builds the launch command for a standalone emulator from its profile and registration.
 * advanced_command requires the registration's data folder and starts from the kind's data-folder
 * arguments. It appends the kind's game arguments when a game is given, and adds one environment
 * variable for one kind on one host. The two helpers only map a kind to fixed argument lists.
 */
#include "emulators/advanced_command.hpp"

#include <string>
#include <vector>

#include "emulators/system_checks.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;

// Only dolphin, pcsx2 and cemu get arguments naming the data folder. cemu's names its mlc01
// subfolder, e.g. /data/x becomes -m /data/x/mlc01.
std::vector<OsString> data_folder_arguments(EmulatorKind kind, const stdfs::path& data) {
  switch (kind) {
    case EmulatorKind::dolphin:
      return {"-u", data.native()};
    case EmulatorKind::pcsx2:
      return {"-datapath", data.native()};
    case EmulatorKind::cemu:
      return {"-m", (data / "mlc01").native()};
    default:
      return {};
  }
}

std::vector<OsString> game_arguments(EmulatorKind kind, const stdfs::path& game) {
  const OsString file = game.native();
  switch (kind) {
    case EmulatorKind::melon_ds:
      return {file};
    case EmulatorKind::azahar:
      return {"-f", file};
    case EmulatorKind::dolphin:
      // Full screen, no stop confirmation and the analytics question
      // answered, so nothing waits for a click before the game.
      return {"-b",
              "-C",
              "Dolphin.Display.Fullscreen=True",
              "-C",
              "Dolphin.Interface.ConfirmStop=False",
              "-C",
              "Dolphin.Analytics.PermissionAsked=True",
              "-C",
              "Dolphin.Analytics.Enabled=False",
              "-e",
              file};
    case EmulatorKind::pcsx2:
      // The extension is compared lower-cased, so game.ELF takes -elf too. Only the last extension
      // counts, so game.elf.iso does not.
      if (lower_extension(game) == "elf") return {"-batch", "-nogui", "-elf", file};
      return {"-batch", "-nogui", file};
    case EmulatorKind::cemu:
      return {"-g", file, "-f"};
    case EmulatorKind::eden:
      return {"-f", "-g", file};
    case EmulatorKind::rpcs3:
      return {"--no-gui", file};
    // These kinds add no game arguments.
    case EmulatorKind::retro_arch:
    case EmulatorKind::ppsspp:
      break;
  }
  return {};
}

}  // namespace

LauncherError launch_data_directory_pending() {
  return {"SAVE_DIRECTORY_PENDING", "Prepare a pasta de dados deste emulador."};
}
LauncherError other_launch_flow() {
  return {"PROFILE_UNAVAILABLE", "Este perfil usa outro fluxo de execução."};
}

Result<LaunchCommand> advanced_command(const EmulatorProfile& profile,
                                       const EmulatorRegistration& registration, HostTarget host,
                                       const std::optional<stdfs::path>& game) {
  // This is checked before the game, so a basic kind without a data folder reports
  // SAVE_DIRECTORY_PENDING rather than PROFILE_UNAVAILABLE.
  if (!registration.data_directory) return fail(launch_data_directory_pending());
  const stdfs::path& data = *registration.data_directory;
  LaunchCommand command;
  command.profile_id = std::string(profile.id);
  command.program = registration.binary;
  command.args = data_folder_arguments(profile.kind, data);
  // Without a game the emulator starts with only its data-folder arguments, which opens it on its
  // own settings.
  if (game) {
    if (is_basic_kind(profile.kind)) return fail(other_launch_flow());
    for (OsString& argument : game_arguments(profile.kind, *game))
      command.args.push_back(std::move(argument));
  }
  // RPCS3 on Windows finds its configuration through this variable alone; it
  // wants the folder with a trailing separator.
  if (profile.kind == EmulatorKind::rpcs3 && host == HostTarget::windows_x64)
    command.environment.emplace("RPCS3_CONFIG_DIR", data.native() + "/");
  // The working directory is the data folder whether or not a game is given.
  command.working_directory = data;
  return command;
}

}  // namespace launcher
