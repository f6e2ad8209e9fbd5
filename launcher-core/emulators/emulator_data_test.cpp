/*
 * Tests for locating, preparing, verifying and locking each emulator's data folder, and for the
 * portable link an emulator follows to it. Each test works in its own TempDir, so no test sees
 * another's folders or locks. Preparation, verification and locking are called on the same data
 * root and executable to show how they agree. The last test walks trees built to sit just inside
 * and just past the walk limits of verify_data_tree.
 */
#include "emulators/emulator_data.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/archive_builders.hpp"
#include "testing/result_code.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using fixtures::write_file_with_folders;
using testing::code_of;

// The home callback always yields the given path, so the RPCS3 folder on macOS is derived from it.
EmulatorOptions with_home(const stdfs::path& home) {
  EmulatorOptions options;
  options.home = [home] { return std::optional<stdfs::path>(home); };
  return options;
}

TEST(EmulatorData, PathsByKindAndHost) {
  EmulatorOptions options = with_home("/home/player");
  // Most kinds map to a folder under the data root's saves folder: melonDS to nds, eden to switch,
  // RPCS3 on Windows to ps3. Only RPCS3 on macOS leaves the root for the home folder.
  EXPECT_EQ(*data_path("/data", EmulatorKind::melon_ds, HostTarget::mac_arm64, options), "/data/saves/nds");
  EXPECT_EQ(*data_path("/data", EmulatorKind::eden, HostTarget::windows_x64, options), "/data/saves/switch");
  EXPECT_EQ(*data_path("/data", EmulatorKind::rpcs3, HostTarget::mac_arm64, options),
            "/home/player/Library/Application Support/rpcs3");
  EXPECT_EQ(*data_path("/data", EmulatorKind::rpcs3, HostTarget::windows_x64, options), "/data/saves/ps3");
  // PPSSPP has no profile for mac_arm64, so even the path is refused.
  EXPECT_EQ(data_path("/data", EmulatorKind::ppsspp, HostTarget::mac_arm64, options).error().code,
            "PROFILE_UNAVAILABLE");
  // Without a home, RPCS3 on macOS is an error rather than a fallback under the data root.
  options.home = [] { return std::nullopt; };
  EXPECT_EQ(data_path("/data", EmulatorKind::rpcs3, HostTarget::mac_x64, options).error().code,
            "SAVE_DIRECTORY_CHANGED");

  // Dolphin has no link on macOS: an empty optional, not an error.
  EXPECT_FALSE(*portable_binding("/x/Dolphin.app/Contents/MacOS/Dolphin", EmulatorKind::dolphin,
                                 HostTarget::mac_arm64));
  // For a macOS bundle the link sits beside the .app folder, so it is three levels above the
  // executable.
  EXPECT_EQ(*portable_binding("/x/melonDS.app/Contents/MacOS/melonDS", EmulatorKind::melon_ds,
                              HostTarget::mac_arm64),
            stdfs::path("/x/portable"));
  // On Windows, eden's link is a user entry beside its executable.
  EXPECT_EQ(*portable_binding("C/eden/eden.exe", EmulatorKind::eden, HostTarget::windows_x64),
            stdfs::path("C/eden/user"));
  // A melonDS executable outside a bundle layout gives no place for the link and is refused.
  EXPECT_EQ(code_of(portable_binding("/x/bin/melonDS", EmulatorKind::melon_ds, HostTarget::mac_arm64)),
            "SAVE_DIRECTORY_CHANGED");
  // An unsupported host is refused the same way, whatever the kind.
  EXPECT_EQ(code_of(portable_binding("/x/cemu", EmulatorKind::cemu, HostTarget::unsupported)),
            "SAVE_DIRECTORY_CHANGED");
}

// The lock is per data folder, refused a second time even in the holding process, and later locks
// reuse one file.
TEST(EmulatorData, LockIsExclusiveWithinTheProcessAndReused) {
  testing::TempDir dir;
  auto first = lock_emulator_data(dir.path(), EmulatorKind::melon_ds, HostTarget::windows_x64);
  ASSERT_TRUE(first) << first.error();
  auto second = lock_emulator_data(dir.path(), EmulatorKind::melon_ds, HostTarget::windows_x64);
  ASSERT_FALSE(second);
  // The failure is the ordinary running code, so a double lock looks like a running emulator.
  EXPECT_EQ(second.error().code, "EMULATOR_RUNNING");
  // Another kind has its own folder and lock.
  EXPECT_TRUE(lock_emulator_data(dir.path(), EmulatorKind::dolphin, HostTarget::windows_x64));
  first->release();
  struct stat before {};
  // The lock file stays in the data folder after release; its inode is read here to compare with
  // the next lock.
  ASSERT_EQ(::lstat((dir / "saves/nds/.launcher-session.lock").c_str(), &before), 0);
  auto again = lock_emulator_data(dir.path(), EmulatorKind::melon_ds, HostTarget::windows_x64);
  ASSERT_TRUE(again) << again.error();
  struct stat info {};
  ASSERT_EQ(::fstat(again->fd(), &info), 0);
  // Same inode: locking again opens the existing file instead of replacing it.
  EXPECT_EQ(info.st_ino, before.st_ino);
}

