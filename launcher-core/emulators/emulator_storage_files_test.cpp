/*
 * Exercises the file-side readers against real files, folders and links built in a fresh temporary
 * folder per test. The tests cover reading one configuration file, looking up one plain setting,
 * confining configured locations to a root, listing a main file and a folder of INI files, RPCS3's
 * virtual-device folders from vfs.yml, and the YAML reader behind them. Most tests are tables of
 * cases run in a loop under SCOPED_TRACE, so a failure names its case. A failing case checks only
 * the error code, or the whole error where it must equal emulator_config().
 */
#include "emulators/emulator_storage_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "emulators/emulator_storage_yaml.hpp"
#include "testing/archive_builders.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using fixtures::write_file_with_folders;

TEST(ReadConfig, BoundsAndChecksTheFile) {
  testing::TempDir dir;
  // A missing file and a missing parent folder both give none rather than an error.
  EXPECT_EQ(read_config(dir / "missing.ini").value(), std::nullopt);
  EXPECT_EQ(read_config(dir / "no" / "folder.ini").value(), std::nullopt);

  // The limit is inclusive: a file of exactly kConfigFileLimit bytes is read in full, and one byte
  // more is EMULATOR_CONFIG.
  write_file_with_folders(dir / "limit.ini", std::string(kConfigFileLimit, 'a'));
  EXPECT_EQ(read_config(dir / "limit.ini").value()->size(), kConfigFileLimit);
  write_file_with_folders(dir / "over.ini", std::string(kConfigFileLimit + 1, 'a'));
  EXPECT_EQ(read_config(dir / "over.ini").error(), emulator_config());
  // A lone 0xE9 byte has no continuation bytes after it, so the text is not UTF-8.
  write_file_with_folders(dir / "latin1.ini", "caf\xE9");
  EXPECT_EQ(read_config(dir / "latin1.ini").error(), emulator_config());

  // A link is refused even when its target is a readable plain file. A dangling link is refused
  // too, not taken as absent, so the check looks at the link itself rather than its target.
  stdfs::create_symlink(dir / "limit.ini", dir / "link.ini");
  EXPECT_EQ(read_config(dir / "link.ini").error().code, "UNSAFE_MANAGED_PATH");
  stdfs::create_symlink(dir / "missing.ini", dir / "dangling.ini");
  EXPECT_EQ(read_config(dir / "dangling.ini").error().code, "UNSAFE_MANAGED_PATH");
  // A folder at the path is refused, not read as none.
  stdfs::create_directory(dir / "folder.ini");
  EXPECT_EQ(read_config(dir / "folder.ini").error().code, "UNSAFE_MANAGED_PATH");
}

TEST(IniSetting, ReadsOnePlainSetting) {
  testing::TempDir dir;
  // Only the requested setting is decoded: the unclosed quote on Bad fails just the lookup of
  // "bad", while the other lookups in the same file succeed. The names are passed lower-cased
  // because that is their canonical form in the plain dialect.
  write_file_with_folders(dir / "a.ini", "[Core]\nMemcardAPath = \"/x/y\"\nBad = \"open\n");
  EXPECT_EQ(ini_setting(dir / "a.ini", "core", "memcardapath").value(), "/x/y");
  EXPECT_EQ(ini_setting(dir / "a.ini", "core", "other").value(), std::nullopt);
  EXPECT_EQ(ini_setting(dir / "a.ini", "core", "bad").error(), emulator_config());
  EXPECT_EQ(ini_setting(dir / "missing.ini", "core", "memcardapath").value(), std::nullopt);
}

