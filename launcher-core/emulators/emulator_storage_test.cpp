/*
 * Tests the emulator storage module through its three entry points: prepare_launch_settings writes
 * or edits an emulator's settings before a launch, initialize_storage sets up a fresh data folder,
 * and verify_storage_settings checks that save locations stay inside the data folder. Each test
 * works in a fresh temporary directory owned by the StorageTest fixture. It calls one entry point
 * and compares the exact bytes, inode, modification time or error code that result. The verify
 * tests are table-driven: run_verify_cases gives each case its own subfolder, with "$D" in the
 * file text replaced by that subfolder's path. Several tests also check that nothing extra is
 * created, such as leftover ".launcher-" temporaries or files for emulators that need none.
 */
#include "emulators/emulator_storage.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fs.hpp"
#include "testing/archive_builders.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using fixtures::write_file_with_folders;

// Binary mode keeps "\r\n" line endings, so the comparisons below see exactly the bytes that were
// written.
std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Everything in `folder` whose name starts like the editor's temporary files.
std::vector<std::string> temporaries(const stdfs::path& folder) {
  std::vector<std::string> names;
  // A config folder that was never created has no temporaries, so the check passes instead of
  // directory_iterator throwing.
  if (!stdfs::exists(folder)) return names;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    // Only the prefix is matched, so the test does not depend on the rest of the temporary file's
    // name.
    if (name.starts_with(".launcher-")) names.push_back(name);
  }
  return names;
}

// Each test gets its own TempDir. data() hands out named subfolders of it.
class StorageTest : public ::testing::Test {
 protected:
  // create_directories also succeeds when the folder already exists, so calling data("other")
  // again inside a loop returns the same folder with its earlier contents.
  stdfs::path data(std::string_view name = "data") {
    const stdfs::path path = dir_ / name;
    stdfs::create_directories(path);
    return path;
  }

  testing::TempDir dir_;
};

// ---- prepare_launch_settings ----

TEST_F(StorageTest, CreatesAzaharsFileFromNothing) {
  // Azahar on a Mac host, starting from an empty data folder with no config directory.
  const stdfs::path d = data("3ds");
  ASSERT_TRUE(prepare_launch_settings(d, EmulatorKind::azahar, HostTarget::mac_arm64).has_value());
  // The expected text is compared byte for byte, so the section order, the key order and each
  // "\default" companion line are all part of what is checked.
  const std::string n = d.native();
  EXPECT_EQ(read_text(d / "config" / "qt-config.ini"),
            "[UI]\n"
            "confirmClose=false\n"
            "confirmClose\\default=false\n"
            "[Miscellaneous]\n"
            "check_for_update_on_start=false\n"
            "check_for_update_on_start\\default=false\n"
            "[Data%20Storage]\n"
            "use_custom_storage=true\n"
            "use_custom_storage\\default=false\n"
            "nand_directory=" +
                n +
                "/nand/\n"
                "sdmc_directory=" +
                n + "/sdmc/\n");
  // The nand and sdmc folders named in the file are created as well as written into it.
  EXPECT_TRUE(stdfs::is_directory(d / "nand"));
  EXPECT_TRUE(stdfs::is_directory(d / "sdmc"));
  // After the write, no temporary file is left next to qt-config.ini.
  EXPECT_TRUE(temporaries(d / "config").empty());
  // What it wrote is what the check accepts.
  EXPECT_TRUE(verify_storage_settings(d, EmulatorKind::azahar, HostTarget::mac_arm64).has_value());
}

