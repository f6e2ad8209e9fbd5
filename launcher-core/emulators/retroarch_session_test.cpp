/*
 * Exercises retroarch_session_command against temporary data folders and compares what it writes
 * with golden files. The fixture builds an EmulatorManager per host, a registration with a core
 * path that is never created, and optionally a RetroArch application bundle whose assets.zip must
 * be unpacked into prepared resources. Golden files carry @ROOT@ and @RESOURCES@ placeholders that
 * are replaced by the paths of each run. The tests also cover a missing core, quoted and
 * backslashed data roots, a reused session id and a linked save folder.
 */
#include "emulators/retroarch_session.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "emulators/config_path.hpp"
#include "support/enum_text.hpp"
#include "testing/archive_builders.hpp"
#include "testing/emulator_bed.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using fixtures::read_file;
using fixtures::run_tool;
using fixtures::write_file;
using testing::kLaunchSession;

// LAUNCHER_FIXTURES_DIR comes from the build; the golden .cfg and .opt files live in its retroarch
// subfolder.
const stdfs::path kGoldens = stdfs::path(LAUNCHER_FIXTURES_DIR) / "retroarch";
// Used as the game id, so the saves folder is expected at
// saves/7f1c5a2e-0000-4000-8000-000000000001/states.
constexpr std::string_view kRetroArchGame = "7f1c5a2e-0000-4000-8000-000000000001";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not scanned again; e.g. "a\\b\\c" with "\\" to "/" gives "a/b/c" in two steps.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Every regular file below `folder`, relative, "/"-separated.
std::set<std::string> files_below(const stdfs::path& folder) {
  std::set<std::string> found;
  // lexically_relative followed by generic_string yields "/"-separated names, so "Beetle VB/Beetle
  // VB.opt" compares equal on every host.
  for (const auto& entry : stdfs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) found.insert(entry.path().lexically_relative(folder).generic_string());
  return found;
}

class RetroArchSession : public ::testing::Test {
 protected:
  EmulatorManager manager(HostTarget host, const stdfs::path& root) {
    // The database sits in dir_, outside root, so the remove_all(root_) between cases leaves it in
    // place.
    stdfs::create_directories(root);
    return EmulatorManager::create(dir_ / "library.sqlite", root, host).value();
  }
  EmulatorRegistration registration(std::string_view profile_id, const stdfs::path& binary) {
    EmulatorRegistration registration;
    registration.profile_id = std::string(profile_id);
    registration.binary = binary;
    // The core file is never created; the command only carries its path, and the tests compare
    // registered.core->native() against args[1].
    registration.core = dir_ / "cores" / "core_libretro.dylib";
    registration.version = "1.22.2";
    registration.binary_sha256 = std::string(64, 'a');
    registration.core_sha256 = std::string(64, 'b');
    registration.core_identity_verified = true;
    return registration;
  }
  // A RetroArch application bundle whose assets.zip holds a small tree.
  stdfs::path bundled_retroarch() {
    const stdfs::path tree = dir_ / "assets-tree";
    // Each file's content is its own relative path, so the unpacked tree is small and predictable.
    for (const char* file : {"assets/xmb/icon.png", "autoconfig/pad.cfg", "info/core.info"}) {
      stdfs::create_directories((tree / file).parent_path());
      write_file(tree / file, file);
    }
    const stdfs::path app = dir_ / "Apps" / "RetroArch.app";
    stdfs::create_directories(app / "Contents/Resources");
    stdfs::create_directories(app / "Contents/MacOS");
    write_file(app / "Contents/MacOS/RetroArch", "binary");
    // The zip tool runs inside the tree with ".", so archive entries are relative (assets/...,
    // autoconfig/..., info/...); the test needs zip on the PATH.
    EXPECT_EQ(run_tool({"zip", "-q", "-r", (app / "Contents/Resources/assets.zip").string(), "."}, tree), 0);
    return app / "Contents/MacOS/RetroArch";
  }
  // With no resources given, @RESOURCES@ is replaced by an empty string, which leaves goldens
  // without that placeholder unchanged.
  std::string golden(const std::string& name, const stdfs::path& root, const stdfs::path& resources = {}) {
    std::string text = read_file(kGoldens / name);
    text = replace_all(text, "@ROOT@", root.native());
    return replace_all(text, "@RESOURCES@", resources.native());
  }

  // Declared before root_ and plain_binary_, which are built from it; members initialise in
  // declaration order, so moving this field below them would use an unconstructed TempDir.
  testing::TempDir dir_;
  stdfs::path root_ = dir_ / "data";
  // Never created on disk; retroarch_resources then finds no bundle, which is the plain.cfg case.
  stdfs::path plain_binary_ = dir_ / "bin" / "retroarch";
};