// A lock file that is a symbolic link is refused instead of being followed to its target.
TEST(EmulatorData, LinkedLockFileIsRefused) {
  testing::TempDir dir;
  write_file_with_folders(dir / "elsewhere", "");
  stdfs::create_directories(dir / "saves/ps2");
  stdfs::create_symlink(dir / "elsewhere", dir / "saves/ps2/.launcher-session.lock");
  auto lock = lock_emulator_data(dir.path(), EmulatorKind::pcsx2, HostTarget::windows_x64);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().code, "UNSAFE_MANAGED_PATH");
}

TEST(EmulatorData, AzaharBundleOnMacGetsItsLink) {
  testing::TempDir dir;
  stdfs::path root = dir / "data";
  stdfs::create_directories(root);
  stdfs::path exe = dir / "apps/Azahar.app/Contents/MacOS/azahar";
  write_file_with_folders(exe, "");
  auto prepared = prepare_emulator_data(root, EmulatorKind::azahar, exe, HostTarget::mac_arm64);
  ASSERT_TRUE(prepared) << prepared.error();
  // The recorded path is canonical, so it can be compared exactly at verification.
  EXPECT_EQ(*prepared, stdfs::canonical(root / "saves/3ds"));
  // The link's text is that canonical path itself, not a relative one.
  EXPECT_EQ(stdfs::read_symlink(dir / "apps/user"), *prepared);
  // A second preparation finds the link and only verifies it.
  EXPECT_TRUE(prepare_emulator_data(root, EmulatorKind::azahar, exe, HostTarget::mac_arm64));
  EXPECT_TRUE(verify_emulator_data(root, EmulatorKind::azahar, exe, HostTarget::mac_arm64, *prepared));

  // Other link text is a change even when it resolves to the same folder.
  stdfs::remove(dir / "apps/user");
  stdfs::create_symlink(root / "saves/../saves/3ds", dir / "apps/user");
  EXPECT_EQ(code_of(verify_emulator_data(root, EmulatorKind::azahar, exe, HostTarget::mac_arm64, *prepared)),
            "SAVE_DIRECTORY_CHANGED");

  // A real folder there is a conflict, and it is left as it was.
  stdfs::remove(dir / "apps/user");
  write_file_with_folders(dir / "apps/user/save.bin", "mine");
  // Preparation does not replace the folder that holds the user's file.
  EXPECT_EQ(code_of(prepare_emulator_data(root, EmulatorKind::azahar, exe, HostTarget::mac_arm64)),
            "SAVE_DIRECTORY_CONFLICT");
  EXPECT_EQ(code_of(verify_emulator_data(root, EmulatorKind::azahar, exe, HostTarget::mac_arm64, *prepared)),
            "SAVE_DIRECTORY_CONFLICT");
  EXPECT_TRUE(stdfs::is_regular_file(dir / "apps/user/save.bin"));
}

TEST(EmulatorData, Rpcs3PortableEntryAndChangedHome) {
  testing::TempDir dir;
  stdfs::path root = dir / "data";
  stdfs::create_directories(root);
  stdfs::path exe = dir / "rpcs3.app/Contents/MacOS/rpcs3";
  write_file_with_folders(exe, "");
  EmulatorOptions options = with_home(dir / "home-a");
  // The folder is created inside the home the options give, Library/Application Support/rpcs3.
  auto prepared = prepare_emulator_data(root, EmulatorKind::rpcs3, exe, HostTarget::mac_arm64, options);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(*prepared, stdfs::canonical(dir / "home-a/Library/Application Support/rpcs3"));
  EXPECT_TRUE(
      verify_emulator_data(root, EmulatorKind::rpcs3, exe, HostTarget::mac_arm64, *prepared, options));

  // The folder under the new home exists, yet verification fails because it differs from the
  // recorded path.
  stdfs::create_directories(dir / "home-b/Library/Application Support/rpcs3");
  EXPECT_EQ(code_of(verify_emulator_data(root, EmulatorKind::rpcs3, exe, HostTarget::mac_arm64, *prepared,
                                         with_home(dir / "home-b"))),
            "SAVE_DIRECTORY_CHANGED");

  // A changed home is read by the next preparation, which prepares there;
  // without a home there is nothing to prepare.
  auto moved =
      prepare_emulator_data(root, EmulatorKind::rpcs3, exe, HostTarget::mac_arm64, with_home(dir / "home-c"));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, stdfs::canonical(dir / "home-c/Library/Application Support/rpcs3"));
  // Copies the options and only drops the home, so the missing home alone causes the failure.
  EmulatorOptions homeless = options;
  homeless.home = [] { return std::nullopt; };
  EXPECT_EQ(code_of(prepare_emulator_data(root, EmulatorKind::rpcs3, exe, HostTarget::mac_arm64, homeless)),
            "SAVE_DIRECTORY_CHANGED");

  // A portable entry beside the executable refuses preparation before any
  // folder is made, and verification too; the entry stays.
  stdfs::create_directories(exe.parent_path() / "portable");
  EXPECT_EQ(code_of(prepare_emulator_data(root, EmulatorKind::rpcs3, exe, HostTarget::mac_arm64,
                                          with_home(dir / "home-d"))),
            "SAVE_DIRECTORY_CONFLICT");
  // The home folder was never created, which shows the portable check runs before any folder is
  // made.
  EXPECT_FALSE(stdfs::exists(dir / "home-d"));
  EXPECT_EQ(code_of(verify_emulator_data(root, EmulatorKind::rpcs3, exe, HostTarget::mac_arm64, *prepared,
                                         options)),
            "SAVE_DIRECTORY_CONFLICT");
  // The refusing entry is left in place.
  EXPECT_TRUE(stdfs::is_directory(exe.parent_path() / "portable"));
  // The same entry beside another emulator means nothing.
  EXPECT_TRUE(check_rpcs3_portable(exe, EmulatorKind::dolphin));
}

