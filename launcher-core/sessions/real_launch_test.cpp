// The emulator subsystem's own command build, for a registration made of
// fixture files on a Windows host, run through the session manager and the
// real supervisor. Only the built program is swapped, for the stand-in
// emulator in its dumping mode: everything else the builder made must reach
// the child exactly as built.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "sessions/launch_builder.hpp"
#include "sessions/session_manager.hpp"
#include "testing/archive_builders.hpp"
#include "testing/emulator_bed.hpp"
#include "testing/fake_emulator.hpp"
#include "testing/session_bed.hpp"
#include "testing/supervisor_host.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::SessionBed;

// What the real builder made, kept before the program is swapped.
struct BuiltCommands {
  std::mutex mutex;
  std::optional<LaunchCommand> last;
};

LaunchBuilder dumping_real_builder(std::shared_ptr<BuiltCommands> built, stdfs::path dump) {
  return [built, dump, real = emulator_launch_builder()](
             const EmulatorManager& emulators, const std::optional<std::string>& game_id,
             const std::string& profile_id, const std::string& session_id) -> Result<LaunchCommand> {
    LaunchCommand command = TRY(real(emulators, game_id, profile_id, session_id));
    {
      std::lock_guard lock(built->mutex);
      built->last = command;
    }
    command.program = testing::fake_emulator();
    command.environment[testing::kFakeEmulatorDump] = dump.native();
    return command;
  };
}

// NUL after each entry, as the dump writes them.
std::string nul_joined(const stdfs::path& program, const std::vector<OsString>& args) {
  std::string joined = program.native();
  joined.push_back('\0');
  for (const OsString& arg : args) joined.append(arg).push_back('\0');
  return joined;
}

TEST(RealLaunchCommand, ArrivesAtTheEmulatorByteForByte) {
  SessionBed bed;
  testing::EmulatorBed emulators(bed.temp().path(), HostTarget::windows_x64);
  ASSERT_EQ(emulators.root(), bed.data());
  const EmulatorRegistration nes = emulators.register_profile("nes");
  // Spaces, brackets and letters beyond ASCII in the game's own path.
  const std::string game = SessionBed::nes_game(1);
  const stdfs::path rom = bed.lay_out_nes_game(game, "Aventura Ação – Parte 1 (Brasil) [b].nes");

  const stdfs::path dump = bed.temp() / "dump";
  stdfs::create_directories(dump);
  auto built = std::make_shared<BuiltCommands>();
  SessionManagerOptions options;
  options.builder = dumping_real_builder(built, dump);
  options.timings.ready_wait = 5s;
  auto manager = SessionManager::start_with_supervisor(emulators.manager(), testing::supervisor_host(),
                                                       std::move(options));
  ASSERT_TRUE(manager) << manager.error();
  auto events = manager->subscribe();

  const auto launched = manager->launch_game(game);
  ASSERT_TRUE(launched) << launched.error();
  // The stand-in exits once it has written everything down.
  auto event = events.recv({}, rt::deadline_after(30s));
  ASSERT_TRUE(event && !event->lagged());
  const SessionEvent ended = std::move(*event).value();
  ASSERT_TRUE(std::holds_alternative<SessionEnded>(ended));
  EXPECT_EQ(std::get<SessionEnded>(ended).session.id, launched->id);

  std::optional<LaunchCommand> command;
  {
    std::lock_guard lock(built->mutex);
    command = built->last;
  }
  ASSERT_TRUE(command);
  // The real build for this launch: RetroArch's arguments around the game.
  const stdfs::path session_folder = bed.data() / "emulators/sessions" / launched->id;
  EXPECT_EQ(command->program, nes.binary);
  EXPECT_EQ(command->args, (std::vector<OsString>{"-L", nes.core->native(), rom.native(), "--config",
                                                  (session_folder / "retroarch.cfg").native()}));

  EXPECT_EQ(fixtures::read_file(dump / "argv"), nul_joined(testing::fake_emulator(), command->args));
  EXPECT_EQ(fixtures::read_file(dump / "cwd"), command->working_directory.native());
  const std::string environment = '\0' + fixtures::read_file(dump / "env");
  for (const auto& [name, value] : command->environment) {
    SCOPED_TRACE(name);
    EXPECT_NE(environment.find('\0' + name + '=' + value + '\0'), std::string::npos);
  }
  EXPECT_TRUE(manager->shutdown());
}

}  // namespace
}  // namespace launcher
