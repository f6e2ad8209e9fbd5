/*
 * Runs extra per-emulator preparation checks and returns what the user must fix as a list of
 * LauncherError issues. When the check itself cannot be completed, because a config is missing or
 * malformed, a filesystem call fails or a path is unfit, it returns fail(...) instead of an issue.
 * advanced_system_issues picks the check from the profile's kind: melonDS reads melonDS.toml,
 * PCSX2 its ini and BIOS folder, Cemu and Eden their key files, Eden and RPCS3 their installed
 * firmware, and Azahar, Eden and RPCS3 also look at the entry file. toml_value, ds_path,
 * lower_extension and azahar_entry_issue are shared helpers exposed to callers elsewhere.
 */
#include "emulators/system_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>

#include "emulators/emulator_storage_files.hpp"
#include "emulators/emulator_storage_ini.hpp"
#include "emulators/emulator_system.hpp"
#include "records/install_model.hpp"
#include "support/ascii.hpp"
#include "support/directory_listing.hpp"
#include "support/fs.hpp"
#include "support/unicode.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;

using Issues = std::vector<LauncherError>;

// Counts every entry listed across all folders in one firmware_contents call; entry number 8193
// fails the whole check with system_file_unfit.
constexpr std::size_t kFirmwareEntryLimit = 8192;
// A content file, or the "00" file inside a content folder, smaller than this many bytes yields
// FIRMWARE_INVALID.
constexpr std::uint64_t kFirmwareContentMinBytes = 3072;

// One melonDS path setting: the first size_count values of sizes are the accepted file sizes,
// handed to valid_ds_system_file as a span (empty for DSi.NANDPath).
struct DsSetting {
  std::string_view name;
  std::array<std::uint64_t, 3> sizes;
  std::size_t size_count;
  bool external_ds;  // required with external BIOS in either mode (else in DSi mode)
  // Only meaningful with external_ds: it drops the requirement when the console runs in DSi mode.
  bool ds_only;
};

// In the order of the checks.
constexpr std::array<DsSetting, 7> kDsSettings = {{
    {"DS.BIOS9Path", {4096}, 1, true, false},
    {"DS.BIOS7Path", {16384}, 1, true, false},
    {"DS.FirmwarePath", {131072, 262144, 524288}, 3, true, true},
    {"DSi.BIOS9Path", {65536}, 1, false, false},
    {"DSi.BIOS7Path", {65536}, 1, false, false},
    {"DSi.NANDPath", {}, 0, false, false},
    {"DSi.FirmwarePath", {131072}, 1, false, false},
}};

// Example: DS.FirmwarePath with external on and DSi mode gives true && (false || false), so it is
// not required; DS.BIOS9Path in the same mode is required. Settings without external_ds depend on
// DSi mode alone.
bool required(const DsSetting& setting, bool external, bool dsi) {
  if (setting.external_ds) return external && (!setting.ds_only || !dsi);
  return dsi;
}