TEST_F(RetroArchSession, GoldenFiles) {
  struct Case {
    std::string profile;
    HostTarget host;
    bool resources;
    std::string config;
    std::string options_file;  // relative to the session folder, empty for none
    std::string options_golden;
  };
  for (const Case& c : std::vector<Case>{
           {"nes", HostTarget::mac_arm64, false, "plain.cfg", "", ""},
           {"nes", HostTarget::mac_arm64, true, "resources.cfg", "", ""},
           {"n64", HostTarget::mac_arm64, false, "n64-macArm64.cfg", "Mupen64Plus-Next/Mupen64Plus-Next.opt",
            "n64-macArm64.opt"},
           {"n64", HostTarget::mac_x64, false, "n64-macX64.cfg", "", ""},
           {"n64", HostTarget::windows_x64, false, "n64-macX64.cfg", "", ""},
           {"virtualboy", HostTarget::mac_x64, false, "virtualboy.cfg", "Beetle VB/Beetle VB.opt",
            "virtualboy.opt"},
           {"virtualboy", HostTarget::windows_x64, false, "virtualboy.cfg", "Beetle VB/Beetle VB.opt",
            "virtualboy.opt"},
       }) {
    SCOPED_TRACE(c.config + " " + std::string(enum_text(c.host)));
    // Every case uses the same kLaunchSession id, and a session id works only once, so the data
    // root is wiped before each case.
    stdfs::remove_all(root_);
    const EmulatorManager emulators = manager(c.host, root_);
    const stdfs::path binary = c.resources ? bundled_retroarch() : plain_binary_;
    const EmulatorRegistration registered = registration(c.profile, binary);
    // The game file is never created; it only passes through to args[2].
    const stdfs::path game = root_ / "installations/g/j/content/Game.bin";

    const auto command = retroarch_session_command(emulators, profile(c.profile).value(), registered,
                                                   kRetroArchGame, kLaunchSession, game);
    ASSERT_TRUE(command) << command.error();

    const stdfs::path root = emulators.root();
    const stdfs::path session = root / "emulators/sessions" / kLaunchSession;
    stdfs::path resources;
    if (c.resources) {
      const stdfs::path versions = root / "emulators/retroarch-resources";
      // The version folder name is not known to the test, so it takes the content folder of the
      // directory found there; with one prepared version that is the only one.
      for (const auto& entry : stdfs::directory_iterator(versions))
        if (entry.is_directory()) resources = entry.path() / "content";
      ASSERT_FALSE(resources.empty());
    }
    EXPECT_EQ(read_file(session / "retroarch.cfg"), golden(c.config, root, resources));
    std::set<std::string> expected_files = {"retroarch.cfg"};
    if (!c.options_file.empty()) {
      expected_files.insert(c.options_file);
      EXPECT_EQ(read_file(session / c.options_file), golden(c.options_golden, root));
    }
    // Set equality also proves that nothing else, such as unpacked assets or a saved config, lands
    // in the session folder.
    EXPECT_EQ(files_below(session), expected_files);
    for (const char* folder : {"saves/7f1c5a2e-0000-4000-8000-000000000001/states", "emulators/system"})
      EXPECT_TRUE(stdfs::is_directory(root / folder)) << folder;
    EXPECT_TRUE(stdfs::is_directory(root / "emulators/system" / c.profile));

    EXPECT_EQ(command->profile_id, c.profile);
    EXPECT_EQ(command->program, binary);
    EXPECT_EQ(command->args, (std::vector<OsString>{"-L", registered.core->native(), game.native(),
                                                    "--config", (session / "retroarch.cfg").native()}));
    EXPECT_EQ(command->working_directory, root);
    EXPECT_TRUE(command->environment.empty());
  }
}

