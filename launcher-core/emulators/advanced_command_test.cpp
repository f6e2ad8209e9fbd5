/*
 * Tests advanced_command against a registration whose binary and data folder are fixed constants.
 * The first test walks a table of profile ids, each with or without a game, and checks the
 * program, argument list, working directory and environment on every host target. The second
 * checks which error comes back when the data folder is missing or a basic profile is given a
 * game, and pins both error messages.
 */
#include "emulators/advanced_command.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/enum_text.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;

// These are fixed paths, so the expected arguments can be written out literally. advanced_command
// copies the binary path without examining it.
const stdfs::path kData = "/data/saves/emulator";
const stdfs::path kBinary = "/data/emulators/packages/p/digest/content/Emulator";

// advanced_command reads only binary and data_directory; the other fields are filled but not read
// by it.
EmulatorRegistration registration_of(std::string_view profile_id) {
  EmulatorRegistration registration;
  registration.profile_id = std::string(profile_id);
  registration.binary = kBinary;
  registration.version = "1";
  registration.binary_sha256 = std::string(64, 'a');
  registration.data_directory = kData;
  return registration;
}

TEST(AdvancedCommand, ArgumentsByKindGameAndHost) {
  const std::string data = kData.native();
  struct Case {
    std::string profile;
    std::string game;  // empty: a configuration session
    std::vector<OsString> args;
  };
  // This is Dolphin's full list with a game: the data-folder arguments first, then the fixed
  // setting overrides, then -e with the game.
  const std::vector<OsString> dolphin_game = {"-u",
                                              data,
                                              "-b",
                                              "-C",
                                              "Dolphin.Display.Fullscreen=True",
                                              "-C",
                                              "Dolphin.Interface.ConfirmStop=False",
                                              "-C",
                                              "Dolphin.Analytics.PermissionAsked=True",
                                              "-C",
                                              "Dolphin.Analytics.Enabled=False",
                                              "-e",
                                              "/g/Game.rvz"};
  // With a game, the expected list is the data-folder arguments followed by the game arguments.
  // For example, ps2 with /g/Game.iso gives -datapath, data, -batch, -nogui, /g/Game.iso. The ps2
  // rows pin the -elf rule: .ELF and .elf take it, while game.elf.iso and a file named elf do not.
  // Kinds without data-folder arguments give an empty list in a settings session.
  const std::vector<Case> cases = {
      {"nds", "", {}},
      {"nds", "/g/Game.nds", {"/g/Game.nds"}},
      {"3ds", "", {}},
      {"3ds", "/g/Game.3ds", {"-f", "/g/Game.3ds"}},
      {"gamecube", "", {"-u", data}},
      {"gamecube", "/g/Game.rvz", dolphin_game},
      {"wii", "", {"-u", data}},
      {"ps2", "", {"-datapath", data}},
      {"ps2", "/g/Game.iso", {"-datapath", data, "-batch", "-nogui", "/g/Game.iso"}},
      {"ps2", "/g/game.ELF", {"-datapath", data, "-batch", "-nogui", "-elf", "/g/game.ELF"}},
      {"ps2", "/g/game.elf", {"-datapath", data, "-batch", "-nogui", "-elf", "/g/game.elf"}},
      {"ps2", "/g/game.elf.iso", {"-datapath", data, "-batch", "-nogui", "/g/game.elf.iso"}},
      {"ps2", "/g/elf", {"-datapath", data, "-batch", "-nogui", "/g/elf"}},
      {"wiiu", "", {"-m", data + "/mlc01"}},
      {"wiiu", "/g/Game.wua", {"-m", data + "/mlc01", "-g", "/g/Game.wua", "-f"}},
      {"switch", "", {}},
      {"switch", "/g/Game.nsp", {"-f", "-g", "/g/Game.nsp"}},
      {"ps3", "", {}},
      {"ps3", "/g/EBOOT.BIN", {"--no-gui", "/g/EBOOT.BIN"}},
      // The basic kinds have no data-folder arguments of their own.
      {"nes", "", {}},
      {"psp", "", {}},
  };
  for (const Case& c : cases) {
    // Every case runs on all four hosts with the same expected arguments, since only the
    // environment depends on the host.
    for (HostTarget host :
         {HostTarget::mac_arm64, HostTarget::mac_x64, HostTarget::windows_x64, HostTarget::unsupported}) {
      SCOPED_TRACE(c.profile + " " + (c.game.empty() ? "settings" : c.game) + " " +
                   std::string(enum_text(host)));
      const EmulatorProfile chosen = profile(c.profile).value();
      std::optional<stdfs::path> game;
      if (!c.game.empty()) game = c.game;
      const auto command = advanced_command(chosen, registration_of(c.profile), host, game);
      ASSERT_TRUE(command) << command.error();
      EXPECT_EQ(command->profile_id, c.profile);
      EXPECT_EQ(command->program, kBinary);
      EXPECT_EQ(command->args, c.args);
      EXPECT_EQ(command->working_directory, kData);
      std::map<std::string, OsString> environment;
      // The variable is expected only for ps3 on windows_x64, with a slash appended after the data
      // folder.
      if (c.profile == "ps3" && host == HostTarget::windows_x64) environment["RPCS3_CONFIG_DIR"] = data + "/";
      EXPECT_EQ(command->environment, environment);
    }
  }
}

TEST(AdvancedCommand, Refusals) {
  struct Case {
    std::string profile;
    bool data_folder;
    bool game;
    LauncherError error;
  };
  // nes and psp have both a data folder and a game, so they reach the basic-kind refusal. Every
  // row runs on windows_x64 only.
  for (const Case& c : std::vector<Case>{
           {"nes", true, true, other_launch_flow()},
           {"psp", true, true, other_launch_flow()},
           // The data folder is looked at first, with or without a game.
           {"nes", false, true, launch_data_directory_pending()},
           {"nds", false, false, launch_data_directory_pending()},
           {"ps3", false, true, launch_data_directory_pending()},
       }) {
    SCOPED_TRACE(c.profile);
    EmulatorRegistration registration = registration_of(c.profile);
    // Clearing only the data folder is enough to get the pending error; everything else stays as
    // registration_of set it.
    if (!c.data_folder) registration.data_directory.reset();
    std::optional<stdfs::path> game;
    if (c.game) game = "/g/Game.iso";
    const auto command =
        advanced_command(profile(c.profile).value(), registration, HostTarget::windows_x64, game);
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error(), c.error);
  }
  // The comparisons above use the whole error; these two lines pin the text the user sees.
  EXPECT_EQ(launch_data_directory_pending().message, "Prepare a pasta de dados deste emulador.");
  EXPECT_EQ(other_launch_flow().message, "Este perfil usa outro fluxo de execução.");
}

}  // namespace
}  // namespace launcher