TEST(Confined, KeepsLocationsInsideTheRoot) {
  testing::TempDir dir;
  // root/a/out links out of the root; to-a and to-data link into it from outside. Confinement is
  // judged after links resolve, so a location under to-a counts as inside and one under root/a/out
  // counts as outside, even where its deeper parts do not exist.
  const stdfs::path root = dir / "data";
  stdfs::create_directories(root / "a");
  stdfs::create_directories(dir / "outside");
  stdfs::create_directory_symlink(dir / "outside", root / "a" / "out");
  stdfs::create_directory_symlink(root / "a", dir / "to-a");
  stdfs::create_directory_symlink(root, dir / "to-data");
  const std::string r = root.native();
  struct Case {
    std::string value;
    bool relative_allowed;
    // An empty code means the case must be confined.
    std::string_view code;  // empty: confined
  };
  // A ".." part is refused even when it would land back inside, as in r/a/../a. The "-sibling"
  // case shares the root's text prefix but is outside, so the comparison is by path parts, not by
  // string prefix. "/" and a relative value without relative_allowed are refused. The three
  // control-character cases include a multi-byte one, while the accented letter passes.
  for (const Case& c : std::vector<Case>{
           {r, false, ""},
           {r + "/", false, ""},
           {r + "/a", false, ""},
           {r + "/a/b/c", false, ""},
           {r + "//a/./b/", false, ""},
           {r + "/a/../a", false, "SAVE_DIRECTORY_CHANGED"},
           {r + "/..", false, "SAVE_DIRECTORY_CHANGED"},
           {r + "/a/out", false, "SAVE_DIRECTORY_CHANGED"},
           {r + "/a/out/missing/deeper", false, "SAVE_DIRECTORY_CHANGED"},
           {(dir / "to-a" / "x").native(), false, ""},
           {(dir / "to-data").native(), false, ""},
           {(dir / "outside").native(), false, "SAVE_DIRECTORY_CHANGED"},
           {r + "-sibling/x", false, "SAVE_DIRECTORY_CHANGED"},
           {"/", false, "SAVE_DIRECTORY_CHANGED"},
           {"saves", false, "SAVE_DIRECTORY_CHANGED"},
           {"saves", true, ""},
           {"./a/b", true, ""},
           {"a/out", true, "SAVE_DIRECTORY_CHANGED"},
           {"../data/a", true, "SAVE_DIRECTORY_CHANGED"},
           {"", true, "SAVE_DIRECTORY_CHANGED"},
           {r + "/a\tb", false, "SAVE_DIRECTORY_CHANGED"},
           {r + "/a\x7F", false, "SAVE_DIRECTORY_CHANGED"},
           {r + "/a\xC2\x85", false, "SAVE_DIRECTORY_CHANGED"},
           {r + "/caf\xC3\xA9", false, ""},
       }) {
    SCOPED_TRACE(c.value + (c.relative_allowed ? " (relative allowed)" : ""));
    const auto result = confined(root, c.value, c.relative_allowed);
    if (c.code.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, c.code);
    }
  }
  // A root that does not exist gives FILESYSTEM_ERROR, not a confinement verdict.
  EXPECT_EQ(confined(dir / "no-root", r, false).error().code, "FILESYSTEM_ERROR");
}

TEST(IniFiles, ListsTheMainFileThenIniFiles) {
  testing::TempDir dir;
  // With no GameSettings folder the result is just the main file, which is listed even though it
  // does not exist either.
  EXPECT_EQ(ini_files(dir.path(), "GameSettings", "Config/Dolphin.ini").value(),
            std::vector<stdfs::path>{dir / "Config/Dolphin.ini"});
  // notes.txt, a bare "ini" with no extension, and x.ini.bak must all be left out; GAME01.ini and
  // game02.INI show the extension test ignores case.
  for (std::string_view name : {"GAME01.ini", "game02.INI", "notes.txt", "ini", "x.ini.bak"})
    write_file_with_folders(dir / "GameSettings" / name, "");
  // A folder named sub.ini is listed, so entries are chosen by extension alone, whatever their
  // type.
  stdfs::create_directory(dir / "GameSettings" / "sub.ini");
  auto files = ini_files(dir.path(), "GameSettings", "Config/Dolphin.ini").value();
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files.front(), dir / "Config/Dolphin.ini");
  // Only the entries after the main file are sorted, because the listing order is the directory's
  // own while the main file must come first.
  std::sort(files.begin() + 1, files.end());
  EXPECT_EQ(files, (std::vector<stdfs::path>{dir / "Config/Dolphin.ini", dir / "GameSettings/GAME01.ini",
                                             dir / "GameSettings/game02.INI", dir / "GameSettings/sub.ini"}));
  write_file_with_folders(dir / "plainfile", "");
  // A plain file where the folder should be is FILESYSTEM_ERROR, unlike a missing folder, which
  // adds nothing.
  EXPECT_EQ(ini_files(dir.path(), "plainfile", "x.ini").error().code, "FILESYSTEM_ERROR");
}