// Missing and invalid files share this message and differ only in the code.
LauncherError ds_issue(std::string_view code, std::string_view setting) {
  return {std::string(code),
          "Configure " + std::string(setting) +
              " no melonDS com seu arquivo de estrutura válida dentro da pasta de dados "
              "preparada. O modo DS permite BIOS interno; o modo DSi exige seus arquivos de "
              "sistema."};
}
LauncherError encrypted_content() {
  return {
      "ENCRYPTED_CONTENT",
      "Esta versão do Azahar requer uma cópia descriptografada do seu jogo. Exporte-a no formato aceito pelo "
      "emulador antes de instalar no launcher."};
}
// Same code as bios_missing, used when a named BIOS selection is absent or fails valid_ps2_bios.
LauncherError selected_bios_missing() {
  return {
      "BIOS_MISSING",
      "O BIOS selecionado no PCSX2 está ausente ou inválido. Importe seu BIOS e selecione-o na configuração "
      "do emulador."};
}
LauncherError bios_missing() {
  return {"BIOS_MISSING", "Importe seu BIOS de PlayStation 2 e selecione-o na configuração do PCSX2."};
}
// Used when nothing is selected but the BIOS folder already holds an entry.
LauncherError bios_selection_required() {
  return {
      "BIOS_SELECTION_REQUIRED",
      "Abra a configuração do PCSX2 e selecione seu BIOS importado; depois confira a preparação novamente."};
}
LauncherError disc_keys_missing() {
  return {
      "KEYS_MISSING",
      "Este disco WUD/WUX exige suas chaves em keys.txt na pasta de dados do Cemu. Importe o arquivo; o Cemu "
      "verifica a chave específica ao abrir o jogo."};
}
LauncherError prod_keys_missing() {
  return {"KEYS_MISSING",
          "Importe seu prod.keys completo para este firmware no Eden. O formato pode ser conferido pelo "
          "launcher; "
          "a validade das chaves para o jogo é verificada pelo emulador."};
}
LauncherError eden_firmware_missing() {
  return {
      "FIRMWARE_MISSING",
      "Instale seu firmware pelo Eden e confira a preparação novamente. Homebrews NRO/NSO não exigem esta "
      "etapa."};
}
LauncherError eden_firmware_invalid() {
  return {
      "FIRMWARE_INVALID",
      "Há conteúdo de firmware vazio ou truncado. Reinstale-o pelo Eden; a confirmação criptográfica é feita "
      "pelo emulador."};
}
// Reuses the SAVE_DIRECTORY_UNSAFE code, and firmware_contents returns it as a failure, not as an
// issue.
LauncherError firmware_link() {
  return {"SAVE_DIRECTORY_UNSAFE", "A pasta de firmware contém um link. Revise o armazenamento do emulador."};
}
LauncherError rpcs3_firmware_missing() {
  return {
      "FIRMWARE_MISSING",
      "Abra a configuração do RPCS3 e instale seu firmware em File > Install Firmware. Um arquivo PUP apenas "
      "copiado não está instalado."};
}
LauncherError rpcs3_firmware_invalid() {
  return {"FIRMWARE_INVALID",
          "O módulo liblv2.sprx do firmware instalado não pôde ser reconhecido. Reinstale o firmware pelo "
          "RPCS3."};
}

// The entry's metadata without following a link; none when nothing is there.
Result<std::optional<struct stat>> entry_info(const stdfs::path& path) {
  struct stat info {};
  // lstat does not follow links, so a link counts as present even when its target is missing.
  if (::lstat(path.c_str(), &info) == 0) return info;
  // Only ENOENT means absent; any other errno, such as a permission error, fails the check.
  if (errno == ENOENT) return std::optional<struct stat>();
  return fail(errors::filesystem());
}

