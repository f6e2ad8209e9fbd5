#include "emulators/launch_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "emulators/advanced_command.hpp"
#include "emulators/emulator_checks.hpp"
#include "emulators/emulator_data.hpp"
#include "emulators/emulator_packages.hpp"
#include "emulators/emulator_profiles.hpp"
#include "store/store.hpp"
#include "support/digest.hpp"
#include "support/enum_text.hpp"
#include "testing/archive_builders.hpp"
#include "testing/executable_images.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tree_snapshot.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using fixtures::write_file;

constexpr std::string_view kSession = "0b5e7a61-0000-4000-8000-00000000000a";

// One entry of a reviewed package list made for a test.
struct ReviewedEntry {
  std::string id;
  std::string name;
  std::string version;
  HostTarget target;
  std::string entrypoint;
  std::string binary_sha256;
};

std::string reviewed_list(const std::vector<ReviewedEntry>& entries) {
  json::Value list = json::Value::array();
  for (const ReviewedEntry& entry : entries)
    list.push_back(json::Value{{"id", entry.id},
                               {"name", entry.name},
                               {"version", entry.version},
                               {"targets", json::Value::array({std::string(enum_text(entry.target))})},
                               {"url", "https://example.invalid/p"},
                               {"format", "zip"},
                               {"sizeBytes", 1},
                               {"sha256", std::string(64, 'c')},
                               {"maxExpandedBytes", 1},
                               {"entrypoint", entry.entrypoint},
                               {"binarySha256", entry.binary_sha256},
                               {"links", json::Value::object()},
                               {"license", "l"},
                               {"source", "s"},
                               {"observedAt", "o"}});
  return list.dump();
}

// The executable bytes a package for `host` holds.
std::string executable_for(HostTarget host, std::string_view tag) {
  switch (host) {
    case HostTarget::windows_x64:
      return fixtures::pe_x64(tag);
    case HostTarget::mac_x64:
      return fixtures::macho(fixtures::kCpuX86_64, tag);
    default:
      return fixtures::macho(fixtures::kCpuArm64, tag);
  }
}

class LaunchCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(root_);
    ASSERT_TRUE(CatalogStore::open(database_));
  }
  EmulatorManager manager(HostTarget host) {
    options_.reviewed_packages = list_;
    return EmulatorManager::create(database_, root_, host, options_).value();
  }
  // The profile's standalone emulator installed from a reviewed package as
  // package preparation leaves it, its data folder prepared, and registered.
  EmulatorRegistration register_standalone(std::string_view profile_id, HostTarget host) {
    const EmulatorProfile chosen = profile(profile_id).value();
    const std::string bytes = executable_for(host, profile_id);
    const std::string digest = sha256_hex(bytes);
    const std::string id = std::string(profile_id) + "-test";
    // On macOS a data folder's link stands beside the application bundle.
    const std::string entrypoint = host == HostTarget::windows_x64
                                       ? "Emulator/" + std::string(profile_id) + ".exe"
                                       : "Emulator.app/Contents/MacOS/" + std::string(profile_id);
    list_ = reviewed_list({{id, std::string(kind_display_name(chosen.kind)), std::string(chosen.version),
                            host, entrypoint, digest}});
    const EmulatorManager emulators = manager(host);
    const stdfs::path executable =
        emulators.root() / "emulators/packages" / id / std::string(64, 'c') / "content" / entrypoint;
    stdfs::create_directories(executable.parent_path());
    write_file(executable, bytes);

    EmulatorRegistration registration;
    registration.profile_id = std::string(profile_id);
    registration.binary = executable;
    registration.version = std::string(chosen.version);
    registration.binary_sha256 = digest;
    const auto data = prepare_emulator_data(emulators.root(), chosen.kind, executable, host, options_);
    EXPECT_TRUE(data) << data.error();
    if (data) registration.data_directory = *data;
    const auto verified = verify_registration(emulators, registration);
    EXPECT_TRUE(verified) << verified.error();
    EXPECT_TRUE(emulators.save_registration(registration));
    return registration;
  }

  testing::TempDir dir_;
  stdfs::path root_ = dir_ / "data";
  stdfs::path database_ = root_ / "library.sqlite";
  std::string list_ = "[]";
  EmulatorOptions options_;
};

