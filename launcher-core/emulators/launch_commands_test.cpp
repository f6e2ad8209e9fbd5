/*
 * Exercises build_configuration and play_command against EmulatorBed fixtures, one per host,
 * created lazily under a temporary folder. Table-driven cases compare the whole LaunchCommand
 * (program, args, working directory, environment) with the registration the bed wrote. Refusal
 * cases also snapshot the emulator root before and after each call, to show that a refused request
 * creates nothing. play_command is called directly with hand-built registrations and a game path
 * that is never created on disk, so the commands are built without the game file existing.
 */
#include "emulators/launch_commands.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emulators/advanced_command.hpp"
#include "emulators/emulator_checks.hpp"
#include "emulators/emulator_profiles.hpp"
#include "support/digest.hpp"
#include "support/enum_text.hpp"
#include "testing/archive_builders.hpp"
#include "testing/emulator_bed.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tree_snapshot.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using testing::kLaunchSession;

// Holds up to four beds, one per HostTarget, all under dir_, which outlives none of them since
// both are members destroyed together.
class LaunchCommands : public ::testing::Test {
 protected:
  // A bed of its own for each host, below this test's folder.
  testing::EmulatorBed& bed(HostTarget host) {
    // The enum value is the slot in beds_, so HostTarget values must stay below the array's size
    // of 4.
    const auto index = static_cast<std::size_t>(host);
    if (!beds_[index]) {
      // Each host gets a folder named by enum_text, so two hosts never share registrations or
      // data.
      const stdfs::path folder = dir_ / std::string(enum_text(host));
      stdfs::create_directories(folder);
      beds_[index] = std::make_unique<testing::EmulatorBed>(folder, host);
    }
    return *beds_[index];
  }

  testing::TempDir dir_;
  std::array<std::unique_ptr<testing::EmulatorBed>, 4> beds_;
};

// One configuration command per standalone profile, on the host the case names, compared field by
// field.
TEST_F(LaunchCommands, ConfigurationOfEachStandaloneKind) {
  struct Case {
    std::string profile;
    HostTarget host;
    std::vector<std::string> args;  // "D" stands for the data folder
    // Whether the command should carry RPCS3_CONFIG_DIR pointing at the data folder.
    bool config_dir;
  };
  for (const Case& c : std::vector<Case>{
           {"nds", HostTarget::mac_arm64, {}, false},
           {"3ds", HostTarget::mac_x64, {}, false},
           {"gamecube", HostTarget::mac_arm64, {"-u", "D"}, false},
           {"ps2", HostTarget::windows_x64, {"-datapath", "D"}, false},
           {"wiiu", HostTarget::mac_arm64, {"-m", "D/mlc01"}, false},
           {"switch", HostTarget::windows_x64, {}, false},
           {"ps3", HostTarget::windows_x64, {}, true},
       }) {
    SCOPED_TRACE(c.profile + " " + std::string(enum_text(c.host)));
    // The bed registers the profile with a data_directory, which the expected args and working
    // directory are built from.
    const EmulatorRegistration registration = bed(c.host).register_profile(c.profile);
    const stdfs::path data = *registration.data_directory;
    const auto command = build_configuration(bed(c.host).manager(), c.profile, kLaunchSession);
    ASSERT_TRUE(command) << command.error();
    std::vector<OsString> args;
    for (const std::string& arg : c.args)
      args.push_back(arg == "D" ? data.native() : arg == "D/mlc01" ? (data / "mlc01").native() : arg);
    EXPECT_EQ(command->profile_id, c.profile);
    EXPECT_EQ(command->program, registration.binary);
    EXPECT_EQ(command->args, args);
    EXPECT_EQ(command->working_directory, data);
    std::map<std::string, OsString> environment;
    // The variable is the data folder with a trailing slash appended; every other case expects an
    // empty environment.
    if (c.config_dir) environment["RPCS3_CONFIG_DIR"] = data.native() + "/";
    EXPECT_EQ(command->environment, environment);
  }
}

