/*
 * Tests how a RetroArch executable's bundle is found and how its assets.zip is extracted, checked
 * and guarded. The fixture builds a fake RetroArch.app whose assets.zip the zip tool packs from a
 * temporary tree. Each test then calls retroarch_resources against a data root inside the same
 * temporary folder. The tests check result codes and read the receipt. They count the entries of
 * the resources and staging folders to show what a call left behind.
 */
#include "emulators/emulator_resources.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "records/installation.hpp"
#include "support/file_lock.hpp"
#include "testing/archive_builders.hpp"
#include "testing/result_code.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tree_snapshot.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using fixtures::read_file;
using fixtures::run_tool;
using fixtures::write_file;
using testing::code_of;
using testing::count_entries;

// One temporary folder serves a whole test. bundle() rebuilds the same tree and the same
// RetroArch.app on every call, so a table of cases can swap archives in place. root_ and
// resources_ name where the code under test is expected to put its folders.
class RetroArchResources : public ::testing::Test {
 protected:
  // A RetroArch bundle whose assets.zip packs `files` (and `links`) with zip.
  stdfs::path bundle(const std::vector<std::pair<std::string, std::string>>& files,
                     const std::vector<std::pair<std::string, std::string>>& links = {}) {
    const stdfs::path tree = dir_ / "tree";
    // The tree is cleared first so files from a previous case never reach the next archive.
    stdfs::remove_all(tree);
    stdfs::create_directories(tree);
    for (const auto& [path, bytes] : files) {
      stdfs::create_directories((tree / path).parent_path());
      write_file(tree / path, bytes);
    }
    // Each link is created at `path` pointing at `target`, relative to the link's own folder.
    for (const auto& [path, target] : links) stdfs::create_symlink(target, tree / path);
    const stdfs::path app = dir_ / "Apps" / "RetroArch.app";
    stdfs::create_directories(app / "Contents/Resources");
    stdfs::create_directories(app / "Contents/MacOS");
    write_file(app / "Contents/MacOS/RetroArch", "binary");
    // zip adds to an archive that already exists, so the old one is removed to keep earlier
    // entries out.
    stdfs::remove(app / "Contents/Resources/assets.zip");
    // -y stores links as links instead of following them. Running in `tree` makes entry names
    // relative, such as "assets/xmb/icon.png".
    EXPECT_EQ(
        run_tool({"zip", "-q", "-r", "-y", (app / "Contents/Resources/assets.zip").string(), "."}, tree), 0);
    // The executable lies two levels inside RetroArch.app, so application_bundle returns
    // dir_/Apps/RetroArch.app.
    return app / "Contents/MacOS/RetroArch";
  }
  // Three regular files, so a receipt must list three entries. One lies under assets/, which the
  // "no assets" case shows the code requires.
  const std::vector<std::pair<std::string, std::string>> kFiles = {{"assets/xmb/icon.png", "png"},
                                                                   {"info/fceumm_libretro.info", "info"},
                                                                   {"database/rdb/Nintendo.rdb", "rdb"}};

  testing::TempDir dir_;
  // Members are initialised in declaration order, so root_ is built from dir_ only because dir_ is
  // declared first.
  stdfs::path root_ = dir_ / "data";
  stdfs::path resources_ = root_ / "emulators" / "retroarch-resources";
};

// Only an exact lowercase ".app" counts, the innermost bundle wins, the executable may itself be
// the bundle, and a relative path stays relative.
TEST(ApplicationBundle, DeepestDotAppOnly) {
  struct Case {
    std::string executable;
    std::optional<std::string> bundle;
  };
  for (const Case& c : std::vector<Case>{
           {"/Apps/RetroArch.app/Contents/MacOS/RetroArch", "/Apps/RetroArch.app"},
           {"/Apps/Outer.app/Contents/Inner.app/Contents/MacOS/RetroArch",
            "/Apps/Outer.app/Contents/Inner.app"},
           {"/Apps/RetroArch.APP/Contents/MacOS/RetroArch", std::nullopt},
           {"C:/RetroArch-Win64/retroarch.exe", std::nullopt},
           {"/Apps/RetroArch-Win64/retroarch.exe", std::nullopt},
           {"/Apps/Tool.app", "/Apps/Tool.app"},
           {"relative/X.app/x", "relative/X.app"},
       }) {
    SCOPED_TRACE(c.executable);
    const auto found = application_bundle(c.executable);
    // Comparing as optional strings shows both a missing result and a wrong path in the failure
    // message.
    EXPECT_EQ(found ? std::optional<std::string>(found->string()) : std::nullopt, c.bundle);
  }
}

TEST_F(RetroArchResources, ExtractedOnceThenOnlyChecked) {
  stdfs::create_directories(root_);
  // No bundle: nothing happens, no folder is made.
  const auto windows = retroarch_resources(root_, dir_ / "RetroArch-Win64/retroarch.exe");
  ASSERT_TRUE(windows) << windows.error();
  // A success holding none, with no emulators folder made, shows the bundle is looked for before
  // anything is written.
  EXPECT_FALSE(*windows);
  EXPECT_FALSE(stdfs::exists(root_ / "emulators"));

  const stdfs::path executable = bundle(kFiles);
  const auto first = retroarch_resources(root_, executable);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  EXPECT_EQ(read_file(**first / "assets/xmb/icon.png"), "png");
  // The content folder sits at resources_/<version>/content, so two parent steps reach resources_.
  EXPECT_EQ(first->value().parent_path().parent_path(), resources_);
  const auto receipt =
      installed_files_from_json_text(read_file(first->value().parent_path() / "receipt.json"));
  ASSERT_TRUE(receipt);
  // The receipt lists the three packed files and no folder entries.
  EXPECT_EQ(receipt->size(), kFiles.size());

  const std::size_t staged = count_entries(root_ / "emulators/staging");
  // The same path, with the staging count unchanged, shows an existing version folder is only
  // checked and not extracted again.
  const auto second = retroarch_resources(root_, executable);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(count_entries(root_ / "emulators/staging"), staged);

  // Missing archive: the hashing's error.
  stdfs::remove(executable.parent_path().parent_path() / "Resources/assets.zip");
  // The version is named by the archive's hash, so the archive is read on every call, even once
  // extracted.
  EXPECT_EQ(code_of(retroarch_resources(root_, executable)), "FILESYSTEM_ERROR");
}

