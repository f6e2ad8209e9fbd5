/*
 * Sets up and checks where each emulator keeps its data inside its data folder. initialize_storage
 * creates Cemu's mlc01 folder, or writes a new melonDS.toml that points saves, states and cheats
 * at managed folders. verify_storage_settings reads each emulator's own configuration and fails
 * when a data location leaves the data folder or saves follow the game. prepare_launch_settings
 * rewrites the INI of Azahar, Eden or Windows RPCS3 before a session. When the wanted settings
 * already hold, nothing is written. Otherwise a temporary file is written and must read back as
 * the old settings plus the launcher's own before it replaces the original.
 */
#include "emulators/emulator_storage.hpp"

#include <stdio.h>
#include <toml++/toml.h>

#include <array>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "emulators/emulator_storage_edit.hpp"
#include "records/data_layout.hpp"
#include "records/managed_paths.hpp"
#include "support/ascii.hpp"
#include "support/fs.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kMelonDsFile = "melonDS.toml";
// Every melonDS instance must give these three paths.
constexpr std::array<std::string_view, 3> kMelonDsPaths = {"SaveFilePath", "SavestatePath", "CheatFilePath"};

// TOML text must be UTF-8, so a path whose bytes are not UTF-8 cannot be written.
Result<std::string> utf8_path(const stdfs::path& path) {
  if (!unicode::is_valid_utf8(path.native())) return fail(emulator_config());
  return path.native();
}

// ---- melonDS ----

Result<std::string> melon_ds_document(const stdfs::path& saves, const stdfs::path& states,
                                      const stdfs::path& cheats) {
  toml::table instance;
  // TRY may return before serialising, outside the try block, so encoding failures stay as their
  // own errors.
  instance.insert("SaveFilePath", TRY(utf8_path(saves)));
  instance.insert("SavestatePath", TRY(utf8_path(states)));
  instance.insert("CheatFilePath", TRY(utf8_path(cheats)));
  // A table keeps its keys sorted, so they are written in byte order.
  try {
    toml::table document;
    document.insert("Instance0", std::move(instance));
    std::ostringstream text;
    // toml++ can throw while writing, which the catch turns into a configuration error.
    text << document << '\n';
    return text.str();
  } catch (const std::exception&) {
    return fail(emulator_config());
  }
}

// The file is written, synced to disk and closed, and any failing step returns its error.
Result<void> write_new_config(const stdfs::path& folder, std::string_view name, std::string_view text) {
  fs::UniqueFd file = TRY(create_regular(folder, name));
  TRY(io_to_result(fs::write_all(file.get(), text)));
  TRY(io_to_result(fs::full_sync(file.get())));
  return io_to_result(file.close());
}

Result<void> initialize_melon_ds(const stdfs::path& data_folder) {
  // An existing melonDS.toml is left as it is; verify_melon_ds checks its paths later.
  if (TRY(read_config(data_folder / kMelonDsFile))) return {};
  const ManagedDirectory saves = TRY(managed_directory(data_folder, kSavesFolder));
  const ManagedDirectory states = TRY(managed_directory(data_folder, kStatesFolder));
  const ManagedDirectory cheats = TRY(managed_directory(data_folder, kCheatsFolder));
  const std::string text = TRY(melon_ds_document(saves.path, states.path, cheats.path));
  return write_new_config(data_folder, kMelonDsFile, text);
}

// toml::parse throws on bad syntax, and the throw becomes a configuration error.
Result<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const std::exception&) {
    return fail(emulator_config());
  }
}

Result<void> verify_melon_ds(const stdfs::path& data_folder) {
  const auto text = TRY(read_config(data_folder / kMelonDsFile));
  // Unlike initialisation, a missing file is an error here.
  if (!text) return fail(emulator_config());
  const toml::table document = TRY(parse_toml(*text));
  // Instance0 must be a table, because it supplies the paths of every empty instance.
  const toml::table* first = document.get_as<toml::table>("Instance0");
  if (first == nullptr) return fail(emulator_config());
  // Every top-level key starting with "Instance" is checked, and others are skipped. For example,
  // `Instance1 = {}` is checked using Instance0's paths.
  for (const auto& [name, node] : document) {
    if (!name.str().starts_with("Instance")) continue;
    const toml::table* instance = node.as_table();
    if (instance == nullptr) return fail(emulator_config());
    // An instance without settings of its own uses the first one's.
    if (instance->empty()) instance = first;
    for (std::string_view key : kMelonDsPaths) {
      const auto* path = instance->get_as<std::string>(key);
      if (path == nullptr) return fail(emulator_config());
      // The false flag is the one check_location names relative_allowed.
      TRY(confined(data_folder, path->get(), false));
    }
  }
  return {};
}