// A second prepare with settings already in place must not touch the file: the same inode shows it
// was not replaced, and the same nanosecond mtime shows it was not rewritten.
TEST_F(StorageTest, WritesNothingWhenTheSettingsHold) {
  const stdfs::path d = data("switch");
  ASSERT_TRUE(prepare_launch_settings(d, EmulatorKind::eden, HostTarget::windows_x64).has_value());
  const stdfs::path file = d / "config" / "qt-config.ini";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // The pause makes sure that any rewrite would carry a later timestamp than the first write.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(prepare_launch_settings(d, EmulatorKind::eden, HostTarget::windows_x64).has_value());
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(temporaries(d / "config").empty());

  // A value that differs only in letter case is rewritten.
  const std::string text = read_text(file);
  std::string changed = text;
  // The replaced span is exactly the 25 characters of confirmStop\default=false, so only "false"
  // becomes "False".
  changed.replace(changed.find("confirmStop\\default=false"), 25, "confirmStop\\default=False");
  write_file_with_folders(file, changed);
  ASSERT_TRUE(prepare_launch_settings(d, EmulatorKind::eden, HostTarget::windows_x64).has_value());
  // The next prepare restores the original text, so boolean values are compared with their letter
  // case.
  EXPECT_EQ(read_text(file), text);
}

// The file has CRLF endings, spaces around "=", a capitalised key and no final newline.
TEST_F(StorageTest, EditsAnExistingFileInPlace) {
  const stdfs::path d = data("switch");
  const stdfs::path file = d / "config" / "qt-config.ini";
  write_file_with_folders(file,
                          "[UI]\r\n"
                          "theme=dark\r\n"
                          "confirmStop = 0\r\n"
                          "[Data%20Storage]\r\n"
                          "NAND_Directory=/Users/x/eden/nand/\r\n"
                          "sdmc_directory=/Users/x/eden/sdmc/");
  // Eden on a Mac host: both directory values point outside the data folder and must be rewritten.
  ASSERT_TRUE(prepare_launch_settings(d, EmulatorKind::eden, HostTarget::mac_arm64).has_value());
  // The expected text shows several rules. Existing lines keep their "\r\n". A changed value keeps
  // the text up to and including "=" ("confirmStop =") and loses the space after it. The
  // capitalised NAND_Directory is edited in place. The unterminated last line gains "\n". The
  // missing confirmStop\default key goes into a new "[UI]" section appended at the end, not into
  // the existing one.
  EXPECT_EQ(read_text(file),
            "[UI]\r\n"
            "theme=dark\r\n"
            "confirmStop =2\r\n"
            "[Data%20Storage]\r\n"
            "NAND_Directory=" +
                d.native() +
                "/nand/\r\n"
                "sdmc_directory=" +
                d.native() +
                "/sdmc/\n"
                "[UI]\n"
                "confirmStop\\default=false\n");
}

// The comma in the folder name forces quoting; the Azahar "a list value" case below shows that a
// bare comma makes the value a list.
TEST_F(StorageTest, QuotesFolderValuesThatNeedIt) {
  const stdfs::path d = data("a,b/3ds");
  ASSERT_TRUE(prepare_launch_settings(d, EmulatorKind::azahar, HostTarget::mac_arm64).has_value());
  const std::string text = read_text(d / "config" / "qt-config.ini");
  EXPECT_NE(text.find("nand_directory=\"" + d.native() + "/nand/\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("sdmc_directory=\"" + d.native() + "/sdmc/\"\n"), std::string::npos) << text;
  // The quoted form it writes is also what verification accepts.
  EXPECT_TRUE(verify_storage_settings(d, EmulatorKind::azahar, HostTarget::mac_arm64).has_value());
  struct stat before {};
  ASSERT_EQ(::stat((d / "config" / "qt-config.ini").c_str(), &before), 0);
  ASSERT_TRUE(prepare_launch_settings(d, EmulatorKind::azahar, HostTarget::mac_arm64).has_value());
  struct stat after {};
  ASSERT_EQ(::stat((d / "config" / "qt-config.ini").c_str(), &after), 0);
  // The unchanged inode shows that the quoted value already on disk is recognised as equal, so no
  // rewrite happens.
  EXPECT_EQ(after.st_ino, before.st_ino);

  // A double quote, a newline or a carriage return in the path cannot be written as a value at
  // all.
  for (std::string_view name : {"quote\"d/3ds", "line\nbreak/3ds", "carriage\rreturn/3ds"}) {
    SCOPED_TRACE(name);
    const stdfs::path bad = data(name);
    EXPECT_EQ(prepare_launch_settings(bad, EmulatorKind::azahar, HostTarget::mac_arm64).error(),
              emulator_config());
    // The refusal happens before anything is written, so no settings file is created.
    EXPECT_FALSE(stdfs::exists(bad / "config" / "qt-config.ini"));
  }
}

