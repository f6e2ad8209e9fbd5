// A launcher with one running session in a process of its own, for the test
// of a launcher that dies: it starts the session manager over a data
// directory, launches the game with the stand-in emulator, writes
// "launched <session id>" on standard output and then waits to be killed.
//
//   session_launcher_child DATA_DIR SUPERVISOR EMULATOR GAME_ID [EMULATOR_ARG...]
//
// Exits 2 on a bad command line, 3 when the manager cannot start and 4 when
// the launch fails (its error on standard error).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "emulators/emulator_manager.hpp"
#include "sessions/session_manager.hpp"

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::filesystem::path data_dir = argv[1];
  const std::filesystem::path emulator = argv[3];
  const std::vector<std::string> emulator_args(argv + 5, argv + argc);

  auto emulators =
      launcher::EmulatorManager::create(data_dir / "library.sqlite", data_dir, launcher::build_host_target());
  if (!emulators) return 3;
  launcher::SessionManagerOptions options;
  options.builder = [&](const launcher::EmulatorManager&, const std::optional<std::string>&,
                        const std::string& profile,
                        const std::string&) -> launcher::Result<launcher::LaunchCommand> {
    launcher::LaunchCommand command;
    command.profile_id = profile;
    command.program = emulator;
    command.args.assign(emulator_args.begin(), emulator_args.end());
    command.working_directory = data_dir;
    return command;
  };
  auto manager = launcher::SessionManager::start_with_supervisor(std::move(*emulators), argv[2], options);
  if (!manager) return 3;
  auto launched = manager->launch_game(argv[4]);
  if (!launched) {
    std::fprintf(stderr, "session_launcher_child: %s\n", launched.error().display().c_str());
    return 4;
  }
  std::printf("launched %s\n", launched->id.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
