// A game's launch command over a real installation, verified by the
// installer's own check, as the session manager builds it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "emulators/emulator_checks.hpp"
#include "emulators/launch_commands.hpp"
#include "emulators/readiness.hpp"
#include "install/installed_game.hpp"
#include "install/layout.hpp"
#include "testing/archive_builders.hpp"
#include "testing/emulator_bed.hpp"
#include "testing/install_fixtures.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tree_snapshot.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using testing::InstallBed;
using testing::kLaunchSession;

// The fixture has one temporary folder holding an installation bed under data and an emulator bed
// on the folder's path. Games 1 to 5 go into the catalog, so each test only installs and registers
// what it uses.
class GameLaunchCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT_TRUE in SetUp stops the test when the catalog fails to load, so no test runs against
    // an empty catalog.
    ASSERT_TRUE(installs_.store().apply_snapshot(
        testing::make_snapshot(
            {testing::make_game(InstallBed::game(1), "Primeiro"),
             testing::make_game(InstallBed::game(2), "Segundo"),
             testing::make_game(InstallBed::game(3), "Terceiro", "3ds"),
             testing::make_game(psp_game_, "Quarto", "psp"), testing::make_game(wii_game_, "Quinto", "wii")},
            testing::all_consoles(), 'c'),
        "2024-05-02T00:00:00+00:00"));
  }

  // The game installed from one package holding `entry` and nothing else.
  Installation install(const std::string& game_id, const std::string& console, const std::string& entry) {
    // A single zip artifact. game_file later finds the laid-out file through the manifest's
    // entrypoint.
    InstallManifest manifest = installs_.manifest(game_id, {{"game.zip", ArtifactFormat::zip, "zip"}}, entry);
    manifest.console_slug = console;
    // The queued job id names the installation folder through installation_relative_path, so
    // lay_out and the manifest agree on the job.
    const std::string job = installs_.queue(manifest);
    const Installation installation =
        installs_.lay_out(installation_relative_path(game_id, job), job, manifest, {{entry, "rom"}})
            .installation;
    // Stores the laid-out installation so that build_launch can find it by game id.
    installs_.record(installation);
    return installation;
  }
  stdfs::path game_file(const Installation& installation) const {
    // The launch arguments are compared against this path: installation folder, then content, then
    // the entrypoint.
    return emulators_.root() / installation.relative_path / "content" / installation.manifest.entrypoint;
  }
  Result<LaunchCommand> launch(const std::string& game_id, std::string_view session = kLaunchSession) {
    // Builds the way the session manager does, with verify_installation as the check and the
    // shared test session id unless another is given.
    return build_launch(emulators_.manager(), game_id, session, verify_installation);
  }

  // Declared first so the folder exists before both beds are built in it. Members are destroyed in
  // reverse order, so the folder outlives them.
  testing::TempDir dir_;
  InstallBed installs_{dir_ / "data"};
  testing::EmulatorBed emulators_{dir_.path(), HostTarget::windows_x64};
  // game_ is game 1; games 4 and 5 carry the psp and wii consoles given in SetUp.
  const std::string game_ = InstallBed::game(1);
  const std::string psp_game_ = InstallBed::game(4);
  const std::string wii_game_ = InstallBed::game(5);
};

// One launch per emulator kind, checking the program, arguments and working directory of each.
TEST_F(GameLaunchCommand, EachKindOfEmulator) {
  const EmulatorRegistration snes = emulators_.register_profile("snes");
  const EmulatorRegistration psp = emulators_.register_profile("psp");
  const EmulatorRegistration wii = emulators_.register_profile("wii");
  const stdfs::path root = emulators_.root();
  const stdfs::path session = root / "emulators/sessions" / kLaunchSession;

  const stdfs::path snes_game = game_file(install(game_, "snes", "Game.SFC"));
  // The snes profile runs through RetroArch with core, game file and a config file written under
  // sessions/<session id>.
  const auto retroarch = launch(game_);
  ASSERT_TRUE(retroarch) << retroarch.error();
  EXPECT_EQ(retroarch->profile_id, "snes");
  EXPECT_EQ(retroarch->program, snes.binary);
  EXPECT_EQ(retroarch->args, (std::vector<OsString>{"-L", snes.core->native(), snes_game.native(), "--config",
                                                    (session / "retroarch.cfg").native()}));
  EXPECT_EQ(retroarch->working_directory, root);
  EXPECT_TRUE(retroarch->environment.empty());
  const std::string config = fixtures::read_file(session / "retroarch.cfg");
  // The config's first line must point saves at the per-game folder, quoted. system_directory may
  // appear anywhere in the file.
  EXPECT_EQ(config.substr(0, config.find('\n')),
            "savefile_directory = \"" + (root / "saves" / game_).native() + "\"");
  EXPECT_NE(config.find("system_directory = \"" + (root / "emulators/system/snes").native() + "\"\n"),
            std::string::npos);

  const stdfs::path psp_file = game_file(install(psp_game_, "psp", "Game.CSO"));
  // Each gets its own session id, so the final check can show that only the RetroArch launch made
  // a session folder.
  const auto ppsspp = launch(psp_game_, "0b5e7a61-0000-4000-8000-00000000000b");
  ASSERT_TRUE(ppsspp) << ppsspp.error();
  EXPECT_EQ(ppsspp->program, psp.binary);
  EXPECT_EQ(ppsspp->args, (std::vector<OsString>{"--escape-exit", psp_file.native()}));
  EXPECT_EQ(ppsspp->working_directory, root);

  const stdfs::path wii_file = game_file(install(wii_game_, "wii", "Game.RVZ"));
  const auto dolphin = launch(wii_game_, "0b5e7a61-0000-4000-8000-00000000000c");
  ASSERT_TRUE(dolphin) << dolphin.error();
  EXPECT_EQ(dolphin->program, wii.binary);
  // Only the first two arguments and the last are pinned. Dolphin runs in its data directory
  // rather than the root.
  EXPECT_EQ(dolphin->args.front(), "-u");
  EXPECT_EQ(dolphin->args[1], wii.data_directory->native());
  EXPECT_EQ(dolphin->args.back(), wii_file.native());
  EXPECT_EQ(dolphin->working_directory, *wii.data_directory);
  // Neither wrote a session folder.
  EXPECT_EQ(testing::names_starting_with(root / "emulators/sessions", ""),
            std::vector<std::string>{std::string(kLaunchSession)});
}

