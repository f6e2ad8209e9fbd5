/*
 * Tests the child-command runner, the save-folder checks and PPSSPP folder detection. Child
 * programs are executable /bin/sh scripts written into temporary folders. A script stands in for
 * osascript and checks the arguments it receives. Tables cover protected, linked, missing and file
 * paths for preparation and validation. Further tables cover installed.txt contents and osascript
 * outputs for detection.
 */
#include "emulators/emulator_saves.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

// Mode 0755 lets the script be run directly as the request's program.
stdfs::path write_script(const stdfs::path& path, std::string_view body) {
  write_file_with_folders(path, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(CommandRunner, EndsOnItsOwnCapOrDeadline) {
  testing::TempDir dir;
  CommandRequest request;
  // Cap 8 bytes, deadline 300 ms, shared by every run below.
  request.output_cap = 8;
  request.deadline = std::chrono::milliseconds(300);

  // printf writes "hello" without a newline: five bytes, under the cap, with exit status 3.
  request.program = write_script(dir / "echo.sh", "printf '%s' \"$1\"; exit 3");
  request.args = {"hello"};
  auto plain = run_child_command(request);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->exit_status, 3);
  EXPECT_EQ(plain->stdout_bytes, "hello");
  EXPECT_FALSE(plain->over_cap);
  EXPECT_FALSE(plain->timed_out);

  // A child that keeps writing is ended once the cap is passed by one byte.
  request.program = write_script(dir / "flood.sh", "while true; do printf 'xxxxxxxxxx'; done");
  auto flood = run_child_command(request);
  ASSERT_TRUE(flood);
  EXPECT_TRUE(flood->over_cap);
  EXPECT_EQ(flood->stdout_bytes.size(), 9u);
  // The runner ended the child, so there is no exit status to report.
  EXPECT_FALSE(flood->exit_status);

  // Silent and late, then late after closing its output.
  request.program = write_script(dir / "sleep.sh", "exec sleep 30");
  auto late = run_child_command(request);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->timed_out);
  // `exec >&-` closes the child's output at once, yet the run still times out, so the runner waits
  // for the child and not only for its output to close.
  request.program = write_script(dir / "closed.sh", "exec >&- ; sleep 30");
  auto closed = run_child_command(request);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->timed_out);

  request.program = dir / "missing";
  auto missing = run_child_command(request);
  // A program that cannot be started fails the call itself instead of returning a status.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "FILESYSTEM_ERROR");
}