// Three spellings of the same setting appear twice: a plain repeat, a repeat through the "UI\"
// prefix under [General], and a repeat under a section name written with a percent escape. Each
// one is refused.
TEST_F(StorageTest, RefusesARepeatedSettingLeavingTheFileAsItWas) {
  const stdfs::path d = data("3ds");
  const stdfs::path file = d / "config" / "qt-config.ini";
  for (std::string_view text : {"[UI]\nconfirmClose=true\nconfirmClose=true\n",
                                "[UI]\nconfirmClose=true\n[General]\nUI\\confirmClose=true\n",
                                "[UI]\nconfirmClose=true\n[U%49]\nconfirmClose=true\n"}) {
    SCOPED_TRACE(text);
    write_file_with_folders(file, text);
    EXPECT_EQ(prepare_launch_settings(d, EmulatorKind::azahar, HostTarget::mac_arm64).error(),
              emulator_config());
    // A refused file keeps its exact bytes, and no temporary file is left behind.
    EXPECT_EQ(read_text(file), text);
    EXPECT_TRUE(temporaries(d / "config").empty());
  }
}

// A symbolic link standing in for the settings file is refused without being followed.
TEST_F(StorageTest, RefusesALinkInPlaceOfTheFile) {
  const stdfs::path d = data("3ds");
  write_file_with_folders(dir_ / "elsewhere.ini", "[UI]\nconfirmClose=true\n");
  stdfs::create_directories(d / "config");
  stdfs::create_symlink(dir_ / "elsewhere.ini", d / "config" / "qt-config.ini");
  EXPECT_EQ(prepare_launch_settings(d, EmulatorKind::azahar, HostTarget::mac_arm64).error().code,
            "UNSAFE_MANAGED_PATH");
  // The link itself and the file it points to both stay as they were.
  EXPECT_TRUE(stdfs::is_symlink(d / "config" / "qt-config.ini"));
  EXPECT_EQ(read_text(dir_ / "elsewhere.ini"), "[UI]\nconfirmClose=true\n");

  const stdfs::path e = data("switch");
  // A link in place of the whole config folder is refused with the same code.
  stdfs::create_directory_symlink(dir_.path(), e / "config");
  EXPECT_EQ(prepare_launch_settings(e, EmulatorKind::eden, HostTarget::mac_arm64).error().code,
            "UNSAFE_MANAGED_PATH");
}

// RPCS3 is the one kind here that prepare handles only on windows_x64; every other host, including
// unsupported, leaves the folder empty.
TEST_F(StorageTest, TouchesRpcs3OnlyOnWindows) {
  const stdfs::path d = data("ps3");
  for (HostTarget host : {HostTarget::mac_arm64, HostTarget::mac_x64, HostTarget::unsupported}) {
    ASSERT_TRUE(prepare_launch_settings(d, EmulatorKind::rpcs3, host).has_value());
    EXPECT_FALSE(stdfs::exists(d / "GuiConfigs"));
  }
  ASSERT_TRUE(prepare_launch_settings(d, EmulatorKind::rpcs3, HostTarget::windows_x64).has_value());
  EXPECT_EQ(read_text(d / "GuiConfigs" / "CurrentSettings.ini"), "[Meta]\ncheckUpdateStart=false\n");
  // Windows' settings files compare names without case.
  write_file_with_folders(d / "GuiConfigs" / "CurrentSettings.ini", "[meta]\nCheckUpdateStart=true\nx=1\n");
  ASSERT_TRUE(prepare_launch_settings(d, EmulatorKind::rpcs3, HostTarget::windows_x64).has_value());
  // Only the value changes; the existing "[meta]" and "CheckUpdateStart" spellings and the
  // unrelated key are kept.
  EXPECT_EQ(read_text(d / "GuiConfigs" / "CurrentSettings.ini"), "[meta]\nCheckUpdateStart=false\nx=1\n");

  // These kinds get no launch settings. Because data("other") is reused, each is_empty check also
  // covers every kind before it.
  for (EmulatorKind kind : {EmulatorKind::retro_arch, EmulatorKind::ppsspp, EmulatorKind::melon_ds,
                            EmulatorKind::dolphin, EmulatorKind::pcsx2, EmulatorKind::cemu}) {
    const stdfs::path other = data("other");
    ASSERT_TRUE(prepare_launch_settings(other, kind, HostTarget::windows_x64).has_value());
    EXPECT_TRUE(stdfs::is_empty(other));
  }
}