TEST(Rpcs3Paths, ExpandsTheVirtualDevices) {
  testing::TempDir dir;
  const stdfs::path data = dir / "ps3";
  stdfs::create_directories(data);
  const std::string d = data.native();
  struct Case {
    std::string_view name;
    HostTarget host;
    std::string file;  // relative to the data folder; empty: no file
    std::string yaml;
    std::vector<std::string> paths;  // hdd0, hdd1, flash, flash2, flash3; empty: error
    std::string_view code = "";
  };
  // With no configuration, each device uses a folder in the data folder named after the device
  // without its slashes.
  const std::vector<std::string> defaults = {d + "/dev_hdd0", d + "/dev_hdd1", d + "/dev_flash",
                                             d + "/dev_flash2", d + "/dev_flash3"};
  // "$(EmulatorDir)" given as d/emu// collapses to d/emu/, so "$(EmulatorDir)hdd0/" becomes
  // d/emu/hdd0/, and devices left unset default under d/emu. An empty string keeps the default,
  // and "/dev_hdd0" without its trailing slash is not one of the five keys, so it changes nothing.
  // The Windows case with vfs.yml would be refused if that file were read, so the defaults show it
  // is ignored. A number, a null or an empty plain value is EMULATOR_CONFIG, whereas an empty
  // quoted string is a default.
  const std::vector<Case> cases = {
      {"no file", HostTarget::mac_arm64, "", "", defaults},
      {"empty file", HostTarget::mac_arm64, "vfs.yml", "", defaults},
      {"emulator folder set, with slashes",
       HostTarget::mac_arm64,
       "vfs.yml",
       "$(EmulatorDir): \"" + d + "/emu//\"\n/dev_hdd0/: $(EmulatorDir)hdd0/\n",
       {d + "/emu/hdd0/", d + "/emu/dev_hdd1", d + "/emu/dev_flash", d + "/emu/dev_flash2",
        d + "/emu/dev_flash3"}},
      {"empty strings take the defaults", HostTarget::mac_arm64, "vfs.yml",
       "$(EmulatorDir): ''\n/dev_hdd0: x\n/dev_hdd1/: \"\"\n", defaults},
      {"a tagged string",
       HostTarget::mac_arm64,
       "vfs.yml",
       "/dev_flash/: !!str " + d + "/f\n",
       {d + "/dev_hdd0", d + "/dev_hdd1", d + "/f", d + "/dev_flash2", d + "/dev_flash3"}},
      {"windows reads config/vfs.yml",
       HostTarget::windows_x64,
       "config/vfs.yml",
       "/dev_hdd1/: " + d + "/h1/\n",
       {d + "/dev_hdd0", d + "/h1/", d + "/dev_flash", d + "/dev_flash2", d + "/dev_flash3"}},
      {"windows ignores vfs.yml", HostTarget::windows_x64, "vfs.yml", "/dev_hdd1/: /elsewhere/\n", defaults},
      {"a device outside",
       HostTarget::mac_arm64,
       "vfs.yml",
       "/dev_hdd0/: /elsewhere/\n",
       {},
       "SAVE_DIRECTORY_CHANGED"},
      {"an emulator folder outside",
       HostTarget::mac_arm64,
       "vfs.yml",
       "$(EmulatorDir): /elsewhere/\n",
       {},
       "SAVE_DIRECTORY_CHANGED"},
      {"a relative emulator folder",
       HostTarget::mac_arm64,
       "vfs.yml",
       "$(EmulatorDir): emu/\n",
       {},
       "SAVE_DIRECTORY_CHANGED"},
      {"a number", HostTarget::mac_arm64, "vfs.yml", "/dev_hdd0/: 1\n", {}, "EMULATOR_CONFIG"},
      {"a null", HostTarget::mac_arm64, "vfs.yml", "/dev_flash3/: ~\n", {}, "EMULATOR_CONFIG"},
      {"an empty plain value is null",
       HostTarget::mac_arm64,
       "vfs.yml",
       "/dev_flash3/:\n",
       {},
       "EMULATOR_CONFIG"},
      {"a boolean emulator folder",
       HostTarget::mac_arm64,
       "vfs.yml",
       "$(EmulatorDir): true\n",
       {},
       "EMULATOR_CONFIG"},
      {"a sequence", HostTarget::mac_arm64, "vfs.yml", "- a\n- b\n", {}, "EMULATOR_CONFIG"},
      {"a scalar document", HostTarget::mac_arm64, "vfs.yml", "just text\n", {}, "EMULATOR_CONFIG"},
      {"broken YAML", HostTarget::mac_arm64, "vfs.yml", "a: [b\n", {}, "EMULATOR_CONFIG"},
      {"a repeated key", HostTarget::mac_arm64, "vfs.yml", "a: x\na: y\n", {}, "EMULATOR_CONFIG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty data folder, so a file written for an earlier case cannot
    // leak into the next one.
    stdfs::remove_all(data);
    stdfs::create_directories(data);
    if (!c.file.empty()) write_file_with_folders(data / c.file, c.yaml);
    const auto paths = rpcs3_paths(data, c.host);
    if (c.code.empty()) {
      ASSERT_TRUE(paths.has_value()) << paths.error();
      // The whole map is compared, so the result must hold exactly the five device keys.
      EXPECT_EQ(*paths, (Rpcs3Paths{{"/dev_hdd0/", c.paths[0]},
                                    {"/dev_hdd1/", c.paths[1]},
                                    {"/dev_flash/", c.paths[2]},
                                    {"/dev_flash2/", c.paths[3]},
                                    {"/dev_flash3/", c.paths[4]}}));
    } else {
      ASSERT_FALSE(paths.has_value());
      EXPECT_EQ(paths.error().code, c.code);
    }
  }
}

// Plain scalars that resolve to a number, an infinity, a NaN, a boolean or a null have no string
// value. Forms such as yes, 0b101 and 1_000 stay strings under this typing. Quotes or an explicit
// !!str force a string, while !!int does not.
TEST(YamlStrings, TypesPlainScalarsByTheCoreSchema) {
  struct Case {
    std::string_view scalar;
    bool is_string;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"1", false},     {"-1.5e3", false}, {"0x1F", false},    {"0o17", false},   {".inf", false},
           {"-.Inf", false}, {".nan", false},   {"true", false},    {"False", false},  {"~", false},
           {"null", false},  {"'1'", true},     {"\"true\"", true}, {"!!str 1", true}, {"!!int 1", false},
           {"yes", true},    {"0b101", true},   {"1_000", true},    {"text", true},    {"/dev_hdd0/", true},
           {"'~'", true},    {"1.2.3", true},   {"+", true},        {".", true},
       }) {
    SCOPED_TRACE(c.scalar);
    const auto entries = parse_yaml_strings("k: " + std::string(c.scalar) + "\n");
    ASSERT_TRUE(entries.has_value()) << entries.error();
    EXPECT_EQ(entries->at("k").has_value(), c.is_string);
  }
}

// Only one mapping document whose keys are strings is accepted. An empty or comment-only text and
// explicit start and end markers are fine. A second document, a scalar or null document, and a
// number or sequence as a key are all refused.
TEST(YamlStrings, ReadsOneMappingDocument) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", true},
           {"# only a comment\n", true},
           {"---\na: b\n...\n", true},
           {"a: b\n---\nc: d\n", false},
           {"---\n---\n", false},
           {",\n", false},  // yaml-cpp's LoadAll would never return
           {",(a: !!str b: !!str 1\nc: [a, b]\n", false},
           {"~\n", false},
           {"1: a\n", false},
           {"[a]: b\n", false},
           {"a: &x b\nc: *x\n", true},
       }) {
    SCOPED_TRACE(c.text);
    const auto entries = parse_yaml_strings(c.text);
    EXPECT_EQ(entries.has_value(), c.ok);
    if (!entries) {
      EXPECT_EQ(entries.error(), emulator_config());
    }
  }
  // The alias *x takes the value anchored by &x, so "c" reads as "b".
  EXPECT_EQ(parse_yaml_strings("a: &x b\nc: *x\n").value().at("c"), "b");
}

}  // namespace
}  // namespace launcher