bool all_lower_hex(std::string_view text) {
  // An empty string passes; callers check the length first.
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::uint32_t le32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Reads four bytes little-endian, starting from the highest one; bytes 10 00 00 00 give 16.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

Result<bool> toml_flag(const toml::table& table, std::string_view name) {
  // Missing keys read as false; a present key that is not a boolean makes the config unverifiable.
  const toml::node* node = TRY(toml_value(table, name));
  if (node == nullptr) return false;
  if (!node->is_boolean()) return fail(system_config_unverifiable());
  return node->as_boolean()->get();
}

Result<Issues> melon_ds_issues(const stdfs::path& data_folder) {
  // A missing melonDS.toml is a failure, not an issue, because no setting can be judged without
  // it.
  const auto text = TRY(read_config(data_folder / "melonDS.toml"));
  if (!text) return fail(system_config_unverifiable());
  toml::table table;
  try {
    table = toml::parse(*text);
  } catch (const std::exception&) {
    return fail(system_config_unverifiable());
  }
  const bool external = TRY(toml_flag(table, "Emu.ExternalBIOSEnable"));
  const toml::node* console = TRY(toml_value(table, "Emu.ConsoleType"));
  if (console != nullptr && !console->is_integer()) return fail(system_config_unverifiable());
  // Only ConsoleType 1 counts as DSi mode; absent or any other integer is DS mode.
  const bool dsi = console != nullptr && console->as_integer()->get() == 1;

  for (const auto& [image, default_name] : std::array<std::pair<std::string_view, std::string_view>, 2>{
           {{"DLDI", "dldi.bin"}, {"DSi.SD", "dsisd.bin"}}}) {
    const std::string prefix(image);
    // Checks the DLDI and DSi SD card images only when enabled. configured_path is called for its
    // failure alone and its result is discarded.
    if (!TRY(toml_flag(table, prefix + ".Enable"))) continue;
    const auto path = TRY(ds_path(table, prefix + ".ImagePath"));
    // A missing or empty ImagePath falls back to the default file name inside the data folder.
    TRY(configured_path(data_folder, path && !path->empty() ? *path : std::string(default_name)));
    if (!TRY(toml_flag(table, prefix + ".FolderSync"))) continue;
    const auto folder = TRY(ds_path(table, prefix + ".FolderPath"));
    // Folder sync without a FolderPath cannot be checked, so it fails instead of adding an issue.
    if (!folder) return fail(system_config_unverifiable());
    TRY(configured_path(data_folder, *folder));
  }

  Issues issues;
  // Adds at most one issue per required setting, in the table's order; any failure from a helper
  // stops the whole check.
  for (const DsSetting& setting : kDsSettings) {
    if (!required(setting, external, dsi)) continue;
    const auto value = TRY(ds_path(table, setting.name));
    if (!value || value->empty()) {
      issues.push_back(ds_issue("SYSTEM_FILE_MISSING", setting.name));
      continue;
    }
    const stdfs::path place = TRY(configured_path(data_folder, *value));
    if (!TRY(entry_info(place))) {
      issues.push_back(ds_issue("SYSTEM_FILE_MISSING", setting.name));
      continue;
    }
    // Limits the span to size_count values, so unused array slots never count as accepted sizes.
    const std::span<const std::uint64_t> sizes(setting.sizes.data(), setting.size_count);
    if (!TRY(valid_ds_system_file(place, setting.name, sizes)))
      issues.push_back(ds_issue("SYSTEM_FILE_INVALID", setting.name));
  }
  return issues;
}

Result<Issues> azahar_issues(const std::optional<stdfs::path>& entry) {
  static constexpr std::array<std::string_view, 4> kChecked = {"3ds", "cci", "cxi", "app"};
  // Only .3ds, .cci, .cxi and .app entries are read; no entry or any other extension gives no
  // issues.
  if (!entry || std::find(kChecked.begin(), kChecked.end(), lower_extension(*entry)) == kChecked.end())
    return Issues{};
  const auto issue = TRY(azahar_entry_issue(
      [&](std::uint64_t offset, std::size_t length) { return read_header(*entry, offset, length); }));
  if (issue) return Issues{*issue};
  return Issues{};
}

Result<Issues> pcsx2_issues(const stdfs::path& data_folder) {
  const stdfs::path folder = TRY(bios_directory(data_folder));
  const auto selected = TRY(ini_setting(data_folder / "inis/PCSX2.ini", "filenames", "bios"));
  if (selected && !selected->empty()) {
    // A selected name that fails path validation or contains '/' fails the check, rather than
    // becoming a missing-BIOS issue.
    TRY(validate_installation_path(*selected));
    if (selected->find('/') != std::string::npos) return fail(system_file_unfit());
    // A file larger than kPs2BiosMaxBytes or absent leaves bytes empty and yields
    // selected_bios_missing.
    const auto bytes = TRY(optional_bytes(folder / *selected, kPs2BiosMaxBytes));
    if (bytes && valid_ps2_bios(*bytes)) return Issues{};
    return Issues{selected_bios_missing()};
  }
  auto listing = fs::DirectoryListing::open(AT_FDCWD, folder);
  if (!listing) {
    // With no selection, a missing BIOS folder is an issue, while other open errors are failures.
    if (listing.error().error_number() == ENOENT) return Issues{bios_missing()};
    return fail(errors::filesystem());
  }
  const auto first = listing->next();
  if (!first) return fail(errors::filesystem());
  // Only the first entry is looked at and never validated: any entry asks the user to select it,
  // and an empty folder means no BIOS.
  return Issues{*first ? bios_selection_required() : bios_missing()};
}

Result<Issues> cemu_issues(const stdfs::path& data_folder, const std::optional<stdfs::path>& entry) {
  if (!entry) return Issues{};
  const std::string extension = lower_extension(*entry);
  // Only WUD and WUX discs need keys.txt here; other entries produce no Cemu issues.
  if (extension != "wud" && extension != "wux") return Issues{};
  const auto keys = TRY(optional_bytes(data_folder / "keys.txt", kKeyFileLimit));
  if (!keys || !valid_cemu_keys(*keys)) return Issues{disc_keys_missing()};
  return Issues{};
}

bool complete_prod_keys(const SwitchKeys& keys) {
  // Requires header_key plus generations 00 to 04 of five key families, 26 names in all; any gap
  // makes prod.keys incomplete.
  if (!keys.contains("header_key")) return false;
  for (std::string_view family :
       {"master_key", "key_area_key_application", "key_area_key_ocean", "key_area_key_system", "titlekek"})
    for (std::string_view generation : {"00", "01", "02", "03", "04"})
      if (!keys.contains(std::string(family) + "_" + std::string(generation))) return false;
  return true;
}

// "<32 hex digits>.nca" or "<32 hex digits>.cnmt.nca", lower-cased.
bool content_name(std::string_view name) {
  // ".cnmt.nca" is tried first: for "<32 hex>.cnmt.nca" the ".cnmt.nca" stem is 32 characters and
  // matches, while its ".nca" stem ends in ".cnmt" and fails.
  for (std::string_view suffix : {std::string_view(".cnmt.nca"), std::string_view(".nca")})
    if (name.ends_with(suffix)) {
      const std::string_view stem = name.substr(0, name.size() - suffix.size());
      if (stem.size() == 32 && all_lower_hex(stem)) return true;
    }
  return false;
}

bool title_folder_name(std::string_view name) {
  // Exactly 8 characters, "000000" then two lowercase hex digits, e.g. "0000001a".
  return name.size() == 8 && name.starts_with("000000") && all_lower_hex(name.substr(6));
}

std::string lossy_lower(std::string_view raw) {
  std::string text;
  std::size_t offset = 0;
  while (const auto code_point = unicode::decode_next(raw, offset)) unicode::append_utf8(text, *code_point);
  return ascii::to_lower(text);
}

// Firmware content below `registered`, in the order found: its own entries and
// those of its title folders, never deeper.
Result<std::vector<stdfs::path>> firmware_contents(const stdfs::path& registered) {
  std::vector<stdfs::path> found;
  // Breadth-first over the registered folder; title folders are queued only from the first level,
  // so the search never goes deeper than two levels.
  std::deque<stdfs::path> work{registered};
  std::size_t counted = 0;
  while (!work.empty()) {
    const stdfs::path folder = work.front();
    work.pop_front();
    auto listing = fs::DirectoryListing::open(AT_FDCWD, folder);
    if (!listing) {
      // A folder that does not exist is skipped, so a missing registered folder yields an empty
      // list, which eden_issues reports as missing firmware.
      if (listing.error().error_number() == ENOENT) continue;
      return fail(errors::filesystem());
    }
    for (;;) {
      const auto next = listing->next();
      if (!next) return fail(errors::filesystem());
      if (!*next) break;
      const std::string_view raw = **next;
      // The count runs across all folders, not per folder.
      if (++counted > kFirmwareEntryLimit) return fail(system_file_unfit());
      struct stat info {};
      // fstatat relative to the listing's descriptor with AT_SYMLINK_NOFOLLOW sees a link as a
      // link, and any link anywhere fails the whole call.
      if (::fstatat(listing->fd(), std::string(raw).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(errors::filesystem());
      if (S_ISLNK(info.st_mode)) return fail(firmware_link());
      const std::string name = lossy_lower(raw);
      // A directory with a content-style name also counts as content; eden_issues then sizes its
      // "00" file.
      if (folder == registered && S_ISDIR(info.st_mode) && title_folder_name(name))
        work.push_back(folder / std::string(raw));
      else if (content_name(name))
        found.push_back(folder / std::string(raw));
    }
  }
  return found;
}

Result<Issues> eden_issues(const stdfs::path& data_folder, const std::optional<stdfs::path>& entry) {
  if (entry) {
    const std::string extension = lower_extension(*entry);
    // NRO and NSO entries skip the key and firmware checks entirely: a matching magic means no
    // issues, and anything else is not executable.
    if (extension == "nro" || extension == "nso") {
      const std::string header = TRY(read_header(*entry, 0, 128));
      // The NSO magic is at offset 0 and the NRO magic at 0x10; a file shorter than 128 bytes
      // fails both.
      const bool homebrew = header.size() == 128 && (extension == "nso" ? header.substr(0, 4) == "NSO0"
                                                                        : header.substr(0x10, 4) == "NRO0");
      if (homebrew) return Issues{};
      return Issues{entrypoint_not_executable()};
    }
  }
  Issues issues;
  const auto prod = TRY(optional_bytes(data_folder / "keys/prod.keys", kKeyFileLimit));
  bool complete = false;
  // An absent prod.keys counts as incomplete, but a prod.keys that switch_keys cannot parse fails
  // the check.
  if (prod) complete = complete_prod_keys(TRY(switch_keys(*prod, false)));
  if (!complete) issues.push_back(prod_keys_missing());
  // title.keys is parsed only so that a malformed file fails; its keys are not used.
  if (const auto title = TRY(optional_bytes(data_folder / "keys/title.keys", kKeyFileLimit)))
    TRY(switch_keys(*title, true));

  const auto nand = TRY(ini_setting(data_folder / "config/qt-config.ini", "data storage", "nand_directory"));
  // An unset or empty nand_directory falls back to "nand", resolved against the data folder like
  // any configured path.
  const stdfs::path nand_folder = TRY(configured_path(data_folder, nand && !nand->empty() ? *nand : "nand"));
  const std::vector<stdfs::path> contents =
      TRY(firmware_contents(nand_folder / "system/Contents/registered"));
  // Missing firmware is appended after any prod.keys issue, so both can be reported at once.
  if (contents.empty()) {
    issues.push_back(eden_firmware_missing());
    return issues;
  }
  for (const stdfs::path& content : contents) {
    const auto info = TRY(entry_info(content));
    // Content found by the listing but gone at lstat time is a filesystem failure.
    if (!info) return fail(errors::filesystem());
    const stdfs::path file = S_ISDIR(info->st_mode) ? content / "00" : content;
    // Stops at the first content below the size floor, so truncated firmware yields one
    // FIRMWARE_INVALID however many files are short.
    if (TRY(checked_size(file)) < kFirmwareContentMinBytes) {
      issues.push_back(eden_firmware_invalid());
      break;
    }
  }
  return issues;
}

Result<Issues> rpcs3_issues(const stdfs::path& data_folder, HostTarget host,
                            const std::optional<stdfs::path>& entry) {
  const Rpcs3Paths paths = TRY(rpcs3_paths(data_folder, host));
  const auto flash = paths.find("/dev_flash/");
  // Without a /dev_flash/ mapping the firmware location is unknown, so the check fails instead of
  // reporting missing firmware.
  if (flash == paths.end()) return fail(system_config_unverifiable());
  const stdfs::path module = stdfs::path(flash->second) / "sys/external/liblv2.sprx";
  Issues issues;
  // The firmware checks run whether or not there is an entry; an absent module means not
  // installed, and an unrecognised one means invalid.
  if (!TRY(entry_info(module)))
    issues.push_back(rpcs3_firmware_missing());
  else if (!TRY(ps3_executable(module)))
    issues.push_back(rpcs3_firmware_invalid());
  if (!entry) return issues;
  // A .bin entry not named EBOOT.BIN, case-insensitively, is rejected without reading it; every
  // other entry, EBOOT.BIN included, must pass ps3_executable.
  if (lower_extension(*entry) == "bin" && !ascii::iequal(entry->filename().native(), "EBOOT.BIN")) {
    issues.push_back(entrypoint_not_executable());
  } else if (!TRY(ps3_executable(*entry))) {
    issues.push_back(entrypoint_not_executable());
  }
  return issues;
}

}  // namespace

// Shared by the Azahar, Eden and RPCS3 checks, so one code covers every unrecognised entry file.
LauncherError entrypoint_not_executable() {
  return {
      "ENTRYPOINT_UNSUPPORTED",
      "O arquivo não é um executável reconhecido deste console. Revise o formato e a entrada principal da "
      "instalação."};
}

Result<Issues> advanced_system_issues(const EmulatorProfile& profile, const stdfs::path& data_folder,
                                      HostTarget host, const std::optional<stdfs::path>& entry) {
  // Dolphin, RetroArch and PPSSPP have no extra checks and fall through to an empty list.
  switch (profile.kind) {
    case EmulatorKind::melon_ds:
      return melon_ds_issues(data_folder);
    case EmulatorKind::azahar:
      return azahar_issues(entry);
    case EmulatorKind::pcsx2:
      return pcsx2_issues(data_folder);
    case EmulatorKind::cemu:
      return cemu_issues(data_folder, entry);
    case EmulatorKind::eden:
      return eden_issues(data_folder, entry);
    case EmulatorKind::rpcs3:
      return rpcs3_issues(data_folder, host, entry);
    case EmulatorKind::dolphin:
    case EmulatorKind::retro_arch:
    case EmulatorKind::ppsspp:
      break;
  }
  return Issues{};
}

Result<std::optional<LauncherError>> azahar_entry_issue(const RangeReader& read) {
  std::string header = TRY(read(0, 512));
  // A file shorter than 512 bytes, or an NCSD offset of zero, is reported as not executable rather
  // than failing.
  if (header.size() < 512) return entrypoint_not_executable();
  if (header.substr(0x100, 4) == "NCSD") {
    // For an NCSD image the 32-bit value at 0x120, multiplied by 512, gives where the next
    // 512-byte header is read; a value of 2 reads at 1024.
    const std::uint64_t offset = std::uint64_t{le32(header, 0x120)} * 512;
    if (offset == 0) return entrypoint_not_executable();
    header = TRY(read(offset, 512));
    if (header.size() < 512) return entrypoint_not_executable();
  }
  if (header.substr(0x100, 4) != "NCCH") return entrypoint_not_executable();
  // When bit 0x04 of byte 0x18F is clear, the content is reported as encrypted; when it is set,
  // there is no issue.
  if ((static_cast<unsigned char>(header[0x18F]) & 0x04) == 0) return encrypted_content();
  return std::optional<LauncherError>();
}

Result<const toml::node*> toml_value(const toml::table& table, std::string_view name) {
  // Walks a dotted name one table at a time: "Emu.ConsoleType" looks up Emu in the root, then
  // ConsoleType in that table.
  const toml::table* current = &table;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view part =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const toml::node* node = current->get(part);
    // A missing part at any depth returns null, so an absent parent table reads the same as an
    // absent key.
    if (dot == std::string_view::npos || node == nullptr) return node;
    current = node->as_table();
    // A middle part that exists but is not a table makes the config unverifiable.
    if (current == nullptr) return fail(system_config_unverifiable());
    start = dot + 1;
  }
}

Result<std::optional<std::string>> ds_path(const toml::table& table, std::string_view name) {
  const toml::node* node = TRY(toml_value(table, name));
  // Absent is an empty optional; present but not a string is a failure, and an empty string is
  // returned as present.
  if (node == nullptr) return std::optional<std::string>();
  if (!node->is_string()) return fail(system_config_unverifiable());
  return std::optional<std::string>(node->as_string()->get());
}

std::string lower_extension(const stdfs::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  // No dot, or a leading dot only as in ".hidden", means no extension; "Game.WUX" gives "wux".
  if (dot == std::string::npos || dot == 0) return {};
  const std::string extension = name.substr(dot + 1);
  // An extension that is not valid UTF-8 reads as empty, so it matches no checked extension.
  if (!unicode::is_valid_utf8(extension)) return {};
  return ascii::to_lower(extension);
}

}  // namespace launcher