// ---- INI checks ----

Result<void> check_location(const stdfs::path& data_folder, const std::string& text, bool relative_allowed) {
  // An empty value leaves the location unset and passes.
  if (text.empty()) return {};
  return confined(data_folder, text, relative_allowed);
}

Result<void> verify_azahar(const stdfs::path& data_folder, HostTarget host) {
  const IniFormat format = IniFormat::qt(host);
  const SettingMap settings = TRY(ini_values(data_folder / "config" / "qt-config.ini", format));
  // The section name is normalised like the keys, so lookups match how settings were stored.
  const std::string section = format.normalize("Data Storage");
  const auto setting = [&](std::string_view key) { return value(settings, section, format.normalize(key)); };
  // When use_custom_storage is still at its default or is false, the directory keys are not
  // checked.
  if (TRY(boolean(setting("use_custom_storage\\default"))) || !TRY(boolean(setting("use_custom_storage"))))
    return {};
  for (std::string_view key : {"nand_directory", "sdmc_directory"}) {
    const auto raw = setting(key);
    // A key that is absent, or whose \default is true, is skipped.
    if (!raw || TRY(boolean(setting(std::string(key) + "\\default")))) continue;
    TRY(check_location(data_folder, TRY(text_value(*raw, true)), false));
  }
  return {};
}

// All double quotes are dropped, not only the outer ones: "\"/a/b\"" becomes /a/b.
std::string without_double_quotes(std::string_view raw) {
  std::string text;
  for (char c : raw)
    if (c != '"') text.push_back(c);
  return text;
}

Result<void> verify_eden(const stdfs::path& data_folder) {
  const SettingMap settings = TRY(ini_values(data_folder / "config" / "qt-config.ini", IniFormat::plain()));
  for (std::string_view key : {"nand_directory", "sdmc_directory", "save_directory", "load_directory",
                               "dump_directory", "tas_directory"}) {
    const auto raw = value(settings, "data storage", key);
    if (raw) TRY(check_location(data_folder, without_double_quotes(*raw), false));
  }
  return {};
}

struct DolphinLocation {
  std::string_view section;
  std::string_view key;
};

// Each of these eleven settings, when present, must lie inside the data folder.
constexpr std::array<DolphinLocation, 11> kDolphinLocations = {{
    {"core", "memcardapath"},
    {"core", "memcardbpath"},
    {"core", "gcifolderapath"},
    {"core", "gcifolderbpath"},
    {"core", "gcifolderapathoverride"},
    {"core", "gcifolderbpathoverride"},
    {"general", "nandrootpath"},
    {"general", "wiisdcardpath"},
    {"general", "wiisdcardsyncfolder"},
    {"general", "wfspath"},
    {"gba", "savespath"},
}};

Result<void> verify_dolphin(const stdfs::path& data_folder) {
  // Every file ini_files returns for the GameSettings folder and Config/Dolphin.ini is checked
  // alike.
  for (const stdfs::path& file : TRY(ini_files(data_folder, "GameSettings", "Config/Dolphin.ini"))) {
    const SettingMap settings = TRY(ini_values(file, IniFormat::plain()));
    for (const DolphinLocation& location : kDolphinLocations) {
      const auto raw = value(settings, location.section, location.key);
      if (raw) TRY(check_location(data_folder, TRY(text_value(*raw, false)), false));
    }
    // Saves kept beside the game, wherever the game is.
    if (TRY(boolean(value(settings, "gba", "savesinrompath")))) return fail(save_directory_changed());
  }
  return {};
}

// "Mcd001.ps2" passes; "../x.ps2", "a\\b" and "C:x" fail.
bool bare_file_name(std::string_view name) {
  return name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos;
}

