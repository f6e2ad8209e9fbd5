/*
 * Table-driven tests for advanced_system_issues and the helpers declared beside it, with one test
 * per emulator profile plus one for the TOML lookups. Each Case lays files out in a fresh,
 * canonical temporary data folder and may name an entry file under it. run_cases reduces each
 * result to a code string through outcome, so a whole list of expectations compares as plain text.
 * Fixture builders from the testing headers supply structurally valid BIOS, firmware and
 * executable images, while never_read plants FIFOs to show which files a check leaves unopened. A
 * few tests then check message texts or limits that the string form hides.
 */
#include "emulators/system_checks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/archive_builders.hpp"
#include "testing/result_code.hpp"
#include "testing/system_images.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using fixtures::ds_firmware;
using fixtures::ps2_bios;
using fixtures::ps3_elf;
using fixtures::put_le;
using fixtures::write_file;
using testing::joined_codes;

// One case: files laid out in a fresh data folder, then the check's outcome
// as "CODE,CODE" or "!CODE" for an error.
struct Case {
  // Passed to SCOPED_TRACE, so a failing expectation reports which case it came from.
  std::string name;
  // Called once with the canonical data folder before the check runs. The folder starts empty, so
  // the case must create everything it needs.
  std::function<void(const stdfs::path& data)> lay_out;
  std::string entry;  // below the data folder; empty for none
  // Empty means the check is expected to report no issues at all.
  std::string expected;
};

// A failed Result becomes "!" plus its error code, so "!EMULATOR_CONFIG" cannot be confused with
// an issue list holding EMULATOR_CONFIG. A success becomes the issue codes joined in check order.
std::string outcome(const Result<std::vector<LauncherError>>& result) {
  return result ? joined_codes(*result) : "!" + result.error().code;
}

// The profile is looked up once, and value() fails the test at once for an unknown id. Each case
// then gets its own TempDir, destroyed at the end of its loop pass, so files from one case never
// reach the next.
void run_cases(std::string_view profile_id, HostTarget host, const std::vector<Case>& cases) {
  const EmulatorProfile chosen = profile(profile_id).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // canonical resolves any links in the temporary folder's own path, so the only links the check
    // meets are the ones a case creates.
    const stdfs::path data = stdfs::canonical(dir.path());
    c.lay_out(data);
    std::optional<stdfs::path> entry;
    // The entry is joined to the data folder but not created here. Cases such as "nothing at all"
    // name an entry file that does not exist.
    if (!c.entry.empty()) entry = data / c.entry;
    EXPECT_EQ(outcome(advanced_system_issues(chosen, data, host, entry)), c.expected);
  }
}

// Creates the missing parent folders first, so cases can write nested paths like "inis/PCSX2.ini"
// in one call.
void file(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  write_file(path, bytes);
}

// A FIFO: reading it would fail the check, so a pass proves it was left alone.
void never_read(const stdfs::path& path) {
  stdfs::create_directories(path.parent_path());
  // The "3ds is read" case shows what happens when the check does open such a file: it expects an
  // UNSAFE_MANAGED_PATH error. Every other FIFO case expects an outcome that does not depend on
  // the file's content.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
}

// Fills the image with 0x11 and writes 0xEA000006 little-endian at offset 0, so the first bytes
// are 06 00 00 EA. valid_arm_vectors reads word 0 back as 0xEA000006, and its top byte 0xEA makes
// it pass. The 0x11 fill keeps all_same from rejecting the image.
std::string arm_bios(std::size_t size) {
  std::string bytes(size, '\x11');
  put_le(bytes, 0, 0xEA000006, 4);
  return bytes;
}

// Builds a layout that writes melonDS.toml with the given text and then runs the optional extra
// step. The lambda captures by value because run_cases calls it after this function has returned.
std::function<void(const stdfs::path&)> melon(const std::string& toml,
                                              std::function<void(const stdfs::path&)> more = {}) {
  return [=](const stdfs::path& data) {
    file(data / "melonDS.toml", toml);
    if (more) more(data);
  };
}

