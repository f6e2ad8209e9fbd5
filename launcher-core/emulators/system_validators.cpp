/*
 * Structural validators for system files, image headers and key files, built on small local
 * helpers for byte reading, hex tests and line splitting. Each public function takes bytes or a
 * header its caller has already read and answers from their layout, magic values, lengths and
 * fixed offsets. ps3_image is the only one that reads more, through the RangeReader it is given,
 * and it passes that reader's errors on. The key-file parsers share system_file_unfit for any line
 * out of shape.
 */
#include "emulators/system_validators.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "support/unicode.hpp"

namespace launcher {
namespace {

// Each ROMDIR entry is 16 bytes: a 10-byte name, then a 4-byte little-endian size at offset 12.
constexpr std::size_t kPs2EntryBytes = 16;

// Assembles width bytes starting at at, the last byte most significant; callers must have at +
// width bytes available. Example: bytes 06 00 00 EA give 0xEA000006.
std::uint64_t read_le(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Same, with the first byte most significant: bytes 00 15 with width 2 give 21.
std::uint64_t read_be(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_hex);
}

// Also true for an empty string.
bool all_zero_digits(std::string_view text) {
  return text.find_first_not_of('0') == std::string_view::npos;
}

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool all_same(std::string_view bytes) {
  // On empty input all_of calls nothing, so front() is only reached when there is a byte.
  return std::all_of(bytes.begin(), bytes.end(), [&](char c) { return c == bytes.front(); });
}

// Lines split at line feeds, one carriage return before each dropped.
std::vector<std::string_view> text_lines(std::string_view text) {
  // "a\r\nb\n" gives "a", "b" and a final empty line, and empty text gives one empty line, so
  // callers must skip blank lines themselves.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t feed = text.find('\n', start);
    std::string_view line =
        text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) return lines;
    start = feed + 1;
  }
}

// ROMVER's data: four digits, two letters, eight digits.
bool valid_romver(std::string_view data) {
  // Reads exactly 14 bytes. valid_ps2_bios calls this only after checking that the entry size is
  // at least 14 and that its data ends inside the file.
  for (std::size_t i = 0; i < 14; ++i) {
    const bool letter = i == 4 || i == 5;
    if (letter ? !is_letter(data[i]) : !is_digit(data[i])) return false;
  }
  return true;
}

std::size_t romdir_table(std::string_view bytes) {
  // Entries sit at multiples of 16, so the scan stops before a partial entry: a 1,000-byte input
  // is checked at offsets 0 through 976.
  const std::size_t limit = bytes.size() / kPs2EntryBytes * kPs2EntryBytes;
  // Six bytes including the NUL, so a longer name such as "RESETX" does not match.
  static constexpr char kReset[6] = {'R', 'E', 'S', 'E', 'T', '\0'};
  for (std::size_t at = 0; at < limit; at += kPs2EntryBytes)
    if (std::memcmp(bytes.data() + at, kReset, sizeof kReset) == 0) return at;
  return std::string_view::npos;
}

// The key families whose value length is fixed, by name.
std::optional<std::size_t> fixed_key_length(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kLong = {"header_key",       "header_key_source",
                                                            "sd_card_nca_key",  "sd_card_nca_key_source",
                                                            "sd_card_save_key", "sd_card_save_key_source"};
  static constexpr std::array<std::string_view, 5> kGenerations = {
      "master_key_", "key_area_key_application_", "key_area_key_ocean_", "key_area_key_system_", "titlekek_"};
  // The six long names need 64 digits. A family name plus exactly two hex digits, such as
  // titlekek_0a, needs 32. titlekek_0 and titlekek_000 get no fixed length.
  if (std::find(kLong.begin(), kLong.end(), name) != kLong.end()) return 64;
  for (std::string_view family : kGenerations)
    if (name.size() == family.size() + 2 && name.substr(0, family.size()) == family &&
        is_hex(name[family.size()]) && is_hex(name[family.size() + 1]))
      return 32;
  return std::nullopt;
}

bool valid_key_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return is_letter(c) || is_digit(c) || c == '_'; });
}

bool valid_arm_vectors(std::string_view bytes) {
  // Examines the first eight 32-bit little-endian words, so at least 32 bytes are needed; one
  // matching word is enough.
  if (bytes.size() < 32) return false;
  for (std::size_t word = 0; word < 8; ++word) {
    const std::uint64_t value = read_le(bytes, word * 4, 4);
    if ((value >> 24) == 0xEA || (value & 0xFF7FF000) == 0xE51FF000) return true;
  }
  return false;
}

