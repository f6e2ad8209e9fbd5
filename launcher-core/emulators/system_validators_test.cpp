/*
 * Tests each structural judgement in system_validators.hpp against one accepted input, built by a
 * local helper or a fixture, and a table of one-field changes, each expected to turn the verdict.
 * The PS2 cases build a BIOS from a list of ROM directory rows and lay each entry's data in order,
 * so that ROMVER's text lands where the directory says. The PS3 cases wrap the fixture ELF in an
 * SCE container and give ps3_image a reader over the whole string. SCOPED_TRACE names the row that
 * failed.
 */
#include "emulators/system_validators.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testing/system_images.hpp"

namespace launcher {
namespace {

using fixtures::ds_firmware;
using fixtures::ps3_elf;
using fixtures::put_be;
using fixtures::put_le;

// One ROM directory row as bios_with_directory lays it out: the name fills the first ten bytes of
// the 16-byte row, and the size is a little-endian 32-bit word at byte 12.
struct RomEntry {
  std::string name;  // up to ten bytes, zero padded
  std::uint32_t size;
};

// Offset of the ROM directory. It is also RESET's size in rom_directory, so the directory's own
// data follows RESET's data exactly.
constexpr std::size_t kTable = 0x2000;

// A BIOS whose ROM directory sits at kTable, right after RESET's data.
std::string bios_with_directory(std::size_t length, const std::vector<RomEntry>& entries) {
  std::string bytes(length, '\0');
  // Start of the current entry's data. Each step adds the entry's size and rounds up to a multiple
  // of 16, so with the default rows RESET takes 0 to 0x2000, ROMDIR starts at 0x2000 (the table
  // itself), EXTINFO at 0x2050 and ROMVER at 0x2070.
  std::size_t position = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t at = kTable + i * 16;
    // Replaces exactly as many bytes as it inserts, so the length never changes. A name longer
    // than ten bytes is cut off and leaves no terminating zero in the row.
    bytes.replace(at, std::min<std::size_t>(entries[i].name.size(), 10), entries[i].name.substr(0, 10));
    put_le(bytes, at + 12, entries[i].size, 4);
    // ROMVER's data gets a 14-character version text, and the bound keeps a short image from being
    // written past its end. The text is written whatever size the entry claims, so the "ROMVER too
    // short" case still carries it.
    if (entries[i].name == "ROMVER" && position + 14 <= length) bytes.replace(position, 14, "0230EC20040614");
    position = (position + entries[i].size + 15) / 16 * 16;
  }
  bytes.resize(length, '\0');
  return bytes;
}

std::vector<RomEntry> rom_directory() {
  // RESET, ROMDIR, EXTINFO, ROMVER and an empty terminating row make five 16-byte rows, which is
  // why ROMDIR's size is 80.
  return {{"RESET", kTable}, {"ROMDIR", 80}, {"EXTINFO", 32}, {"ROMVER", 16}, {"", 0}};
}

TEST(SystemValidators, Ps2RomDirectory) {
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    std::string name;
    std::size_t length;
    std::function<void(std::vector<RomEntry>&)> change;
    bool valid;
  };
  const auto same = [](std::vector<RomEntry>&) {};
  // Each row changes one thing. With RESET at kTable + 16, ROMDIR's data starts at 0x2010 instead
  // of at the table. A ROMDIR of 32 bytes does not cover the five rows, and 88 is not a multiple
  // of 16. Every name must end within ten bytes, and sizes must stay inside the image even when
  // their sum wraps 32 bits. ROMVER must hold at least the 14 characters.
  for (const Case& c : std::vector<Case>{
           {"valid at 4 MiB", 4 * kMiB, same, true},
           {"valid at 8 MiB", 8 * kMiB, same, true},
           {"one byte under 4 MiB", 4 * kMiB - 1, same, false},
           {"one byte over 8 MiB", 8 * kMiB + 1, same, false},
           {"no ROMVER", 4 * kMiB, [](auto& e) { e[3].name = "ROMVEX"; }, false},
           {"ROMDIR elsewhere", 4 * kMiB, [](auto& e) { e[0].size = kTable + 16; }, false},
           {"ROMDIR too short", 4 * kMiB, [](auto& e) { e[1].size = 32; }, false},
           {"ROMDIR not in sixteens", 4 * kMiB, [](auto& e) { e[1].size = 88; }, false},
           {"unterminated name", 4 * kMiB, [](auto& e) { e[2].name = "EXTINFOXYZ"; }, false},
           {"size past the end", 4 * kMiB, [](auto& e) { e[2].size = 4 * kMiB; }, false},
           {"size overflows 32 bits", 4 * kMiB, [](auto& e) { e[2].size = 0xFFFFFFFF; }, false},
           {"ROMVER too short", 4 * kMiB, [](auto& e) { e[3].size = 13; }, false},
           {"no RESET", 4 * kMiB, [](auto& e) { e[0].name = "RESEX"; }, false},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<RomEntry> entries = rom_directory();
    c.change(entries);
    EXPECT_EQ(valid_ps2_bios(bios_with_directory(c.length, entries)), c.valid);
  }
  // ROMVER's text decides too: letters where the digits belong.
  std::string bytes = bios_with_directory(4 * kMiB, rom_directory());
  // ROMVER's data follows RESET, then ROMDIR's 80 bytes, then EXTINFO's 32, which gives 0x2070.
  const std::size_t romver = kTable + 80 + 32;
  ASSERT_EQ(bytes.substr(romver, 4), "0230");
  // A letter among the first four digits is refused.
  bytes[romver + 1] = 'X';
  EXPECT_FALSE(valid_ps2_bios(bytes));
  bytes[romver + 1] = '2';
  // Character 4 is a letter in the good text. Putting a digit there is refused as well, so the
  // letter positions are checked, not only the digits.
  bytes[romver + 4] = '1';
  EXPECT_FALSE(valid_ps2_bios(bytes));
}

TEST(SystemValidators, CemuKeys) {
  // Mixes lower- and upper-case hex digits; 32 of them pass as one key.
  const std::string key = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  // A comment may follow a key on its line, and CR LF endings and surrounding blanks are allowed.
  // One all-zero key spoils the whole file, even after a good key. A byte that is not UTF-8 is
  // refused even inside a comment.
  for (const Case& c : std::vector<Case>{
           {"one key", key, true},
           {"comments around it", "# Cemu\n; more\n" + key + " # disc one\n\n", true},
           {"carriage returns", key + "\r\n" + key + "\r\n", true},
           {"blanks around it", "  \t" + key + "  ", true},
           {"all zeros", std::string(32, '0'), false},
           {"zeros after a good key", key + "\n" + std::string(32, '0'), false},
           {"31 digits", key.substr(1), false},
           {"33 digits", key + "0", false},
           {"not hexadecimal", "g" + key.substr(1), false},
           {"only comments", "# nothing\n; here\n", false},
           {"empty", "", false},
           {"not UTF-8", key + "\n#\xff", false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_cemu_keys(c.text), c.valid);
  }
}

TEST(SystemValidators, SwitchKeys) {
  // The 32- and 64-digit hex values that the named keys in these rows take.
  const std::string k32(32, 'a'), k64(64, 'b');
  struct Case {
    std::string name;
    std::string text;
    bool title;
    bool valid;
  };
  // Known names such as master_key_00 are held to their length and may not be all zero. Other
  // names such as foo need only an even count of hex digits, and 1154 digits is too many. A
  // repeated name, a missing "=", a hyphen in the name or an empty name refuses the file, which
  // also needs at least one known name. For title keys, both sides must be 32 hex digits and
  // neither may be all zero.
  for (const Case& c : std::vector<Case>{
           {"header key", "header_key = " + k64, false, true},
           {"master key, upper-case generation", "master_key_0A = " + k32, false, true},
           {"comments, blanks, CRLF", "# keys\r\n\r\n  titlekek_00=" + k32 + "  \r\nfoo = 00\r\n", false,
            true},
           {"repeated name", "master_key_00 = " + k32 + "\nmaster_key_00 = " + k32, false, false},
           {"odd length outside the table", "header_key = " + k64 + "\nfoo = abc", false, false},
           {"other name too long", "header_key = " + k64 + "\nfoo = " + std::string(1154, 'a'), false, false},
           {"30-digit master_key_00", "master_key_00 = " + std::string(30, 'a'), false, false},
           {"zero master key", "master_key_00 = " + std::string(32, '0'), false, false},
           {"only other names", "foo = abcd", false, false},
           {"no equals sign", "header_key " + k64, false, false},
           {"bad name", "header-key = " + k64, false, false},
           {"empty name", " = " + k64, false, false},
           {"empty", "", false, false},
           {"not UTF-8", "header_key = " + k64 + "\n#\xc3", false, false},
           {"title key", k32 + " = " + std::string(32, 'c'), true, true},
           {"title key, short name", k32.substr(1) + " = " + k32, true, false},
           {"title key, zero value", k32 + " = " + std::string(32, '0'), true, false},
           {"title key, zero name", std::string(32, '0') + " = " + k32, true, false},
           {"title keys, empty", "# none\n", true, false},
       }) {
    SCOPED_TRACE(c.name);
    const auto keys = switch_keys(c.text, c.title);
    EXPECT_EQ(keys.has_value(), c.valid);
    // Every refusal is the single SYSTEM_FILE_UNKNOWN error, never a finer one.
    if (!keys) {
      EXPECT_EQ(keys.error(), system_file_unfit());
    }
  }
  // The map keeps each value's text as written, including names without a rule of their own.
  const auto keys = switch_keys("header_key = " + k64 + "\nfoo=ab", false).value();
  EXPECT_EQ(keys.at("header_key"), k64);
  EXPECT_EQ(keys.at("foo"), "ab");
}

TEST(SystemValidators, DsBiosAndFirmware) {
  // Each image is one filler byte with a single 32-bit word set. A branch at byte 8 and a
  // PC-relative load at byte 28 both lie within the first eight words and pass. The same branch at
  // byte 32 is past them, and the word at byte 0 is neither kind, so both fail.
  std::string branch(4096, '\x11');
  put_le(branch, 8, 0xEA000006, 4);
  std::string load(16384, '\x22');
  put_le(load, 28, 0xE59FF018, 4);
  std::string none(4096, '\x33');
  put_le(none, 0, 0xE1A00000, 4);
  std::string late(4096, '\x44');
  put_le(late, 32, 0xEA000006, 4);
  struct Case {
    std::string name;
    std::string bytes;
    std::string setting;
    bool valid;
  };
  // The 16-bit field at 0x20 counts eight-byte units, and 63 falls under the 64 the validator
  // requires.
  const std::string settings_too_low = [] {
    std::string bytes = ds_firmware(131072, 0xFF, "MAC");
    put_le(bytes, 0x20, 63, 2);
    return bytes;
  }();
  const std::string settings_past_end = [] {
    std::string bytes = ds_firmware(131072, 0xFF, "MAC");
    // This is the first value whose eight-byte offset plus 511 runs past the image: 16321 × 8 +
    // 511 = 131079 ≥ 131072, whereas 16320 would reach exactly byte 131071.
    put_le(bytes, 0x20, (131072 - 511) / 8 + 1, 2);
    return bytes;
  }();
  // DS firmware passes at 128, 256 or 512 KiB with a MAC, MELN or XBOO mark, and is refused with
  // type byte 0x57. DSi firmware wants 0x57 and is built with an empty mark. Each setting accepts
  // only its own kind.
  for (const Case& c : std::vector<Case>{
           {"ARM branch", branch, "DS.BIOS9Path", true},
           {"PC-relative load", load, "DSi.BIOS7Path", true},
           {"no vector", none, "DS.BIOS7Path", false},
           {"branch after the eighth word", late, "DS.BIOS9Path", false},
           {"all bytes equal", std::string(4096, '\xEA'), "DS.BIOS9Path", false},
           {"empty", "", "DS.BIOS9Path", false},
           {"DS firmware", ds_firmware(262144, 0xFF, "MAC"), "DS.FirmwarePath", true},
           {"DS firmware, MELN", ds_firmware(131072, 0x20, "MELN"), "DS.FirmwarePath", true},
           {"DS firmware, XBOO", ds_firmware(524288, 0x63, "XBOO"), "DS.FirmwarePath", true},
           {"DS firmware, no mark", ds_firmware(262144, 0xFF, "ABC"), "DS.FirmwarePath", false},
           {"DS firmware, DSi type", ds_firmware(262144, 0x57, "MAC"), "DS.FirmwarePath", false},
           {"DSi firmware", ds_firmware(131072, 0x57, ""), "DSi.FirmwarePath", true},
           {"DSi firmware, DS type", ds_firmware(131072, 0xFF, "MAC"), "DSi.FirmwarePath", false},
           {"settings offset under 64", settings_too_low, "DS.FirmwarePath", false},
           {"settings past the end", settings_past_end, "DS.FirmwarePath", false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_ds_image(c.bytes, c.setting), c.valid);
  }
}

TEST(SystemValidators, DsiNandFooter) {
  // A 64-byte footer made of a 16-character tag, a 16-byte field, an 8-byte field and 24 zero
  // bytes.
  std::string footer = "DSi eMMC CID/CPU";
  footer += std::string(16, '\x5A') + std::string(8, '\x17') + std::string(24, '\0');
  EXPECT_TRUE(valid_dsi_nand_footer(footer));
  EXPECT_FALSE(valid_dsi_nand_footer(footer.substr(0, 63)));
  // Filling either field with all zeros or all 0xFF, or lower-casing the tag's first letter,
  // refuses the footer; one byte short is refused too.
  for (const auto& [at, length, fill] : std::vector<std::tuple<std::size_t, std::size_t, char>>{
           {16, 16, '\0'}, {16, 16, '\xFF'}, {32, 8, '\0'}, {32, 8, '\xFF'}, {0, 1, 'd'}}) {
    SCOPED_TRACE(at);
    std::string changed = footer;
    changed.replace(at, length, std::string(length, fill));
    EXPECT_FALSE(valid_dsi_nand_footer(changed));
  }
  // Two base sizes, each accepted alone or with 0x40 more bytes; one byte over the first base size
  // is refused.
  for (std::uint64_t size : {0xF000000ull, 0xF000040ull, 0xF580000ull, 0xF580040ull})
    EXPECT_TRUE(valid_dsi_nand_size(size));
  EXPECT_FALSE(valid_dsi_nand_size(0xF000001));
}

// A minimal SCE container: "SCE" and a zero byte, header type 1 as a 16-bit field at byte 10, and
// header length and inner ELF offset as 64-bit big-endian values at bytes 16 and 48, both 0x200.
// The ELF is appended at 0x200.
std::string sce_wrapping(const std::string& elf) {
  std::string bytes = std::string("SCE\0", 4);
  put_be(bytes, 10, 1, 2);
  put_be(bytes, 16, 0x200, 8);
  put_be(bytes, 48, 0x200, 8);
  bytes.resize(0x200, '\0');
  return bytes + elf;
}

// Gives ps3_image what a caller reading a real file would: the first 128 bytes, the full length,
// and a reader that returns fewer bytes near the end. The offset check is needed because substr
// throws std::out_of_range for a start past the string.
Result<bool> judge(const std::string& file) {
  return ps3_image(std::string_view(file).substr(0, 128), file.size(),
                   [&](std::uint64_t offset, std::size_t length) -> Result<std::string> {
                     return offset >= file.size() ? std::string() : file.substr(offset, length);
                   });
}

TEST(SystemValidators, Ps3Headers) {
  struct Case {
    std::string name;
    std::function<void(std::string&)> change;
    bool sce;
    bool valid;
  };
  // The ELF rows change one ELF64 field each: class (byte 4), data encoding (byte 5), machine
  // (18), header size (52), program header entry size (54), count (56) and table offset (32). The
  // table may not start inside the 64-byte header or run past the file, and offset plus size may
  // not wrap. The SCE rows change the type, the tag's zero byte, the header length (111 is too
  // short) and the inner ELF offset.
  for (const Case& c : std::vector<Case>{
           {"ELF", [](std::string&) {}, false, true},
           {"ELF, little-endian", [](std::string& b) { b[5] = 1; }, false, false},
           {"ELF, 32-bit", [](std::string& b) { b[4] = 1; }, false, false},
           {"ELF, other machine", [](std::string& b) { put_be(b, 18, 20, 2); }, false, false},
           {"ELF, header size", [](std::string& b) { put_be(b, 52, 52, 2); }, false, false},
           {"ELF, entry size", [](std::string& b) { put_be(b, 54, 32, 2); }, false, false},
           {"ELF, no program header", [](std::string& b) { put_be(b, 56, 0, 2); }, false, false},
           {"ELF, program headers too early", [](std::string& b) { put_be(b, 32, 63, 8); }, false, false},
           {"ELF, table past the end", [](std::string& b) { put_be(b, 56, 2, 2); }, false, false},
           {"ELF, offset overflows", [](std::string& b) { put_be(b, 32, ~0ull - 8, 8); }, false, false},
           {"ELF, shorter than 64", [](std::string& b) { b.resize(63); }, false, false},
           {"SCE", [](std::string&) {}, true, true},
           {"SCE, header type 2", [](std::string& b) { put_be(b, 10, 2, 2); }, true, false},
           {"SCE, no zero after SCE", [](std::string& b) { b[3] = 'X'; }, true, false},
           {"SCE, header length short", [](std::string& b) { put_be(b, 16, 111, 8); }, true, false},
           {"SCE, header past the file", [](std::string& b) { put_be(b, 16, 1 << 20, 8); }, true, false},
           {"SCE, ELF offset past the file", [](std::string& b) { put_be(b, 48, 0x200 + 100, 8); }, true,
            false},
           {"SCE, ELF offset overflows", [](std::string& b) { put_be(b, 48, ~0ull - 10, 8); }, true, false},
           {"SCE, inner ELF of another machine", [](std::string& b) { put_be(b, 0x200 + 18, 3, 2); }, true,
            false},
           {"SCE, shorter than 112", [](std::string& b) { b.resize(111); }, true, false},
       }) {
    SCOPED_TRACE(c.name);
    std::string file = c.sce ? sce_wrapping(ps3_elf()) : ps3_elf();
    c.change(file);
    // The reader never fails, so ps3_image always returns a value, and a malformed header shows up
    // as false rather than as an error.
    EXPECT_EQ(judge(file).value(), c.valid);
  }
}

}  // namespace
}  // namespace launcher