// Covers the melonDS profile on a Windows host: which files each mode asks for, how each
// configured file is judged, and which configurations become errors rather than issues.
TEST(StandaloneChecks, MelonDs) {
  const std::string external = "[Emu]\nExternalBIOSEnable = true\n";
  const std::string paths =
      "[DS]\nBIOS9Path = \"bios9.bin\"\nBIOS7Path = \"bios7.bin\"\nFirmwarePath = \"fw.bin\"\n";
  const auto ds_files = [](const stdfs::path& data) {
    file(data / "bios9.bin", arm_bios(4096));
    file(data / "bios7.bin", arm_bios(16384));
    file(data / "fw.bin", ds_firmware());
  };
  // With nothing set, DS mode expects no issues. DSi mode alone expects four missing files, and
  // six when the external BIOS is also enabled.
  run_cases(
      "nds", HostTarget::windows_x64,
      {
          {"external BIOS off, DS mode", melon("[Emu]\nExternalBIOSEnable = false\n"), "", ""},
          {"nothing set", melon(""), "", ""},
          {"DSi mode asks for its four files", melon("[Emu]\nConsoleType = 1\n"), "",
           "SYSTEM_FILE_MISSING,SYSTEM_FILE_MISSING,SYSTEM_FILE_MISSING,SYSTEM_FILE_MISSING"},
          {"external BIOS in DSi mode asks for six", melon(external + "ConsoleType = 1\n"), "",
           "SYSTEM_FILE_MISSING,SYSTEM_FILE_MISSING,SYSTEM_FILE_MISSING,SYSTEM_FILE_MISSING,"
           "SYSTEM_FILE_MISSING,SYSTEM_FILE_MISSING"},
          {"external BIOS, files in place", melon(external + paths, ds_files), "", ""},
          {"external BIOS, BIOS9 missing",
           melon(external + paths,
                 [&](const stdfs::path& d) {
                   // ds_files writes all three files in valid form, so removing one leaves exactly
                   // one issue to expect.
                   ds_files(d);
                   stdfs::remove(d / "bios9.bin");
                 }),
           "", "SYSTEM_FILE_MISSING"},
          {"external BIOS, BIOS7 of equal bytes",
           melon(external + paths,
                 [&](const stdfs::path& d) {
                   ds_files(d);
                   // 16,384 zero bytes keep the size of the valid BIOS7, but every byte is equal,
                   // which valid_ds_image rejects through all_same before any vector check.
                   write_file(d / "bios7.bin", std::string(16384, '\0'));
                 }),
           "", "SYSTEM_FILE_INVALID"},
          {"external BIOS, firmware of a wrong size",
           melon(external + paths,
                 [&](const stdfs::path& d) {
                   ds_files(d);
                   // Keeps the first 200,000 bytes of the valid firmware, so only the length
                   // differs from the passing case.
                   write_file(d / "fw.bin", ds_firmware().substr(0, 200000));
                 }),
           "", "SYSTEM_FILE_INVALID"},
          {"external BIOS, empty setting", melon(external + "[DS]\nBIOS9Path = \"\"\n"), "",
           "SYSTEM_FILE_MISSING,SYSTEM_FILE_MISSING,SYSTEM_FILE_MISSING"},
          {"BIOS path outside", melon(external + "[DS]\nBIOS9Path = \"/etc/passwd\"\n"), "",
           "!SAVE_DIRECTORY_CHANGED"},
          {"BIOS path a link",
           melon(external + paths,
                 [&](const stdfs::path& d) {
                   ds_files(d);
                   stdfs::remove(d / "bios9.bin");
                   // bios9.bin becomes a link to a valid file inside the data folder, and the case
                   // still expects an error, so a link is refused even when its target is local.
                   stdfs::create_symlink(d / "bios7.bin", d / "bios9.bin");
                 }),
           "", "!UNSAFE_MANAGED_PATH"},
          {"no melonDS.toml", [](const stdfs::path&) {}, "", "!EMULATOR_CONFIG"},
          {"not TOML", melon("[Emu\n"), "", "!EMULATOR_CONFIG"},
          {"external BIOS as text", melon("[Emu]\nExternalBIOSEnable = \"true\"\n"), "", "!EMULATOR_CONFIG"},
          {"console type as text", melon("[Emu]\nConsoleType = \"1\"\n"), "", "!EMULATOR_CONFIG"},
          {"path as a number", melon(external + "[DS]\nBIOS9Path = 4\n"), "", "!EMULATOR_CONFIG"},
          {"DS not a table", melon("DS = 1\n" + external), "", "!EMULATOR_CONFIG"},
          {"DLDI image outside", melon("[DLDI]\nEnable = true\nImagePath = \"/tmp/dldi.bin\"\n"), "",
           "!SAVE_DIRECTORY_CHANGED"},
          {"DLDI default image", melon("[DLDI]\nEnable = true\n"), "", ""},
          {"DLDI sync without a folder", melon("[DLDI]\nEnable = true\nFolderSync = true\n"), "",
           "!EMULATOR_CONFIG"},
          {"DSi SD sync folder outside",
           melon("[DSi.SD]\nEnable = true\nFolderSync = true\nFolderPath = \"/srv\"\n"), "",
           "!SAVE_DIRECTORY_CHANGED"},
          {"an entry is never read", melon(""), "game.nds", ""},
      });

  // The issue names its setting.
  testing::TempDir dir;
  // The message check runs on a macOS host, so the expected text does not depend on the Windows
  // host used in the table.
  const stdfs::path data = stdfs::canonical(dir.path());
  file(data / "melonDS.toml", external + "[DS]\nBIOS9Path = \"missing.bin\"\n");
  const auto issues =
      advanced_system_issues(profile("nds").value(), data, HostTarget::mac_arm64, std::nullopt);
  ASSERT_TRUE(issues);
  ASSERT_FALSE(issues->empty());
  // The first issue's text names DS.BIOS9Path, the setting that points at the missing file.
  EXPECT_EQ(
      issues->front(),
      (LauncherError{"SYSTEM_FILE_MISSING",
                     "Configure DS.BIOS9Path no melonDS com seu arquivo de estrutura válida dentro da pasta "
                     "de dados preparada. O modo DS permite BIOS interno; o modo DSi exige seus arquivos de "
                     "sistema."}));
}