// A session can be killed at any point of the rewrite: the file then holds
// the whole old text or the whole new one, never a mixture or nothing.
TEST_F(StorageTest, AKilledRewriteLeavesAWholeFile) {
  const stdfs::path d = data("switch");
  const stdfs::path file = d / "config" / "qt-config.ini";
  // The 8 KiB comment line makes each write longer, which widens the window in which a kill can
  // land mid-rewrite.
  const std::string old = "[UI]\nconfirmStop=0\n; " + std::string(8192, 'x') + "\n";
  write_file_with_folders(file, old);
  ASSERT_TRUE(prepare_launch_settings(d, EmulatorKind::eden, HostTarget::mac_arm64).has_value());
  // This is the single text that a complete prepare produces from the old text; every kill below
  // must leave either it or the old text.
  const std::string rewritten = read_text(file);

  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // The child alternates restoring and rewriting until SIGKILL ends it. Exit codes 2 and 3 tell
    // which step failed if it stops on its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Old text back in place (atomically too), then the rewrite, forever.
      for (;;) {
        if (!fs::atomic_replace(file, old).has_value()) ::_exit(2);
        if (!prepare_launch_settings(d, EmulatorKind::eden, HostTarget::mac_arm64).has_value()) ::_exit(3);
      }
    }
    // Multiplication and % bind before +, so the delay is 500 plus (997 × round mod 20000) µs.
    // Round 5 waits 5485 µs; round 21 waits 500 + 937 = 1437 µs, spreading the kill across
    // different points of the loop.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 997 * round % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WEXITSTATUS is only printed when the child exited on its own, naming which step failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << WEXITSTATUS(status);
    const std::string now = read_text(file);
    // A failure prints only the first 200 characters, because the file holds an 8 KiB padding
    // line.
    EXPECT_TRUE(now == old || now == rewritten) << now.substr(0, 200);
  }
}

// ---- initialize_storage ----

TEST_F(StorageTest, InitializesMelonDsOnce) {
  // A fresh melonDS folder gets the three save folders and a melonDS.toml holding exactly one
  // Instance0 table with three absolute paths.
  const stdfs::path d = data("nds");
  ASSERT_TRUE(initialize_storage(d, EmulatorKind::melon_ds).has_value());
  for (std::string_view folder : {"saves", "states", "cheats"}) EXPECT_TRUE(stdfs::is_directory(d / folder));
  const std::string text = read_text(d / "melonDS.toml");
  const toml::table document = toml::parse(text);
  // The size checks prove that no other table or key was written alongside the three paths.
  EXPECT_EQ(document.size(), 1u);
  const toml::table& instance = *document["Instance0"].as_table();
  EXPECT_EQ(instance.size(), 3u);
  EXPECT_EQ(instance["SaveFilePath"].value<std::string>(), (d / "saves").native());
  EXPECT_EQ(instance["SavestatePath"].value<std::string>(), (d / "states").native());
  EXPECT_EQ(instance["CheatFilePath"].value<std::string>(), (d / "cheats").native());
  // Keys in byte order.
  EXPECT_LT(text.find("CheatFilePath"), text.find("SaveFilePath"));
  // The file it writes passes verification.
  EXPECT_LT(text.find("SaveFilePath"), text.find("SavestatePath"));
  EXPECT_TRUE(verify_storage_settings(d, EmulatorKind::melon_ds, HostTarget::mac_arm64).has_value());

  // An existing file is the user's: never changed.
  write_file_with_folders(d / "melonDS.toml", "[Instance0]\nSaveFilePath = 'x'\n");
  ASSERT_TRUE(initialize_storage(d, EmulatorKind::melon_ds).has_value());
  EXPECT_EQ(read_text(d / "melonDS.toml"), "[Instance0]\nSaveFilePath = 'x'\n");
  // The lone 0xE9 byte is not valid UTF-8. The existing file is still read, and when it cannot be
  // read the result is EMULATOR_CONFIG rather than leaving it silently.
  write_file_with_folders(d / "melonDS.toml", "caf\xE9");
  EXPECT_EQ(initialize_storage(d, EmulatorKind::melon_ds).error(), emulator_config());
}