bool valid_firmware(std::string_view bytes, bool dsi) {
  // 0x22 bytes cover the type byte at 0x1D and the 2-byte field at 0x20; the same check guarantees
  // that offset 8 exists for the mark.
  if (bytes.size() < 0x22) return false;
  const auto type = static_cast<unsigned char>(bytes[0x1D]);
  const std::uint64_t settings = read_le(bytes, 0x20, 2);
  if (dsi) {
    if (type != 0x57) return false;
  } else {
    static constexpr std::array<unsigned char, 5> kTypes = {0x00, 0x20, 0x43, 0x63, 0xFF};
    if (std::find(kTypes.begin(), kTypes.end(), type) == kTypes.end()) return false;
    const std::string_view mark = bytes.substr(8);
    if (mark.substr(0, 3) != "MAC" && mark.substr(0, 4) != "MELN" && mark.substr(0, 4) != "XBOO")
      return false;
  }
  // Example: a field value of 64 requires at least 64 × 8 + 512 = 1,024 bytes.
  return settings >= 64 && bytes.size() >= settings * 8 + 512;
}

bool neither_all(std::string_view bytes, char value) {
  // False for empty input, since all_of holds there.
  return !std::all_of(bytes.begin(), bytes.end(), [&](char c) { return c == value; });
}

bool ps3_elf_ident(std::string_view header) {
  // Needs only 20 bytes, so it can also judge the 64-byte inner header that ps3_image reads.
  return header.size() >= 20 &&
         header.substr(0, 4) ==
             "\x7f"
             "ELF" &&
         header[4] == 2 && header[5] == 2 && header[6] == 1 && read_be(header, 18, 2) == 21;
}

bool ps3_elf(std::string_view header, std::uint64_t size) {
  if (!ps3_elf_ident(header)) return false;
  // Reads through offset 58, so callers must supply at least that much; ps3_image checks for 64
  // first.
  if (read_be(header, 52, 2) != 64 || read_be(header, 54, 2) != 56) return false;
  const std::uint64_t count = read_be(header, 56, 2);
  const std::uint64_t offset = read_be(header, 32, 8);
  if (count == 0 || offset < 64) return false;
  const std::uint64_t table = count * 56;
  // offset ≤ size is tested first, so size − offset cannot wrap. count is at most 65,535, so count
  // × 56 cannot overflow. Example: count 3, offset 64 and size 200 need 168 ≤ 136, which fails.
  return offset <= size && table <= size - offset;
}

}  // namespace

LauncherError system_file_unfit() {
  return {"SYSTEM_FILE_UNKNOWN",
          "O arquivo não tem o nome, tamanho ou estrutura esperados para este emulador."};
}

bool valid_ps2_bios(std::string_view bytes) {
  // The size must lie within the header's minimum and maximum before any table scan.
  if (bytes.size() < kPs2BiosMinBytes || bytes.size() > kPs2BiosMaxBytes) return false;
  const std::size_t table = romdir_table(bytes);
  if (table == std::string_view::npos) return false;
  // The number of whole 16-byte entries from the RESET entry to the end of the file.
  const std::size_t entries = (bytes.size() - table) / kPs2EntryBytes;
  std::uint64_t position = 0;
  bool romdir = false;
  bool romver = false;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::string_view entry = bytes.substr(table + i * kPs2EntryBytes, kPs2EntryBytes);
    const std::uint64_t size = read_le(entry, 12, 4);
    // position is where this entry's data starts. Entry data lie back to back from byte 0, and
    // each start is rounded up to 16.
    const std::uint64_t end = position + size;
    if (end > bytes.size()) return false;
    const std::string_view name = entry.substr(0, 10);
    // An entry with an empty name ends the table; the image passes only if both ROMDIR and ROMVER
    // were seen before it.
    if (name[0] == '\0') return romdir && romver;
    if (name.find('\0') == std::string_view::npos) return false;
    // Only names exactly six characters long are compared against ROMDIR and ROMVER; other names
    // are just stepped over.
    if (name.find('\0') == 6) {
      if (name.substr(0, 6) == "ROMDIR") {
        // ROMDIR's data is the table itself, so it must start at the RESET offset, hold at least
        // three entries and be a whole number of entries.
        if (position != table || size < 48 || size % 16 != 0) return false;
        romdir = true;
      } else if (name.substr(0, 6) == "ROMVER") {
        if (size < 14 || !valid_romver(bytes.substr(position, 14))) return false;
        romver = true;
      }
    }
    // Example: an entry at 0 of size 20 ends at 20, so the next one starts at 32.
    position = (end + 15) / 16 * 16;
  }
  // Running out of entries without an empty-name terminator fails.
  return false;
}