// Exercises the dotted lookups directly on a parsed table, without touching the file system.
TEST(StandaloneChecks, TomlValues) {
  const toml::table table =
      toml::parse("a = 1\n[DS]\nBIOS9Path = \"x\"\nNumber = 2\n[DSi.SD]\nEnable = true\n");
  EXPECT_EQ(toml_value(table, "DS.Missing").value(), nullptr);
  // A missing first part yields null, just as a missing last part does, not an error.
  EXPECT_EQ(toml_value(table, "Nothing.At.All").value(), nullptr);
  // Three parts reach into the nested table DSi.SD.
  EXPECT_TRUE(toml_value(table, "DSi.SD.Enable").value()->is_boolean());
  // "a" holds the integer 1, so looking past it is a configuration error rather than an absent
  // value.
  EXPECT_EQ(toml_value(table, "a.b").error().code, "EMULATOR_CONFIG");
  EXPECT_EQ(ds_path(table, "DS.BIOS9Path").value(), "x");
  EXPECT_EQ(ds_path(table, "DS.Other").value(), std::nullopt);
  // A present setting of the wrong type is an error, unlike an absent one, which gives an empty
  // optional.
  EXPECT_EQ(ds_path(table, "DS.Number").error().code, "EMULATOR_CONFIG");
}