Result<void> verify_pcsx2(const stdfs::path& data_folder) {
  for (const stdfs::path& file : TRY(ini_files(data_folder, "gamesettings", "inis/PCSX2.ini"))) {
    const SettingMap settings = TRY(ini_values(file, IniFormat::plain()));
    // Each value is decoded first. Memory-card file names must be bare names, and folder settings
    // may be relative but must stay confined.
    for (const auto& [name, raw] : settings) {
      const std::string text = TRY(text_value(raw, false));
      if (text.empty()) continue;
      if (name.section == "memorycards" && name.key.ends_with("_filename") && !bare_file_name(text))
        return fail(save_directory_changed());
      if (name.section == "folders") TRY(confined(data_folder, text, true));
    }
  }
  return {};
}

// ---- Rewriting before a session ----

struct LaunchFile {
  std::string_view folder;
  std::string_view name;
  IniFormat format;
};

// Kinds with no file here have nothing rewritten before launch.
std::optional<LaunchFile> launch_file(EmulatorKind kind, HostTarget host) {
  switch (kind) {
    case EmulatorKind::azahar:
      return LaunchFile{"config", "qt-config.ini", IniFormat::qt(host)};
    case EmulatorKind::eden:
      return LaunchFile{"config", "qt-config.ini", IniFormat::plain()};
    case EmulatorKind::rpcs3:
      // Only the Windows build checks for updates through this file.
      if (host == HostTarget::windows_x64) {
        return LaunchFile{"GuiConfigs", "CurrentSettings.ini", IniFormat::qt(HostTarget::windows_x64)};
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// A folder as an INI value the emulator reads back as that folder: forward
// slashes, one at the end, and double quotes around a value that a list
// separator, a comment or an equals sign would cut short. A quote or a line
// break cannot be written at all.
Result<std::string> folder_value(const stdfs::path& folder) {
  std::string text = ascii::replace_all(TRY(utf8_path(folder)), "\\", "/");
  if (text.find_first_of("\"\r\n") != std::string::npos) return fail(emulator_config());
  text.push_back('/');
  // For example, "/Users/a b,c/nand" becomes "\"/Users/a b,c/nand/\"". A value starting with a
  // space is quoted too.
  if (text.find_first_of(",;=") != std::string::npos || text.starts_with(' ')) text = '"' + text + '"';
  return text;
}

struct DataFolders {
  std::string nand;
  std::string sdmc;
};

// Both folders are made or opened as managed folders inside the data folder before their INI form
// is built.
Result<DataFolders> data_folders(const stdfs::path& data_folder) {
  const ManagedDirectory nand = TRY(managed_directory(data_folder, "nand"));
  const ManagedDirectory sdmc = TRY(managed_directory(data_folder, "sdmc"));
  return DataFolders{TRY(folder_value(nand.path)), TRY(folder_value(sdmc.path))};
}

// use_custom_storage true with \default false is exactly the state in which verify_azahar checks
// the two directories.
std::vector<LaunchSetting> azahar_settings(const DataFolders& folders) {
  return {
      {"UI", "confirmClose", "false"},
      {"UI", "confirmClose\\default", "false"},
      {"Miscellaneous", "check_for_update_on_start", "false"},
      {"Miscellaneous", "check_for_update_on_start\\default", "false"},
      {"Data Storage", "use_custom_storage", "true"},
      {"Data Storage", "use_custom_storage\\default", "false"},
      {"Data Storage", "nand_directory", folders.nand},
      {"Data Storage", "sdmc_directory", folders.sdmc},
  };
}

std::vector<LaunchSetting> eden_settings(const DataFolders& folders) {
  return {
      {"UI", "confirmStop", "2"},
      {"UI", "confirmStop\\default", "false"},
      {"Data Storage", "nand_directory", folders.nand},
      {"Data Storage", "sdmc_directory", folders.sdmc},
  };
}

std::vector<LaunchSetting> rpcs3_settings() {
  return {{"Meta", "checkUpdateStart", "false"}};
}

// Steps after the temporary file exists: write, flush, read back, and only
// then put it in place.
// `expected` is every setting the file held before, with the launcher's own
// set: the written file must read back as exactly that, so that no setting of
// the user's is ever changed, added or lost by the rewrite.
Result<void> write_and_replace(const ManagedDirectory& folder, std::string_view temporary, fs::UniqueFd file,
                               std::string_view text, const LaunchFile& target, const SettingMap& expected) {
  // The file is flushed and closed before it is read back, so the check sees what is on disk.
  TRY(io_to_result(fs::write_all(file.get(), text)));
  TRY(io_to_result(fs::full_sync(file.get())));
  TRY(io_to_result(file.close()));

  // Reading through the folder handle finds the temporary file by the same folder the rename uses.
  const auto written = TRY(read_config(folder, temporary));
  if (!written) return fail(errors::filesystem());
  // A mismatch means the rewrite changed something other than the launcher's settings; the caller
  // then removes the temporary file.
  if (TRY(parse_settings(*written, target.format)) != expected) return fail(emulator_config());

  const std::string from(temporary);
  const std::string to(target.name);
  // Both names use the same folder handle, so the original is replaced in one rename. The folder
  // sync that follows makes the rename durable.
  if (::renameat(folder.get(), from.c_str(), folder.get(), to.c_str()) != 0)
    return fail(errors::filesystem());
  return io_to_result(fs::sync_directory(folder.get()));
}

}  // namespace

Result<void> initialize_storage(const stdfs::path& data_folder, EmulatorKind kind) {
  switch (kind) {
    case EmulatorKind::cemu:
      // Only the folder's existence matters; the returned handle is dropped.
      TRY(managed_directory(data_folder, "mlc01"));
      return {};
    case EmulatorKind::melon_ds:
      return initialize_melon_ds(data_folder);
    default:
      return {};
  }
}

Result<void> verify_storage_settings(const stdfs::path& data_folder, EmulatorKind kind, HostTarget host) {
  switch (kind) {
    case EmulatorKind::melon_ds:
      return verify_melon_ds(data_folder);
    case EmulatorKind::azahar:
      return verify_azahar(data_folder, host);
    case EmulatorKind::eden:
      return verify_eden(data_folder);
    case EmulatorKind::dolphin:
      return verify_dolphin(data_folder);
    case EmulatorKind::pcsx2:
      return verify_pcsx2(data_folder);
    case EmulatorKind::rpcs3:
      // Only rpcs3_paths' failure matters; its result is discarded.
      TRY(rpcs3_paths(data_folder, host));
      return {};
    case EmulatorKind::retro_arch:
    case EmulatorKind::ppsspp:
    case EmulatorKind::cemu:
      return {};
  }
  // Reached only for a value outside the listed kinds.
  return {};
}

Result<void> prepare_launch_settings(const stdfs::path& data_folder, EmulatorKind kind, HostTarget host) {
  const std::optional<LaunchFile> target = launch_file(kind, host);
  if (!target) return {};
  std::vector<LaunchSetting> settings;
  // RPCS3's setting does not name a folder, so no data folders are made for it.
  if (kind == EmulatorKind::rpcs3) {
    settings = rpcs3_settings();
  } else {
    const DataFolders folders = TRY(data_folders(data_folder));
    settings = kind == EmulatorKind::azahar ? azahar_settings(folders) : eden_settings(folders);
  }
  const ManagedDirectory folder = TRY(managed_directory(data_folder, target->folder));
  // Names are made canonical once, and serve both the check and the merge.
  const std::vector<SettingName> names = TRY(canonical_names(target->format, settings));

  // One read serves both the check and the rewrite, so they see the same text.
  const std::string current = TRY(read_config(folder, target->name)).value_or(std::string());
  SettingMap before = TRY(parse_settings(current, target->format));
  // When every setting already holds, the file is left untouched.
  if (settings_hold(before, names, settings)) return {};
  const std::string text = TRY(rewrite_settings(current, target->format, settings));
  // The expected map is the file's old settings with the launcher's set over them.
  const SettingMap expected = with_settings(std::move(before), names, settings);

  // A random, dot-prefixed name cannot collide with the target or with another attempt.
  const std::string temporary = ".launcher-" + uuid::generate_v4().text() + ".ini";
  fs::UniqueFd file = TRY(create_regular(folder, temporary));
  auto replaced = write_and_replace(folder, temporary, std::move(file), text, *target, expected);
  if (!replaced) {
    // Once renamed the temporary name is gone, and removing it finds nothing.
    TRY(remove_checked(folder, temporary));
    return replaced;
  }
  return {};
}

}  // namespace launcher