TEST(EmulatorData, TreeTable) {
  // code is the expected result of code_of, "ok" when the walk succeeds.
  struct Case {
    std::string name;
    void (*make)(const stdfs::path&);
    std::string code;
  };
  // Builds a chain of `depth` folders named d; a deeper call extends the same chain.
  auto nest = [](const stdfs::path& root, int depth) {
    stdfs::path path = root;
    for (int i = 0; i < depth; ++i) path /= "d";
    stdfs::create_directories(path);
  };
  // Puts files in folders of 1,000 named by i / 1000, each folder made at its first index; 99,900
  // files need folders 0 to 99.
  auto files = [](const stdfs::path& root, int count) {
    for (int i = 0; i < count; ++i) {
      stdfs::path folder = root / std::to_string(i / 1000);
      if (i % 1000 == 0) stdfs::create_directory(folder);
      std::ofstream(folder / std::to_string(i));
    }
  };
  std::vector<Case> cases = {
      {"plain", [](const stdfs::path& root) { write_file_with_folders(root / "a/b.sav", "x"); }, "ok"},
      {"hard link",
       [](const stdfs::path& root) {
         // A regular file with a second hard link is refused even though both names are inside the
         // folder.
         write_file_with_folders(root / "a.sav", "x");
         stdfs::create_hard_link(root / "a.sav", root / "b.sav");
       },
       "SAVE_DIRECTORY_UNSAFE"},
      {"link", [](const stdfs::path& root) { stdfs::create_directory_symlink("/", root / "up"); },
       "SAVE_DIRECTORY_UNSAFE"},
      {"fifo", [](const stdfs::path& root) { ::mkfifo((root / "pipe").c_str(), 0600); },
       "SAVE_DIRECTORY_UNSAFE"},
  };
  // Each case gets a fresh folder, so one case's entries never reach the next walk.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    c.make(dir.path());
    EXPECT_EQ(code_of(verify_data_tree(dir.path())), c.code);
  }
  {
    testing::TempDir dir;
    // A chain of 64 folders equals data_tree_max_depth and passes.
    nest(dir.path(), 64);
    EXPECT_TRUE(verify_data_tree(dir.path()));
    nest(dir.path(), 65);
    // One level past the depth limit is SAVE_DIRECTORY_UNSAFE, not the limit code used for
    // entries.
    EXPECT_EQ(code_of(verify_data_tree(dir.path())), "SAVE_DIRECTORY_UNSAFE");
  }
  {
    // 100 folders of 1,000 files, minus the folders themselves: 100,000 in all.
    testing::TempDir dir;
    // 99,900 files and 100 folders make exactly data_tree_max_entries, which still passes.
    files(dir.path(), 100000 - 100);
    EXPECT_TRUE(verify_data_tree(dir.path()));
    std::ofstream(dir / "one-more");
    // Entry 100,001 gives SAVE_DIRECTORY_LIMIT.
    EXPECT_EQ(code_of(verify_data_tree(dir.path())), "SAVE_DIRECTORY_LIMIT");
  }
  // A folder that cannot be opened is a file-system failure, not an unsafe tree.
  EXPECT_EQ(code_of(verify_data_tree("/nonexistent/launcher/folder")), "FILESYSTEM_ERROR");
}

}  // namespace
}  // namespace launcher