// The first 512 bytes of an NCCH partition, flagged plain or not.
std::string ncch(bool plain) {
  // 512 zero bytes with "NCCH" at offset 0x100. Byte 0x18F holds 0x04 for plain content and 0
  // otherwise.
  std::string bytes(512, '\0');
  bytes.replace(0x100, 4, "NCCH");
  bytes[0x18F] = plain ? '\x04' : '\x00';
  return bytes;
}

// Writes "NCSD" at 0x100 and partition_units as a 4-byte little-endian value at 0x120. The image
// is then padded to partition_units × 512 bytes, never below 512, and partition is appended, so
// with 2 units the partition starts at byte 1,024.
std::string ncsd(std::uint32_t partition_units, const std::string& partition) {
  std::string bytes(512, '\0');
  bytes.replace(0x100, 4, "NCSD");
  put_le(bytes, 0x120, partition_units, 4);
  // With 0 units the header keeps its 512 bytes and the partition follows at byte 512; the
  // "without a partition" case expects that image to be refused.
  bytes.resize(std::max<std::size_t>(512, std::size_t{partition_units} * 512), '\0');
  return bytes + partition;
}

// Covers 3DS entry files on a macOS host: NCCH and NCSD images are opened and judged by their
// plain flag and structure, while .3dsx files are left unread.
TEST(StandaloneChecks, Azahar) {
  const auto entry = [](const std::string& name, const std::string& bytes) {
    return [=](const stdfs::path& data) { file(data / name, bytes); };
  };
  run_cases(
      "3ds", HostTarget::mac_arm64,
      {
          {"plain NCCH", entry("game.app", ncch(true)), "game.app", ""},
          {"encrypted NCCH", entry("game.cxi", ncch(false)), "game.cxi", "ENCRYPTED_CONTENT"},
          {"plain NCSD", entry("game.3ds", ncsd(2, ncch(true))), "game.3ds", ""},
          {"encrypted NCSD, capital extension", entry("game.CCI", ncsd(2, ncch(false))), "game.CCI",
           "ENCRYPTED_CONTENT"},
          {"NCSD without a partition", entry("game.3ds", ncsd(0, ncch(true))), "game.3ds",
           "ENTRYPOINT_UNSUPPORTED"},
          {"NCSD partition past the end", entry("game.3ds", ncsd(2, "short")), "game.3ds",
           "ENTRYPOINT_UNSUPPORTED"},
          {"short file", entry("game.3ds", std::string(511, 'x')), "game.3ds", "ENTRYPOINT_UNSUPPORTED"},
          {"other magic", entry("game.3ds", std::string(512, 'x')), "game.3ds", "ENTRYPOINT_UNSUPPORTED"},
          {"3dsx is never read", [](const stdfs::path& d) { never_read(d / "game.3dsx"); }, "game.3dsx", ""},
          {"3ds is read", [](const stdfs::path& d) { never_read(d / "game.3ds"); }, "game.3ds",
           "!UNSAFE_MANAGED_PATH"},
          {"no entry", [](const stdfs::path&) {}, "", ""},
      });
}