// Cemu's initialisation creates only the mlc01 folder; the other kinds listed create nothing.
TEST_F(StorageTest, InitializesCemuAndNothingElse) {
  const stdfs::path d = data("wiiu");
  ASSERT_TRUE(initialize_storage(d, EmulatorKind::cemu).has_value());
  EXPECT_TRUE(stdfs::is_directory(d / "mlc01"));
  for (EmulatorKind kind :
       {EmulatorKind::retro_arch, EmulatorKind::ppsspp, EmulatorKind::azahar, EmulatorKind::dolphin,
        EmulatorKind::pcsx2, EmulatorKind::eden, EmulatorKind::rpcs3}) {
    const stdfs::path other = data("other");
    ASSERT_TRUE(initialize_storage(other, kind).has_value());
    // data("other") is reused, so this also shows that no earlier kind left anything behind.
    EXPECT_TRUE(stdfs::is_empty(other));
  }
  // An mlc01 that is a link to another folder is refused, not created through.
  const stdfs::path linked = data("linked");
  stdfs::create_directory_symlink(dir_.path(), linked / "mlc01");
  EXPECT_EQ(initialize_storage(linked, EmulatorKind::cemu).error().code, "UNSAFE_MANAGED_PATH");
}

// ---- verify_storage_settings ----

struct VerifyCase {
  // The name is handed to SCOPED_TRACE, so a failure names its case.
  std::string_view name;
  // Files are written in list order; a later entry with the same path overwrites an earlier one.
  std::vector<std::pair<std::string, std::string>> files;  // relative path, text ("$D" is the data folder)
  std::string_view code;                                   // empty: passes
  // Most cases run as a Mac host; the cases that depend on the host set this field.
  HostTarget host = HostTarget::mac_arm64;
};

// Replaces every "$D", searching from the start each time. For example, "$D/saves" with d =
// "/t/case1" becomes "/t/case1/saves".
std::string expand(std::string text, const std::string& d) {
  for (std::size_t at; (at = text.find("$D")) != std::string::npos;) text.replace(at, 2, d);
  return text;
}

// Cases are numbered from 0 in list order, and each one gets a folder caseN, so no case sees
// another's files.
void run_verify_cases(const stdfs::path& root, EmulatorKind kind, const std::vector<VerifyCase>& cases) {
  int n = 0;
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path d = root / ("case" + std::to_string(n++));
    stdfs::create_directories(d);
    for (const auto& [path, text] : c.files) write_file_with_folders(d / path, expand(text, d.native()));
    const auto result = verify_storage_settings(d, kind, c.host);
    if (c.code.empty()) {
      // On an unexpected failure, the error itself is printed.
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      // ASSERT returns from run_verify_cases, so a case that passes when it should fail stops the
      // rest of the table.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, c.code);
    }
  }
}