TEST_F(LaunchCommands, ConfigurationOfEachStandaloneKind) {
  struct Case {
    std::string profile;
    HostTarget host;
    std::vector<std::string> args;  // "D" stands for the data folder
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
    const EmulatorRegistration registration = register_standalone(c.profile, c.host);
    const stdfs::path data = *registration.data_directory;
    const auto command = build_configuration(manager(c.host), c.profile, kSession);
    ASSERT_TRUE(command) << command.error();
    std::vector<OsString> args;
    for (const std::string& arg : c.args)
      args.push_back(arg == "D" ? data.native() : arg == "D/mlc01" ? (data / "mlc01").native() : arg);
    EXPECT_EQ(command->profile_id, c.profile);
    EXPECT_EQ(command->program, registration.binary);
    EXPECT_EQ(command->args, args);
    EXPECT_EQ(command->working_directory, data);
    std::map<std::string, OsString> environment;
    if (c.config_dir) environment["RPCS3_CONFIG_DIR"] = data.native() + "/";
    EXPECT_EQ(command->environment, environment);
  }
}

TEST_F(LaunchCommands, ConfigurationRefusals) {
  const EmulatorRegistration nds = register_standalone("nds", HostTarget::mac_arm64);
  const EmulatorManager emulators = manager(HostTarget::mac_arm64);
  // A basic profile is refused even with its emulator registered.
  EmulatorRegistration retroarch;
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
  for (const Case& c : std::vector<Case>{
           {"nds", "", invalid_session()},
           {"nds", "not-a-session", invalid_session()},
           {"nds", "0B5E7A61-0000-4000-8000-00000000000A", invalid_session()},
           {"nds", "../0b5e7a61-0000-4000-8000-00000000000a", invalid_session()},
           // The session id is looked at before the profile.
           {"dreamcast", "x", invalid_session()},
           {"dreamcast", std::string(kSession), profile_unavailable()},
           {"nes", std::string(kSession), integrated_profile()},
           {"psp", std::string(kSession), integrated_profile()},
           {"gamecube", std::string(kSession), configure_emulator_missing()},
       }) {
    SCOPED_TRACE(c.profile + " " + c.session);
    const std::vector<std::string> before = testing::snapshot_tree(root_);
    const auto command = build_configuration(emulators, c.profile, c.session);
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error(), c.error);
    EXPECT_EQ(testing::snapshot_tree(root_), before);
  }
  EXPECT_EQ(invalid_session().message, "Identificador de sessão inválido.");
  EXPECT_EQ(configure_emulator_missing().message, "Prepare este emulador antes de abrir a configuração.");
  EXPECT_EQ(integrated_profile().message, "Este perfil usa a preparação integrada do launcher.");

  // The registration is checked again: its error comes back unchanged.
  EmulatorRegistration changed = nds;
  changed.binary_sha256 = sha256_hex("another build");
  ASSERT_TRUE(emulators.save_registration(changed));
  EXPECT_EQ(build_configuration(emulators, "nds", kSession).error(), emulator_changed());
  EmulatorRegistration no_data = nds;
  no_data.data_directory.reset();
  ASSERT_TRUE(emulators.save_registration(no_data));
  EXPECT_EQ(build_configuration(emulators, "nds", kSession).error(), data_directory_pending());
}

TEST_F(LaunchCommands, PlayCommandByKind) {
  const EmulatorManager emulators = manager(HostTarget::mac_arm64);
  const stdfs::path game = emulators.root() / "installations/g/j/content/Game.ISO";
  EmulatorRegistration ppsspp;
  ppsspp.profile_id = "psp";
  ppsspp.binary = dir_ / "PPSSPP.app/Contents/MacOS/PPSSPP";
  ppsspp.memstick_directory = emulators.root() / "saves/psp";
  const auto psp = play_command(emulators, profile("psp").value(), ppsspp, "g", kSession, game);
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
  const auto wii = play_command(emulators, profile("wii").value(), dolphin, "g", kSession, game);
  ASSERT_TRUE(wii) << wii.error();
  EXPECT_EQ(wii->args.front(), "-u");
  EXPECT_EQ(wii->args.back(), game.native());
  EXPECT_EQ(wii->working_directory, *dolphin.data_directory);
  dolphin.data_directory.reset();
  EXPECT_EQ(play_command(emulators, profile("wii").value(), dolphin, "g", kSession, game).error(),
            launch_data_directory_pending());
}

}  // namespace
}  // namespace launcher