TEST(StandaloneChecks, Pcsx2) {
  const auto ini = [](const std::string& text, std::function<void(const stdfs::path&)> more = {}) {
    return [=](const stdfs::path& data) {
      file(data / "inis/PCSX2.ini", text);
      if (more) more(data);
    };
  };
  // A bare file name, which the cases below place in either the default or the configured folder.
  const std::string selected = "[Filenames]\nBIOS = scph.bin\n";
  run_cases(
      "ps2", HostTarget::windows_x64,
      {
          {"no folder", [](const stdfs::path&) {}, "", "BIOS_MISSING"},
          {"empty folder", [](const stdfs::path& d) { stdfs::create_directories(d / "bios"); }, "",
           "BIOS_MISSING"},
          {"something in it", [](const stdfs::path& d) { file(d / "bios/readme.txt", "x"); }, "",
           "BIOS_SELECTION_REQUIRED"},
          {"a folder in it", [](const stdfs::path& d) { stdfs::create_directories(d / "bios/x"); }, "",
           "BIOS_SELECTION_REQUIRED"},
          {"configured folder",
           ini("[Folders]\nBios = roms\n",
               [](const stdfs::path& d) {
                 // This file in the default bios folder is ignored once the ini points at the
                 // empty roms folder, so the case expects BIOS_MISSING.
                 file(d / "bios/scph.bin", "x");
                 stdfs::create_directories(d / "roms");
               }),
           "", "BIOS_MISSING"},
          {"selected and valid",
           ini(selected, [](const stdfs::path& d) { file(d / "bios/scph.bin", ps2_bios()); }), "", ""},
          {"selected in the configured folder",
           ini("[Folders]\nBios = roms\n" + selected,
               [](const stdfs::path& d) { file(d / "roms/scph.bin", ps2_bios()); }),
           "", ""},
          {"selected, not a BIOS",
           ini(selected, [](const stdfs::path& d) { file(d / "bios/scph.bin", "x"); }), "", "BIOS_MISSING"},
          {"selected, absent", ini(selected), "", "BIOS_MISSING"},
          {"selected, a link",
           ini(selected,
               [](const stdfs::path& d) {
                 file(d / "real.bin", ps2_bios());
                 stdfs::create_directories(d / "bios");
                 // The selected name is a link whose target is a valid BIOS, and the expected
                 // outcome is still an error.
                 stdfs::create_symlink(d / "real.bin", d / "bios/scph.bin");
               }),
           "", "!UNSAFE_MANAGED_PATH"},
          {"selected name of two parts", ini("[Filenames]\nBIOS = sub/scph.bin\n"), "",
           "!SYSTEM_FILE_UNKNOWN"},
          {"selected name with ..", ini("[Filenames]\nBIOS = ../scph.bin\n"), "",
           "!INVALID_INSTALLATION_PATH"},
          {"folder outside", ini("[Folders]\nBios = /etc\n"), "", "!SAVE_DIRECTORY_CHANGED"},
      });
  // The two BIOS_MISSING texts differ: one asks to import, one to fix the selection.
  testing::TempDir dir;
  // A fresh folder with no ini and no bios folder produces the import message.
  const stdfs::path data = stdfs::canonical(dir.path());
  const auto none = advanced_system_issues(profile("ps2").value(), data, HostTarget::mac_x64, std::nullopt);
  EXPECT_EQ(none.value().at(0).message,
            "Importe seu BIOS de PlayStation 2 e selecione-o na configuração do PCSX2.");
  // Writing the selection while no BIOS file exists turns the same BIOS_MISSING code into the
  // selection message.
  file(data / "inis/PCSX2.ini", selected);
  const auto bad = advanced_system_issues(profile("ps2").value(), data, HostTarget::mac_x64, std::nullopt);
  EXPECT_EQ(
      bad.value().at(0).message,
      "O BIOS selecionado no PCSX2 está ausente ou inválido. Importe seu BIOS e selecione-o na configuração "
      "do emulador.");
}

// Covers Cemu keys. Disc images (.wux, or .wud in any case) need keys.txt in the data folder and
// are never opened, while .rpx entries need nothing.
TEST(StandaloneChecks, Cemu) {
  // 32 hex digits, not all zero, followed by a line feed. valid_cemu_keys accepts this single key
  // line and skips the empty line after the feed.
  const std::string key = "0123456789abcdef0123456789abcdef\n";
  run_cases("wiiu", HostTarget::windows_x64,
            {
                {"disc image without keys", [](const stdfs::path& d) { never_read(d / "game.wux"); },
                 "game.wux", "KEYS_MISSING"},
                {"disc image with keys",
                 [&](const stdfs::path& d) {
                   file(d / "keys.txt", key);
                   // The upper-case extension still counts as a disc image, and the FIFO shows the
                   // image itself is not read.
                   never_read(d / "game.WUD");
                 },
                 "game.WUD", ""},
                {"zero keys", [&](const stdfs::path& d) { file(d / "keys.txt", std::string(32, '0')); },
                 "game.wux", "KEYS_MISSING"},
                {"keys a link",
                 [&](const stdfs::path& d) {
                   file(d / "real.txt", key);
                   stdfs::create_symlink(d / "real.txt", d / "keys.txt");
                 },
                 "game.wux", "!UNSAFE_MANAGED_PATH"},
                {"rpx needs nothing", [](const stdfs::path& d) { never_read(d / "code/game.rpx"); },
                 "code/game.rpx", ""},
                {"no entry", [](const stdfs::path&) {}, "", ""},
            });
}