// For melonDS, a missing melonDS.toml is itself an error. Every InstanceN table must be a table,
// and its three paths must be absolute strings inside the data folder. An empty later instance
// inherits Instance0's paths.
TEST_F(StorageTest, VerifiesMelonDs) {
  const std::string good =
      "[Instance0]\nSaveFilePath = '$D/saves'\nSavestatePath = '$D/states'\n"
      "CheatFilePath = '$D/cheats'\n";
  // The "saves outside" case runs expand before run_verify_cases does, so "$D" there becomes
  // "/elsewhere".
  run_verify_cases(
      dir_.path(), EmulatorKind::melon_ds,
      {
          {"missing melonDS.toml", {}, "EMULATOR_CONFIG"},
          {"inside", {{"melonDS.toml", good}}, ""},
          {"an empty second instance takes the first's", {{"melonDS.toml", good + "[Instance1]\n"}}, ""},
          {"a second instance outside",
           {{"melonDS.toml", good + "[Instance1]\nSaveFilePath = '/x'\nSavestatePath = '$D'\n"
                                    "CheatFilePath = '$D'\n"}},
           "SAVE_DIRECTORY_CHANGED"},
          {"saves outside", {{"melonDS.toml", expand(good, "/elsewhere")}}, "SAVE_DIRECTORY_CHANGED"},
          {"a relative path",
           {{"melonDS.toml",
             "[Instance0]\nSaveFilePath = 'saves'\n"
             "SavestatePath = '$D'\nCheatFilePath = '$D'\n"}},
           "SAVE_DIRECTORY_CHANGED"},
          {"no Instance0", {{"melonDS.toml", "[Instance1]\n"}}, "EMULATOR_CONFIG"},
          {"Instance0 not a table", {{"melonDS.toml", "Instance0 = 1\n"}}, "EMULATOR_CONFIG"},
          {"InstanceX not a table", {{"melonDS.toml", "InstanceX = 'a'\n" + good}}, "EMULATOR_CONFIG"},
          {"other keys are not looked at", {{"melonDS.toml", "Other = 1\n" + good}}, ""},
          {"a path that is no string",
           {{"melonDS.toml", "[Instance0]\nSaveFilePath = 1\nSavestatePath = '$D'\nCheatFilePath = '$D'\n"}},
           "EMULATOR_CONFIG"},
          {"a missing path", {{"melonDS.toml", "[Instance0]\nSaveFilePath = '$D'\n"}}, "EMULATOR_CONFIG"},
          {"not TOML", {{"melonDS.toml", "[Instance0\n"}}, "EMULATOR_CONFIG"},
      });
}

// For Azahar, the nand and sdmc paths count only when use_custom_storage is true and not marked
// "\default=true". A missing file, an empty value or a value marked as default passes. The setting
// is also found under [General] with a "Data%20Storage\" prefix. Names match with case on macOS
// and without it on Windows.
TEST_F(StorageTest, VerifiesAzahar) {
  const std::string ini = "config/qt-config.ini";
  run_verify_cases(
      dir_.path(), EmulatorKind::azahar,
      {
          {"missing file", {}, ""},
          {"use_custom_storage absent", {{ini, "[Data%20Storage]\nnand_directory=/elsewhere/\n"}}, ""},
          {"use_custom_storage false",
           {{ini, "[Data%20Storage]\nuse_custom_storage=false\nnand_directory=/elsewhere/\n"}},
           ""},
          {"custom storage outside",
           {{ini, "[Data%20Storage]\nuse_custom_storage=true\nnand_directory=/elsewhere/\n"}},
           "SAVE_DIRECTORY_CHANGED"},
          {"custom storage outside, sdmc",
           {{ini,
             "[Data%20Storage]\nuse_custom_storage=true\nnand_directory=$D/nand/\n"
             "sdmc_directory=\"/else,where/\"\n"}},
           "SAVE_DIRECTORY_CHANGED"},
          {"default storage",
           {{ini,
             "[Data%20Storage]\nuse_custom_storage=true\nuse_custom_storage\\default="
             "true\nnand_directory=/elsewhere/\n"}},
           ""},
          {"the NAND value at its default",
           {{ini,
             "[Data%20Storage]\nuse_custom_storage=true\nnand_directory\\default=true\n"
             "nand_directory=/elsewhere/\n"}},
           ""},
          {"under General",
           {{ini,
             "[General]\nData%20Storage\\use_custom_storage=true\n"
             "Data%20Storage\\sdmc_directory=/elsewhere/\n"}},
           "SAVE_DIRECTORY_CHANGED"},
          {"an empty value", {{ini, "[Data%20Storage]\nuse_custom_storage=true\nnand_directory=\n"}}, ""},
          {"a list value",
           {{ini, "[Data%20Storage]\nuse_custom_storage=true\nnand_directory=a,b\n"}},
           "EMULATOR_CONFIG"},
          {"a bad boolean", {{ini, "[Data%20Storage]\nuse_custom_storage=yes\n"}}, "EMULATOR_CONFIG"},
          {"letter case matters on macOS",
           {{ini, "[DATA%20STORAGE]\nUSE_CUSTOM_STORAGE=true\nNAND_DIRECTORY=/elsewhere/\n"}},
           ""},
          {"letter case does not on Windows",
           {{ini, "[DATA%20STORAGE]\nUSE_CUSTOM_STORAGE=true\nNAND_DIRECTORY=/elsewhere/\n"}},
           "SAVE_DIRECTORY_CHANGED",
           HostTarget::windows_x64},
      });
}

