// Reading the standalone emulators' configuration files inside their data
// folders, and the rule that a location they configure stays inside the data
// folder. The readers never change a file; everything they find wrong is an
// error for the caller to pass on.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulators/emulator_storage_ini.hpp"
#include "records/host_target.hpp"
#include "records/managed_paths.hpp"
#include "support/error.hpp"

namespace launcher {

// A configuration file is read up to this size; a larger one is refused.
inline constexpr std::size_t kConfigFileLimit = 1024 * 1024;

// The file's text; none when nothing is at the path. A link or anything but
// a plain file is UNSAFE_MANAGED_PATH; over the limit or not UTF-8,
// EMULATOR_CONFIG; any other failure, FILESYSTEM_ERROR.
Result<std::optional<std::string>> read_config(const std::filesystem::path& path);
// The same for the entry `name` of an opened folder.
Result<std::optional<std::string>> read_config(const ManagedDirectory& folder, std::string_view name);

// The file as a setting map; an absent file is an empty map.
Result<SettingMap> ini_values(const std::filesystem::path& path, IniFormat format);

// One setting of a plain-dialect file, as text (text_value without Qt's
// escapes); `section` and `key` in canonical form (lower case).
Result<std::optional<std::string>> ini_setting(const std::filesystem::path& path, std::string_view section,
                                               std::string_view key);

// Whether `value`, a location from an emulator's configuration, lies inside
// `root` (the root itself included) once every link that exists is resolved;
// the parts that do not exist yet are taken as written. An empty value, a
// control character, a ".." part, or a relative value where none is
// accepted is SAVE_DIRECTORY_CHANGED, as is a location outside; a relative
// value, where accepted, is relative to `root`. A failed look at the disk is
// FILESYSTEM_ERROR.
Result<void> confined(const std::filesystem::path& root, std::string_view value, bool relative_allowed);

// root/main_file (whether or not it exists), then every entry of root/folder
// whose extension is "ini" in any letter case, in the listing's order. A
// missing folder adds nothing.
Result<std::vector<std::filesystem::path>> ini_files(const std::filesystem::path& root,
                                                     std::string_view folder, std::string_view main_file);

// RPCS3's five virtual devices ("/dev_hdd0/", "/dev_hdd1/", "/dev_flash/",
// "/dev_flash2/", "/dev_flash3/") to the folder each uses, as vfs.yml in the
// data folder sets them (config/vfs.yml on Windows), with $(EmulatorDir)
// expanded. Every folder, and the emulator folder itself when set, must be
// confined to the data folder.
using Rpcs3Paths = std::map<std::string, std::string>;
Result<Rpcs3Paths> rpcs3_paths(const std::filesystem::path& data_folder, HostTarget host);

}  // namespace launcher