TEST_F(LaunchCommands, ConfigurationRefusals) {
  const EmulatorRegistration nds = bed(HostTarget::mac_arm64).register_profile("nds");
  const EmulatorManager& emulators = bed(HostTarget::mac_arm64).manager();
  const stdfs::path root = emulators.root();
  // A basic profile is refused even with its emulator registered.
  EmulatorRegistration retroarch;
  // A complete nes registration with placeholder paths and digests, so that the nes refusal below
  // cannot come from a missing registration.
  retroarch.profile_id = "nes";
  retroarch.binary = dir_ / "RetroArch";
  retroarch.core = dir_ / "fceumm_libretro.dylib";
  retroarch.version = "1.22.2";
  retroarch.binary_sha256 = std::string(64, 'a');
  retroarch.core_sha256 = std::string(64, 'b');
  retroarch.core_identity_verified = true;
  ASSERT_TRUE(emulators.save_registration(retroarch));

  struct Case {
    std::string profile;
    std::string session;
    LauncherError error;
  };
  // Each case pairs a profile and a session id with the exact error expected.
  for (const Case& c : std::vector<Case>{
           {"nds", "", invalid_session()},
           {"nds", "not-a-session", invalid_session()},
           {"nds", "0B5E7A61-0000-4000-8000-00000000000A", invalid_session()},
           {"nds", "../0b5e7a61-0000-4000-8000-00000000000a", invalid_session()},
           // The session id is looked at before the profile.
           {"dreamcast", "x", invalid_session()},
           {"dreamcast", std::string(kLaunchSession), profile_unavailable()},
           {"nes", std::string(kLaunchSession), integrated_profile()},
           {"psp", std::string(kLaunchSession), integrated_profile()},
           {"gamecube", std::string(kLaunchSession), configure_emulator_missing()},
       }) {
    SCOPED_TRACE(c.profile + " " + c.session);
    // The root's tree before and after must match: no refusal may create folders or files.
    const std::vector<std::string> before = testing::snapshot_tree(root);
    const auto command = build_configuration(emulators, c.profile, c.session);
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error(), c.error);
    EXPECT_EQ(testing::snapshot_tree(root), before);
  }
  // The messages are pinned as well as the codes, since they are the text the user sees.
  EXPECT_EQ(invalid_session().message, "Identificador de sessão inválido.");
  EXPECT_EQ(configure_emulator_missing().message, "Prepare este emulador antes de abrir a configuração.");
  EXPECT_EQ(integrated_profile().message, "Este perfil usa a preparação integrada do launcher.");

  // The registration is checked again: its error comes back unchanged.
  EmulatorRegistration changed = nds;
  // A different binary digest makes the recheck report emulator_changed.
  changed.binary_sha256 = sha256_hex("another build");
  ASSERT_TRUE(emulators.save_registration(changed));
  EXPECT_EQ(build_configuration(emulators, "nds", kLaunchSession).error(), emulator_changed());
  EmulatorRegistration no_data = nds;
  // Without a data folder the recheck reports data_directory_pending.
  no_data.data_directory.reset();
  ASSERT_TRUE(emulators.save_registration(no_data));
  EXPECT_EQ(build_configuration(emulators, "nds", kLaunchSession).error(), data_directory_pending());
}

// Builds a PPSSPP command and a standalone command directly from hand-made registrations.
TEST_F(LaunchCommands, PlayCommandByKind) {
  const EmulatorManager& emulators = bed(HostTarget::mac_arm64).manager();
  // This path is never created; play_command builds both commands without touching it.
  const stdfs::path game = emulators.root() / "installations/g/j/content/Game.ISO";
  EmulatorRegistration ppsspp;
  ppsspp.profile_id = "psp";
  ppsspp.binary = dir_ / "PPSSPP.app/Contents/MacOS/PPSSPP";
  // Set to show that it is not used: neither args nor working directory mention it.
  ppsspp.memstick_directory = emulators.root() / "saves/psp";
  const auto psp = play_command(emulators, profile("psp").value(), ppsspp, "g", kLaunchSession, game);
  ASSERT_TRUE(psp) << psp.error();
  EXPECT_EQ(psp->profile_id, "psp");
  EXPECT_EQ(psp->program, ppsspp.binary);
  EXPECT_EQ(psp->args, (std::vector<OsString>{"--escape-exit", game.native()}));
  EXPECT_EQ(psp->working_directory, emulators.root());
  EXPECT_TRUE(psp->environment.empty());
  // PPSSPP keeps its saves where it chose: nothing is created for it.
  EXPECT_FALSE(stdfs::exists(emulators.root() / "emulators/sessions"));
  EXPECT_FALSE(stdfs::exists(emulators.root() / "saves"));

  EmulatorRegistration dolphin;
  dolphin.profile_id = "wii";
  dolphin.binary = dir_ / "Dolphin";
  dolphin.data_directory = emulators.root() / "saves/dolphin";
  const auto wii = play_command(emulators, profile("wii").value(), dolphin, "g", kLaunchSession, game);
  ASSERT_TRUE(wii) << wii.error();
  // A standalone Wii command starts with -u (its data folder follows) and ends with the game.
  EXPECT_EQ(wii->args.front(), "-u");
  EXPECT_EQ(wii->args.back(), game.native());
  EXPECT_EQ(wii->working_directory, *dolphin.data_directory);
  // With no data folder, play_command gives launch_data_directory_pending, a different error from
  // the configuration path's data_directory_pending.
  dolphin.data_directory.reset();
  EXPECT_EQ(play_command(emulators, profile("wii").value(), dolphin, "g", kLaunchSession, game).error(),
            launch_data_directory_pending());
}

}  // namespace
}  // namespace launcher