TEST_F(RetroArchSession, CoreMissingAfterTheFilesWereWritten) {
  for (const std::string profile_id : {"nes", "virtualboy"}) {
    SCOPED_TRACE(profile_id);
    stdfs::remove_all(root_);
    const EmulatorManager emulators = manager(HostTarget::mac_arm64, root_);
    EmulatorRegistration registered = registration(profile_id, plain_binary_);
    // With the core cleared, the call must fail only after writing: the config matches the golden
    // for the profile, and for virtualboy the options file exists too.
    registered.core.reset();
    const auto command = retroarch_session_command(emulators, profile(profile_id).value(), registered,
                                                   kRetroArchGame, kLaunchSession, root_ / "Game.vb");
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error(), launch_core_missing());
    EXPECT_EQ(command.error().message, "Selecione o core deste console.");
    const stdfs::path session = emulators.root() / "emulators/sessions" / kLaunchSession;
    EXPECT_EQ(read_file(session / "retroarch.cfg"),
              golden(profile_id == "nes" ? "plain.cfg" : "virtualboy.cfg", emulators.root()));
    if (profile_id == "virtualboy") {
      EXPECT_TRUE(stdfs::is_regular_file(session / "Beetle VB/Beetle VB.opt"));
    }
  }
}

TEST_F(RetroArchSession, DataRootQuoteRefusedBackslashWrittenAsSlash) {
  // A quote could end the value early and let the rest of the path set
  // another key: refused, after the folders were made.
  const stdfs::path quoted = dir_ / "da\"ta";
  // The quote is part of the data root, so every path written into the config would contain it.
  const EmulatorManager refused = manager(HostTarget::mac_arm64, quoted);
  const auto command =
      retroarch_session_command(refused, profile("nes").value(), registration("nes", plain_binary_),
                                kRetroArchGame, kLaunchSession, quoted / "Game.nes");
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error(), config_path_unsafe());
  // The folders, including the session folder, are created before config_path refuses the quoted
  // path, so the folder exists but holds no retroarch.cfg.
  EXPECT_TRUE(stdfs::is_directory(refused.root() / "emulators/sessions" / kLaunchSession));
  EXPECT_FALSE(stdfs::exists(refused.root() / "emulators/sessions" / kLaunchSession / "retroarch.cfg"));

  const stdfs::path backslash = dir_ / "da\\ta";
  const EmulatorManager emulators = manager(HostTarget::mac_arm64, backslash);
  const stdfs::path game = emulators.root() / "Game.nes";
  const auto built =
      retroarch_session_command(emulators, profile("nes").value(), registration("nes", plain_binary_),
                                kRetroArchGame, kLaunchSession, game);
  ASSERT_TRUE(built) << built.error();
  const stdfs::path session = emulators.root() / "emulators/sessions" / kLaunchSession;
  const std::string slashed = replace_all(emulators.root().native(), "\\", "/");
  // Inside the config every backslash of the root has become a slash, so the golden is filled with
  // the slashed root.
  EXPECT_EQ(read_file(session / "retroarch.cfg"), golden("plain.cfg", slashed));
  EXPECT_EQ(built->args[2], game.native());
  EXPECT_EQ(built->args[4], (session / "retroarch.cfg").native());
  // The command arguments are not rewritten: the config path passed to RetroArch keeps its
  // backslash.
  EXPECT_NE(built->args[4].find('\\'), std::string::npos);
}

TEST_F(RetroArchSession, ASessionIdIsUsedOnce) {
  const EmulatorManager emulators = manager(HostTarget::mac_arm64, root_);
  const auto first =
      retroarch_session_command(emulators, profile("nes").value(), registration("nes", plain_binary_),
                                kRetroArchGame, kLaunchSession, root_ / "Game.nes");
  ASSERT_TRUE(first) << first.error();
  const stdfs::path config = emulators.root() / "emulators/sessions" / kLaunchSession / "retroarch.cfg";
  const std::string written = read_file(config);
  const auto second =
      retroarch_session_command(emulators, profile("snes").value(), registration("snes", plain_binary_),
                                kRetroArchGame, kLaunchSession, root_ / "Game.sfc");
  EXPECT_FALSE(second);
  EXPECT_EQ(read_file(config), written);
}

TEST_F(RetroArchSession, LinkedSaveFolderRefused) {
  const EmulatorManager emulators = manager(HostTarget::mac_arm64, root_);
  stdfs::create_directories(dir_ / "elsewhere");
  stdfs::create_directories(emulators.root() / "saves");
  // The game's saves folder is a link to a folder outside the data root.
  stdfs::create_directory_symlink(dir_ / "elsewhere", emulators.root() / "saves" / kRetroArchGame);
  const auto command =
      retroarch_session_command(emulators, profile("nes").value(), registration("nes", plain_binary_),
                                kRetroArchGame, kLaunchSession, root_ / "Game.nes");
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().code, "UNSAFE_MANAGED_PATH");
  // Refusing the link happens before any folder or file is made through it, so the link target
  // stays empty.
  EXPECT_TRUE(stdfs::is_empty(dir_ / "elsewhere"));
}

}  // namespace
}  // namespace launcher