// Produces prod.keys text with header_key at 64 hex digits and five families × five generations at
// 32 digits each, the lengths fixed_key_length requires: 26 lines in all.
std::string prod_keys(bool without_last_titlekek = false) {
  std::string text = "header_key = " + std::string(64, 'a') + "\n";
  for (const std::string family :
       {"master_key", "key_area_key_application", "key_area_key_ocean", "key_area_key_system", "titlekek"})
    for (const std::string generation : {"00", "01", "02", "03", "04"}) {
      // Dropping only titlekek_04 leaves a file that still parses but lacks one required key.
      if (without_last_titlekek && family == "titlekek" && generation == "04") continue;
      text += family + "_" + generation + " = " + std::string(32, 'b') + "\n";
    }
  return text;
}

// Covers Eden on a macOS host. NSO and NRO homebrew are judged by their mark alone; other entries
// need prod.keys and firmware content in the NAND registered folder.
TEST(StandaloneChecks, Eden) {
  // 32 hex digits in mixed case plus ".nca", the name shape that counts as firmware content.
  const std::string nca = "0123456789abcdef0123456789ABCDEF.nca";
  const std::string registered = "nand/system/Contents/registered/";
  // The NSO fixture is 128 bytes with "NSO0" at offset 0, and the NRO one has "NRO0" at 0x10. The
  // 127-byte case and the swapped-mark case show that both the length and the offset matter.
  std::string nso(128, '\0');
  nso.replace(0, 4, "NSO0");
  std::string nro(128, '\0');
  nro.replace(0x10, 4, "NRO0");
  // Wraps a layout step so it also writes a complete prod.keys, leaving only the firmware to vary.
  const auto keys_and = [&](std::function<void(const stdfs::path&)> more) {
    return [=](const stdfs::path& d) {
      file(d / "keys/prod.keys", prod_keys());
      more(d);
    };
  };
  run_cases("switch", HostTarget::mac_arm64,
            {
                {"NSO homebrew needs nothing", [&](const stdfs::path& d) { file(d / "game.nso", nso); },
                 "game.nso", ""},
                {"NRO homebrew needs nothing", [&](const stdfs::path& d) { file(d / "game.NRO", nro); },
                 "game.NRO", ""},
                {"127-byte NSO", [&](const stdfs::path& d) { file(d / "game.nso", nso.substr(0, 127)); },
                 "game.nso", "ENTRYPOINT_UNSUPPORTED"},
                {"NRO mark at the start", [&](const stdfs::path& d) { file(d / "game.nro", nso); },
                 "game.nro", "ENTRYPOINT_UNSUPPORTED"},
                {"nothing at all", [](const stdfs::path&) {}, "game.nsp", "KEYS_MISSING,FIRMWARE_MISSING"},
                {"keys and firmware",
                 keys_and([&](const stdfs::path& d) { file(d / registered / nca, std::string(3072, 'x')); }),
                 "game.nsp", ""},
                {"more keys than needed",
                 [&](const stdfs::path& d) {
                   // An extra generation 05 and an unknown name "foo" with an even-length hex
                   // value are both accepted; switch_keys checks unknown names only for shape.
                   file(d / "keys/prod.keys",
                        prod_keys() + "master_key_05 = " + std::string(32, 'c') + "\nfoo = 12\n");
                   file(d / registered / nca, std::string(3072, 'x'));
                 },
                 "", ""},
                {"generation 04 titlekek missing",
                 [&](const stdfs::path& d) {
                   // Firmware is in place here, so KEYS_MISSING is the only issue.
                   file(d / "keys/prod.keys", prod_keys(true));
                   file(d / registered / nca, std::string(3072, 'x'));
                 },
                 "", "KEYS_MISSING"},
                {"malformed prod.keys", [&](const stdfs::path& d) { file(d / "keys/prod.keys", "nonsense"); },
                 "", "!SYSTEM_FILE_UNKNOWN"},
                {"malformed title.keys",
                 keys_and([&](const stdfs::path& d) { file(d / "keys/title.keys", "header_key = 00"); }), "",
                 "!SYSTEM_FILE_UNKNOWN"},
                {"truncated firmware",
                 keys_and([&](const stdfs::path& d) { file(d / registered / nca, std::string(3071, 'x')); }),
                 "", "FIRMWARE_INVALID"},
                {"firmware content as a folder", keys_and([&](const stdfs::path& d) {
                   // A folder named like content, holding a part file, counts as firmware.
                   file(d / registered / "0123456789abcdef0123456789abcdef.cnmt.nca/00",
                        std::string(4096, 'x'));
                 }),
                 "", ""},
                {"firmware in a title folder", keys_and([&](const stdfs::path& d) {
                   // One title-folder level between registered and the content is searched, and
                   // the upper-case hex folder name is allowed.
                   file(d / registered / "000000AB" / nca, std::string(4096, 'x'));
                 }),
                 "", ""},
                {"content two levels down is not looked for", keys_and([&](const stdfs::path& d) {
                   // The same content two folder levels down is not found.
                   file(d / registered / "000000ab/00000001" / nca, std::string(4096, 'x'));
                 }),
                 "", "FIRMWARE_MISSING"},
                {"other names are not content", keys_and([&](const stdfs::path& d) {
                   // 31 hex digits is one short of a content name, and .xci is not .nca, so
                   // neither counts.
                   file(d / registered / "0123456789abcdef0123456789abcde.nca", "x");
                   file(d / registered / "game.xci", "x");
                 }),
                 "", "FIRMWARE_MISSING"},
                {"a link in the firmware folder", keys_and([&](const stdfs::path& d) {
                   file(d / "elsewhere", std::string(4096, 'x'));
                   stdfs::create_directories(d / registered);
                   // A link inside the firmware tree gives SAVE_DIRECTORY_UNSAFE, a different code
                   // from the one given for single linked files.
                   stdfs::create_symlink(d / "elsewhere", d / registered / nca);
                 }),
                 "", "!SAVE_DIRECTORY_UNSAFE"},
                {"configured NAND folder", keys_and([&](const stdfs::path& d) {
                   // A relative nand_directory is taken under the data folder, so registered
                   // content sits below store/system/Contents/registered.
                   file(d / "config/qt-config.ini", "[Data Storage]\nnand_directory=store\n");
                   file(d / "store/system/Contents/registered" / nca, std::string(4096, 'x'));
                 }),
                 "", ""},
                {"NAND folder outside", keys_and([&](const stdfs::path& d) {
                   // An absolute NAND folder outside the data folder is an error, not an issue.
                   file(d / "config/qt-config.ini", "[Data Storage]\nnand_directory=/srv\n");
                 }),
                 "", "!SAVE_DIRECTORY_CHANGED"},
            });

  // The walk stops counting at 8,192 entries.
  testing::TempDir dir;
  const stdfs::path data = stdfs::canonical(dir.path());
  file(data / "keys/prod.keys", prod_keys());
  stdfs::create_directories(data / registered);
  // 8,192 empty files, none with a content name, keep the walk within its limit, so the outcome is
  // FIRMWARE_MISSING rather than an error.
  for (int i = 0; i < 8192; ++i) write_file(data / registered / ("f" + std::to_string(i)), "");
  const EmulatorProfile eden = profile("switch").value();
  EXPECT_EQ(outcome(advanced_system_issues(eden, data, HostTarget::mac_arm64, std::nullopt)),
            "FIRMWARE_MISSING");
  // The 8,193rd entry turns the outcome into a SYSTEM_FILE_UNKNOWN error.
  write_file(data / registered / "one-more", "");
  EXPECT_EQ(outcome(advanced_system_issues(eden, data, HostTarget::mac_arm64, std::nullopt)),
            "!SYSTEM_FILE_UNKNOWN");
}