TEST(SaveFolders, PrepareAndValidateTable) {
  testing::TempDir dir;
  stdfs::path root = dir / "data";
  stdfs::create_directories(root / "installations" / "game");
  stdfs::create_directories(root / "emulators" / "packages");
  stdfs::create_directories(root / "emulators" / "system");
  // installations-old shares a prefix with installations but not a component, so it must be
  // allowed.
  stdfs::create_directories(root / "installations-old");
  stdfs::create_directories(dir / "outside");
  // into-installations leads into a protected folder; to-outside leads somewhere allowed.
  stdfs::create_symlink(root / "installations", dir / "into-installations");
  stdfs::create_symlink(dir / "outside", dir / "to-outside");
  write_file_with_folders(dir / "file", "x");

  struct Case {
    stdfs::path folder;
    std::string prepare;
    std::string validate;
  };
  std::vector<Case> cases = {
      {"relative/saves", "SAVE_DIRECTORY_PENDING", "SAVE_DIRECTORY_UNSAFE"},
      {dir / "outside" / ".." / "outside", "SAVE_DIRECTORY_PENDING", "SAVE_DIRECTORY_UNSAFE"},
      {root / "installations", "SAVE_DIRECTORY_UNSAFE", "SAVE_DIRECTORY_UNSAFE"},
      {root / "installations" / "game" / "saves", "SAVE_DIRECTORY_UNSAFE", "FILESYSTEM_ERROR"},
      {root / "emulators" / "packages", "SAVE_DIRECTORY_UNSAFE", "SAVE_DIRECTORY_UNSAFE"},
      {dir / "into-installations" / "game", "SAVE_DIRECTORY_UNSAFE", "SAVE_DIRECTORY_UNSAFE"},
      {root / "installations-old", "ok", "ok"},
      {root / "emulators" / "system", "ok", "ok"},
      {dir / "to-outside", "ok", "ok"},
      {dir / "file", "FILESYSTEM_ERROR", "SAVE_DIRECTORY_UNSAFE"},
      {dir / "missing", "ok", "FILESYSTEM_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    // Validation first: it must not create what preparation then finds.
    EXPECT_EQ(code_of(validate_save_directory(root, c.folder)), c.validate);
    EXPECT_EQ(code_of(prepare_save_directory(root, c.folder)), c.prepare);
  }
  // The refused preparation created nothing inside the game's folder.
  EXPECT_FALSE(stdfs::exists(root / "installations" / "game" / "saves"));
  auto linked = validate_save_directory(root, dir / "to-outside");
  ASSERT_TRUE(linked);
  // Validation returns where the link resolves, not the link's own path.
  EXPECT_EQ(*linked, stdfs::canonical(dir / "outside"));
}

TEST(SaveFolders, PrepareMakesMissingLevelsAndLeavesNoProbe) {
  testing::TempDir dir;
  stdfs::create_directories(dir / "data");
  stdfs::path folder = dir / "a" / "b" / "c";
  auto prepared = prepare_save_directory(dir / "data", folder);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(*prepared, stdfs::canonical(folder));
  // An empty folder shows the probe file was removed.
  EXPECT_TRUE(stdfs::is_empty(folder));
}

TEST(PpssppSaves, InstalledTextTable) {
  testing::TempDir dir;
  // The executable's content is never read; only its folder matters on Windows.
  stdfs::path exe = dir / "ppsspp" / "PPSSPPWindows64.exe";
  write_file_with_folders(exe, "");
  struct Case {
    std::string name;
    std::optional<std::string> content;
    std::string code;
    stdfs::path path;
  };
  // "/" plus 65535 'a' is exactly 65536 bytes, the cap. With "\n" added it is 65537 and fails.
  std::string long_line = "/" + std::string(65535, 'a');
  std::vector<Case> cases = {
      {"absent", std::nullopt, "ok", dir / "ppsspp" / "memstick"},
      {"bom and crlf", "\xEF\xBB\xBF\xEF\xBB\xBF/saves/psp\r\nsecond\n", "ok", "/saves/psp"},
      {"empty", "", "SAVE_DIRECTORY_PENDING", {}},
      {"relative", "saves/psp\n", "SAVE_DIRECTORY_PENDING", {}},
      {"exactly the limit", long_line, "ok", long_line},
      {"one byte over", long_line + "\n", "SAVE_DIRECTORY_PENDING", {}},
      {"not utf-8", "/saves/\xFF\n", "SAVE_DIRECTORY_PENDING", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file each time keeps one case's file from reaching the next.
    stdfs::remove(dir / "ppsspp" / "installed.txt");
    if (c.content) write_file_with_folders(dir / "ppsspp" / "installed.txt", *c.content);
    auto found = detect_ppsspp_saves(exe, HostTarget::windows_x64, {});
    EXPECT_EQ(code_of(found), c.code);
    if (found) {
      EXPECT_EQ(*found, c.path);
    }
  }
  stdfs::remove(dir / "ppsspp" / "installed.txt");
  // A link in place of installed.txt is refused even though its target is readable.
  stdfs::create_symlink(dir / "elsewhere.txt", dir / "ppsspp" / "installed.txt");
  write_file_with_folders(dir / "elsewhere.txt", "/saves\n");
  EXPECT_EQ(code_of(detect_ppsspp_saves(exe, HostTarget::windows_x64, {})), "UNSAFE_MANAGED_PATH");
  EXPECT_EQ(code_of(detect_ppsspp_saves(exe, HostTarget::unsupported, {})), "SAVE_DIRECTORY_PENDING");
}

TEST(PpssppSaves, OsascriptOutputTable) {
  testing::TempDir dir;
  // 7000 × 10 'a' plus two quotes is 70002 bytes. That is past the 65536 cap even though it is a
  // valid JSON string.
  std::string flood =
      "printf '\"'; i=0; while [ $i -lt 7000 ]; do printf 'aaaaaaaaaa'; i=$((i+1)); done; printf '\"'";
  struct Case {
    std::string name;
    std::optional<std::string> script;  // none: no tool at all
    bool home;
    std::string code;
    stdfs::path path;
  };
  std::vector<Case> cases = {
      {"null", "echo null", true, "ok", dir / "home" / ".config/ppsspp"},
      {"null without home", "echo null", false, "SAVE_DIRECTORY_PENDING", {}},
      {"empty string", "echo '\"\"'", true, "SAVE_DIRECTORY_PENDING", {}},
      {"absolute", "printf '  \"/abs\"\\n'", true, "ok", "/abs"},
      {"not json", "echo '/abs'", true, "SAVE_DIRECTORY_PENDING", {}},
      {"a number", "echo 3", true, "SAVE_DIRECTORY_PENDING", {}},
      {"exit 1", "echo '\"/abs\"'; exit 1", true, "SAVE_DIRECTORY_PENDING", {}},
      {"too long", flood, true, "SAVE_DIRECTORY_PENDING", {}},
      {"no tool", std::nullopt, true, "FILESYSTEM_ERROR", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatorOptions options;
    // A path that does not exist serves the "no tool" case.
    options.tools.osascript = dir / "no-osascript";
    if (c.script) {
      // The fake checks that it was asked for JavaScript and PPSSPP's suite.
      options.tools.osascript = write_script(
          dir / "osascript",
          "[ \"$1 $2 $3\" = '-l JavaScript -e' ] || exit 9\n"
          "case \"$4\" in *org.ppsspp.ppsspp*UserPreferredMemoryStickDirectoryPath*) ;; *) exit 9;; esac\n" +
              *c.script);
    }
    // Stands in for the home folder, or for having none.
    options.home = [&] { return c.home ? std::optional<stdfs::path>(dir / "home") : std::nullopt; };
    auto found =
        detect_ppsspp_saves("/Applications/PPSSPP.app/Contents/MacOS/PPSSPP", HostTarget::mac_arm64, options);
    EXPECT_EQ(code_of(found), c.code);
    if (found) {
      EXPECT_EQ(*found, c.path);
    }
  }
}

}  // namespace
}  // namespace launcher