// For Eden, every *_directory key in the storage section is checked. The lower-case "[data
// storage]" section still matches, while a key in another section is ignored. Quoted and empty
// values are accepted.
TEST_F(StorageTest, VerifiesEden) {
  const std::string ini = "config/qt-config.ini";
  run_verify_cases(
      dir_.path(), EmulatorKind::eden,
      {
          {"missing file", {}, ""},
          {"inside, quoted", {{ini, "[Data%20Storage]\nnand_directory=\"$D/nand/\"\n"}}, ""},
          {"an empty value", {{ini, "[Data%20Storage]\nsdmc_directory=\"\"\n"}}, ""},
          {"tas outside",
           {{ini, "[Data%20Storage]\nnand_directory=$D/nand/\ntas_directory=/tmp/tas\n"}},
           "SAVE_DIRECTORY_CHANGED"},
          {"capitals", {{ini, "[data storage]\nLoad_Directory=/tmp/load\n"}}, "SAVE_DIRECTORY_CHANGED"},
          {"relative", {{ini, "[Data%20Storage]\ndump_directory=dump\n"}}, "SAVE_DIRECTORY_CHANGED"},
          {"another section is not looked at", {{ini, "[UI]\nnand_directory=/tmp\n"}}, ""},
      });
}

// For Dolphin, checks Dolphin.ini and the .ini files under GameSettings, where save and
// memory-card paths must be absolute and inside. SavesInRomPath must not be true anywhere; "1"
// counts as true, and the section and key case of that setting do not matter.
TEST_F(StorageTest, VerifiesDolphin) {
  const std::string main = "Config/Dolphin.ini";
  run_verify_cases(
      dir_.path(), EmulatorKind::dolphin,
      {
          {"nothing", {}, ""},
          {"inside",
           {{main, "[Core]\nMemcardAPath = $D/GC/MemoryCardA.USA.raw\n[GBA]\nSavesPath=\"$D/GBA\"\n"}},
           ""},
          {"empty values", {{main, "[General]\nNANDRootPath = \n"}}, ""},
          {"a memory card outside",
           {{main, "[Core]\nMemcardBPath = /tmp/b.raw\n"}},
           "SAVE_DIRECTORY_CHANGED"},
          {"relative", {{main, "[General]\nWFSPath = saves\n"}}, "SAVE_DIRECTORY_CHANGED"},
          {"savesinrompath in Dolphin.ini",
           {{main, "[GBA]\nSavesInRomPath = True\n"}},
           "SAVE_DIRECTORY_CHANGED"},
          {"savesinrompath in a GameSettings file",
           {{main, "[GBA]\nSavesInRomPath = False\n"},
            {"GameSettings/GALE01.ini", "[gba]\nsavesinrompath=1\n"}},
           "SAVE_DIRECTORY_CHANGED"},
          {"a GameSettings file outside",
           {{"GameSettings/GALE01.ini", "[Core]\nGCIFolderAPathOverride=/tmp\n"}},
           "SAVE_DIRECTORY_CHANGED"},
          {"a .txt file is not read", {{"GameSettings/notes.txt", "[Core]\nMemcardAPath=/tmp\n"}}, ""},
          {"an unbalanced quote", {{main, "[Core]\nMemcardAPath=\"/x\n"}}, "EMULATOR_CONFIG"},
          {"a bad boolean", {{main, "[GBA]\nSavesInRomPath = maybe\n"}}, "EMULATOR_CONFIG"},
      });
}