// Each malformed id fails with invalid_session() and leaves the emulator tree exactly as it was.
TEST_F(GameLaunchCommand, ABadSessionIdCreatesNothing) {
  emulators_.register_profile("snes");
  install(game_, "snes", "Game.sfc");
  const std::vector<std::string> before = testing::snapshot_tree(emulators_.root());
  // Rejected ids: an empty one, a non-ASCII word, the right shape in uppercase, and ids carrying a
  // parent step or an extra path component.
  for (const std::string session :
       {"", "sessão", "0B5E7A61-0000-4000-8000-00000000000A", "../0b5e7a61-0000-4000-8000-00000000000a",
        "0b5e7a61-0000-4000-8000-00000000000a/x"}) {
    SCOPED_TRACE(session);
    const auto command = launch(game_, session);
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error(), invalid_session());
    EXPECT_EQ(testing::snapshot_tree(emulators_.root()), before);
  }
  // The same game with a good id builds.
  EXPECT_TRUE(launch(game_));
}

// The readiness issues come in a fixed order. Only the first becomes the error, and it comes
// before anything is written.
TEST_F(GameLaunchCommand, TheFirstReadinessIssueIsTheError) {
  install(game_, "snes", "Game.sfc");
  // Unregistered: the check lists the emulator, then the core.
  const std::vector<std::string> before = testing::snapshot_tree(emulators_.root());
  EXPECT_EQ(launch(game_).error(), profile_emulator_missing());
  EXPECT_EQ(testing::snapshot_tree(emulators_.root()), before);

  // A RetroArch registration without its core: the check reports it before
  // the configuration step could, and no session folder is made.
  EmulatorRegistration coreless = emulators_.register_profile("snes");
  // Clearing both the core and its checksum, then saving, leaves a registration that RetroArch
  // cannot use.
  coreless.core.reset();
  coreless.core_sha256.reset();
  ASSERT_TRUE(emulators_.manager().save_registration(coreless));
  EXPECT_EQ(launch(game_).error(), core_missing());
  EXPECT_FALSE(stdfs::exists(emulators_.root() / "emulators/sessions" / kLaunchSession));

  // Registered, but the game is only in the catalog.
  emulators_.register_profile("snes");
  // A game that is in the catalog but not installed and an id missing from the catalog give
  // different errors.
  EXPECT_EQ(launch(InstallBed::game(2)).error(), game_not_installed());
  EXPECT_EQ(launch("00000000-0000-4000-8000-000000000999").error().code, "GAME_NOT_FOUND");
}

// This build's own host has no reviewed emulators: nothing can be launched
// or configured, whatever is registered.
TEST_F(GameLaunchCommand, NothingStartsOnAnUnsupportedHost) {
  // Registrations exist, yet a manager built for HostTarget::unsupported refuses both a game
  // launch and a configuration build.
  emulators_.register_profile("snes");
  emulators_.register_profile("wii");
  install(game_, "snes", "Game.sfc");
  // A second manager over the same library and root that differs only in its host target.
  const EmulatorManager here = EmulatorManager::create(emulators_.root() / "library.sqlite",
                                                       emulators_.root(), HostTarget::unsupported)
                                   .value();
  const auto game = build_launch(here, game_, kLaunchSession, verify_installation);
  ASSERT_FALSE(game);
  EXPECT_EQ(game.error().code, "PACKAGE_UNAVAILABLE");
  const auto settings = build_configuration(here, "wii", kLaunchSession);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().code, "EMULATOR_ARCHITECTURE");
  // Neither refusal created the sessions folder.
  EXPECT_FALSE(stdfs::exists(emulators_.root() / "emulators/sessions"));
}

}  // namespace
}  // namespace launcher