TEST_F(RetroArchResources, AChangedFolderKeepsFailing) {
  stdfs::create_directories(root_);
  const stdfs::path executable = bundle(kFiles);
  const stdfs::path content = retroarch_resources(root_, executable).value().value();
  const stdfs::path version = content.parent_path();
  const stdfs::path pristine = dir_ / "pristine";
  // A pristine copy lets each case start from the untouched extraction.
  stdfs::copy(version, pristine, stdfs::copy_options::recursive);
  const std::string receipt = read_file(version / "receipt.json");

  struct Case {
    std::string name;
    std::function<void()> change;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{
           {"a file added", [&] { write_file(content / "assets/extra", "x"); }, "EMULATOR_RESOURCES"},
           {"a file removed", [&] { stdfs::remove(content / "info/fceumm_libretro.info"); },
            "EMULATOR_RESOURCES"},
           {"a file changed", [&] { write_file(content / "assets/xmb/icon.png", "PNG"); },
            "EMULATOR_RESOURCES"},
           {"a file grown", [&] { write_file(content / "assets/xmb/icon.png", "png!"); },
            "EMULATOR_RESOURCES"},
           {"a path listed twice",
            [&] {
              // This takes the first receipt object from after '[' through its first '}'. Then "["
              // + entry + "," + rest lists that object twice. For example, "[{a},{b}]" becomes
              // "[{a},{a},{b}]".
              const std::string entry = receipt.substr(1, receipt.find('}'));
              stdfs::remove(version / "receipt.json");
              write_file(version / "receipt.json", "[" + entry + "," + receipt.substr(1));
            },
            "EMULATOR_RESOURCES"},
           {"an empty receipt",
            [&] {
              stdfs::remove(version / "receipt.json");
              write_file(version / "receipt.json", "[]");
            },
            "EMULATOR_RESOURCES"},
           {"a link added", [&] { stdfs::create_symlink("xmb", content / "assets/link"); },
            "INSTALLATION_CHANGED"},
       }) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(version);
    // The folder is restored and shown to pass before the change, so each failure comes from the
    // change alone.
    stdfs::copy(pristine, version, stdfs::copy_options::recursive);
    ASSERT_TRUE(retroarch_resources(root_, executable));
    c.change();
    // The version folder is never prepared again: every call fails alike.
    for (int call = 0; call < 2; ++call) EXPECT_EQ(code_of(retroarch_resources(root_, executable)), c.code);
  }
}

TEST_F(RetroArchResources, BadArchivesLeaveNoVersionFolder) {
  stdfs::create_directories(root_);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files, links;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{
           {"a link", kFiles, {{"assets/link", "xmb"}}, "INVALID_ARCHIVE"},
           {"no assets", {{"info/a.info", "a"}, {"shaders/s", "s"}}, {}, "EMULATOR_RESOURCES"},
       }) {
    SCOPED_TRACE(c.name);
    // The staging count is taken before the call so that leftovers from this attempt alone would
    // show.
    const std::size_t staged = count_entries(root_ / "emulators/staging");
    EXPECT_EQ(code_of(retroarch_resources(root_, bundle(c.files, c.links))), c.code);
    // Only the lock file is there, and the attempt took its staging folder
    // with it.
    EXPECT_EQ(count_entries(resources_), 1u);
    EXPECT_EQ(count_entries(root_ / "emulators/staging"), staged);
  }
}

TEST_F(RetroArchResources, BusyAndStopped) {
  stdfs::create_directories(resources_);
  const stdfs::path executable = bundle(kFiles);
  // With prepare.lock held from outside, the call fails at once instead of waiting.
  auto held = FileLock::try_acquire_path(resources_ / "prepare.lock");
  ASSERT_TRUE(held);
  const auto busy = retroarch_resources(root_, executable);
  EXPECT_EQ(code_of(busy), "PACKAGE_BUSY");
  EXPECT_EQ(busy.error().message, "Os recursos do emulador já estão sendo preparados.");
  // The lock is released so the canceled call below can take it.
  held->release();

  // The control is set to cancel before the call starts. Only the lock file remains afterwards, so
  // nothing of the attempt is kept.
  auto control = rt::watch<DownloadControl>(DownloadControl::cancel);
  EXPECT_EQ(code_of(retroarch_resources(root_, executable, &control.receiver)), "DOWNLOAD_CANCELED");
  EXPECT_EQ(count_entries(resources_), 1u);

  // Checking a folder that is not there makes it and then finds no receipt.
  EXPECT_EQ(code_of(verify_resources(resources_ / "missing")), "FILESYSTEM_ERROR");
  EXPECT_TRUE(stdfs::is_directory(resources_ / "missing/content"));
}

}  // namespace
}  // namespace launcher