// For PCSX2, memory card file names must be bare names with no parent, drive letter or backslash.
// [Folders] values may be relative or absolute inside the data folder. An unbalanced quote in any
// section is an error, and files under gamesettings are checked too.
TEST_F(StorageTest, VerifiesPcsx2) {
  const std::string main = "inis/PCSX2.ini";
  run_verify_cases(
      dir_.path(), EmulatorKind::pcsx2,
      {
          {"nothing", {}, ""},
          {"bare card names", {{main, "[MemoryCards]\nSlot1_Filename = Mcd001.ps2\nSlot2_Filename =\n"}}, ""},
          {"a parent component",
           {{main, "[MemoryCards]\nSlot1_Filename = ../Mcd001.ps2\n"}},
           "SAVE_DIRECTORY_CHANGED"},
          {"a drive letter",
           {{main, "[MemoryCards]\nSlot1_Filename = C:Mcd001.ps2\n"}},
           "SAVE_DIRECTORY_CHANGED"},
          {"a backslash",
           {{main, "[MemoryCards]\nMultitap1_Slot2_Filename = a\\b.ps2\n"}},
           "SAVE_DIRECTORY_CHANGED"},
          {"dot-dot", {{main, "[MemoryCards]\nSlot1_Filename = ..\n"}}, "SAVE_DIRECTORY_CHANGED"},
          {"other memory card keys", {{main, "[MemoryCards]\nSlot1_Enable = /x/y\n"}}, ""},
          {"relative folders", {{main, "[Folders]\nSavestates = sstates\nMemoryCards = memcards\n"}}, ""},
          {"an absolute folder inside", {{main, "[Folders]\nBios = $D/bios\n"}}, ""},
          {"a folder outside", {{main, "[Folders]\nCheats = /tmp/cheats\n"}}, "SAVE_DIRECTORY_CHANGED"},
          {"a folder up", {{main, "[Folders]\nCheats = ../cheats\n"}}, "SAVE_DIRECTORY_CHANGED"},
          {"an unbalanced quote anywhere", {{main, "[UI]\nTheme = \"dark\n"}}, "EMULATOR_CONFIG"},
          {"a gamesettings file",
           {{"gamesettings/SLUS-20062_ABC.ini", "[Folders]\nSnapshots = /tmp\n"}},
           "SAVE_DIRECTORY_CHANGED"},
      });
}

TEST_F(StorageTest, VerifiesRpcs3AndSkipsTheRest) {
  run_verify_cases(
      dir_.path(), EmulatorKind::rpcs3,
      {
          {"nothing", {}, ""},
          {"a device outside", {{"vfs.yml", "/dev_hdd0/: /tmp/hdd0/\n"}}, "SAVE_DIRECTORY_CHANGED"},
          {"windows reads config/vfs.yml",
           {{"vfs.yml", "/dev_hdd0/: /tmp/hdd0/\n"}},
           "",
           HostTarget::windows_x64},
      });
  // A broken melonDS.toml changes nothing for these kinds, because verification does not read it
  // for them.
  for (EmulatorKind kind : {EmulatorKind::retro_arch, EmulatorKind::ppsspp, EmulatorKind::cemu}) {
    const stdfs::path d = data("other");
    write_file_with_folders(d / "melonDS.toml", "not toml [");
    EXPECT_TRUE(verify_storage_settings(d, kind, HostTarget::mac_arm64).has_value());
  }
}

}  // namespace
}  // namespace launcher