bool valid_cemu_keys(std::string_view bytes) {
  if (!unicode::is_valid_utf8(bytes)) return false;
  bool found = false;
  for (std::string_view line : text_lines(bytes)) {
    // Anything after '#' or ';' is dropped before trimming, so a comment-only line becomes blank
    // and is skipped.
    line = line.substr(0, line.find_first_of("#;"));
    line = unicode::trim_white_space(line);
    if (line.empty()) continue;
    if (line.size() != 32 || !all_hex(line) || all_zero_digits(line)) return false;
    found = true;
  }
  // A file with only blank or comment lines fails.
  return found;
}

Result<SwitchKeys> switch_keys(std::string_view bytes, bool title_keys) {
  if (!unicode::is_valid_utf8(bytes)) return fail(system_file_unfit());
  SwitchKeys keys;
  bool counted = false;
  for (std::string_view line : text_lines(bytes)) {
    line = unicode::trim_white_space(line);
    // Only a leading '#' marks a comment here, unlike the Cemu key file.
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return fail(system_file_unfit());
    const std::string_view name = unicode::trim_white_space(line.substr(0, equals));
    const std::string_view value = unicode::trim_white_space(line.substr(equals + 1));
    if (!valid_key_name(name)) return fail(system_file_unfit());
    if (title_keys) {
      // In title-key mode both sides must be 32 nonzero hex digits, so "header_key = 00" fails.
      const bool valid_name = name.size() == 32 && all_hex(name) && !all_zero_digits(name);
      const bool valid_value = value.size() == 32 && all_hex(value) && !all_zero_digits(value);
      if (!valid_name || !valid_value) return fail(system_file_unfit());
      counted = true;
    } else if (const auto length = fixed_key_length(name)) {
      if (value.size() != *length || !all_hex(value) || all_zero_digits(value))
        return fail(system_file_unfit());
      counted = true;
    } else if (value.size() < 2 || value.size() > 1152 || value.size() % 2 != 0 || !all_hex(value)) {
      return fail(system_file_unfit());
    }
    // A second line with a name already stored fails the whole file.
    if (!keys.emplace(std::string(name), std::string(value)).second) return fail(system_file_unfit());
  }
  if (!counted) return fail(system_file_unfit());
  return keys;
}

bool valid_ds_image(std::string_view bytes, std::string_view setting) {
  if (bytes.empty() || all_same(bytes)) return false;
  const auto ends_with = [&](std::string_view suffix) {
    return setting.size() >= suffix.size() && setting.substr(setting.size() - suffix.size()) == suffix;
  };
  // The setting's suffix picks the check. "DS.BIOS9Path" takes the vector test, while
  // "DSi.FirmwarePath" and "DS.FirmwarePath" take the firmware test in DSi and DS form
  // respectively.
  if (ends_with("BIOS9Path") || ends_with("BIOS7Path")) return valid_arm_vectors(bytes);
  return valid_firmware(bytes, setting.substr(0, 4) == "DSi.");
}

bool valid_dsi_nand_size(std::uint64_t size) {
  // Only these four exact sizes pass.
  return size == 0xF000000 || size == 0xF000040 || size == 0xF580000 || size == 0xF580040;
}

bool valid_dsi_nand_footer(std::string_view footer) {
  // The footer must be 64 bytes with the text label first, and the two fields at 16–31 and 32–39
  // may each be neither all zero bytes nor all 0xFF.
  return footer.size() == 64 && footer.substr(0, 16) == "DSi eMMC CID/CPU" &&
         neither_all(footer.substr(16, 16), '\0') && neither_all(footer.substr(16, 16), '\xFF') &&
         neither_all(footer.substr(32, 8), '\0') && neither_all(footer.substr(32, 8), '\xFF');
}

Result<bool> ps3_image(std::string_view header, std::uint64_t size, const RangeReader& read) {
  // A header too short for either layout gives false, not an error.
  if (header.size() < 64) return false;
  if (header.substr(0, 4) ==
      "\x7f"
      "ELF")
    return ps3_elf(header, size);
  // Otherwise the header must be an SCE container: at least 112 bytes with the four-byte magic
  // that includes its NUL.
  if (header.size() < 112 || header.substr(0, 4) != std::string_view("SCE\0", 4)) return false;
  if (read_be(header, 10, 2) != 1) return false;
  const std::uint64_t header_length = read_be(header, 16, 8);
  const std::uint64_t elf_offset = read_be(header, 48, 8);
  // The header length and the inner ELF offset must both fall inside the file, with room for a
  // 64-byte ELF header after the offset.
  if (header_length < 112 || elf_offset < 112 || header_length > size) return false;
  if (elf_offset > size || size - elf_offset < 64) return false;
  // A read error is returned through TRY, while a short read gives false.
  const std::string inner = TRY(read(elf_offset, 64));
  return inner.size() == 64 && ps3_elf_ident(inner);
}

}  // namespace launcher