// Covers RPCS3. The firmware module under dev_flash must be a PS3 executable, and so must the
// entry; an entry named EBOOT.BIN in any case is opened, while other bin names are not.
TEST(StandaloneChecks, Rpcs3) {
  const std::string module = "dev_flash/sys/external/liblv2.sprx";
  const auto firmware = [&](std::function<void(const stdfs::path&)> more) {
    return [=](const stdfs::path& d) {
      // This is the fixtures' ps3_elf, which builds an image, not the validator of the same name.
      file(d / module, ps3_elf());
      more(d);
    };
  };
  run_cases(
      "ps3", HostTarget::windows_x64,
      {
          {"no firmware, no entry", [](const stdfs::path&) {}, "", "FIRMWARE_MISSING"},
          {"firmware and EBOOT.BIN",
           firmware([&](const stdfs::path& d) { file(d / "game/USRDIR/EBOOT.BIN", ps3_elf()); }),
           "game/USRDIR/EBOOT.BIN", ""},
          {"mixed-case eboot.Bin is read",
           firmware([&](const stdfs::path& d) { file(d / "game/eboot.Bin", "not an executable"); }),
           "game/eboot.Bin", "ENTRYPOINT_UNSUPPORTED"},
          {"other bin name is never read", [](const stdfs::path& d) { never_read(d / "game/DATA.BIN"); },
           "game/DATA.BIN", "FIRMWARE_MISSING,ENTRYPOINT_UNSUPPORTED"},
          {"entry no executable", [](const stdfs::path& d) { file(d / "game.elf", "text"); }, "game.elf",
           "FIRMWARE_MISSING,ENTRYPOINT_UNSUPPORTED"},
          {"firmware not an executable",
           [&](const stdfs::path& d) { file(d / module, std::string(128, 'x')); }, "", "FIRMWARE_INVALID"},
          {"firmware a link",
           [&](const stdfs::path& d) {
             file(d / "real.sprx", ps3_elf());
             stdfs::create_directories(d / "dev_flash/sys/external");
             // The module as a link is refused even though its target is a valid executable.
             stdfs::create_symlink(d / "real.sprx", d / module);
           },
           "", "!UNSAFE_MANAGED_PATH"},
          {"flash folder moved",
           [&](const stdfs::path& d) {
             // vfs.yml maps /dev_flash/ to flash/ under $(EmulatorDir), so the module is looked
             // for there and found.
             file(d / "config/vfs.yml", "/dev_flash/: $(EmulatorDir)flash/\n");
             file(d / "flash/sys/external/liblv2.sprx", ps3_elf());
           },
           "", ""},
      });
}

// Both the GameCube and Wii profiles expect no issues: the FIFO entry is left unread and no files
// are asked for.
TEST(StandaloneChecks, DolphinChecksNothing) {
  run_cases("gamecube", HostTarget::windows_x64,
            {{"garbage entry", [](const stdfs::path& d) { never_read(d / "game.iso"); }, "game.iso", ""},
             {"no entry", [](const stdfs::path&) {}, "", ""}});
  run_cases("wii", HostTarget::mac_arm64, {{"no entry", [](const stdfs::path&) {}, "", ""}});
}

}  // namespace
}  // namespace launcher
