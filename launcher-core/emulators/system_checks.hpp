// What a standalone emulator needs before it runs: the BIOS, firmware and key
// files its data folder and its own configuration point to, and, for a game,
// whether the entry file is something the emulator can open. Only structure
// is judged (presence, size, magic numbers, key-file shape); the emulator
// proves a file genuine when it runs. Nothing here writes anything.
#pragma once

#include <toml++/toml.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulators/emulator_profiles.hpp"
#include "emulators/system_validators.hpp"
#include "records/host_target.hpp"
#include "support/error.hpp"

namespace launcher {

LauncherError entrypoint_not_executable();  // ENTRYPOINT_UNSUPPORTED

// The problems found for the profile, in the order of the checks; an error
// when the check itself could not be completed. `entry` is the game's entry
// file, if a game is about to start.
Result<std::vector<LauncherError>> advanced_system_issues(const EmulatorProfile& profile,
                                                          const std::filesystem::path& data_folder,
                                                          HostTarget host,
                                                          const std::optional<std::filesystem::path>& entry);

// A 3DS image's first partition (NCCH, or the first of an NCSD): nothing
// when its content is stored plain, else the issue.
Result<std::optional<LauncherError>> azahar_entry_issue(const RangeReader& read);

// The node at a dotted setting name ("DS.BIOS9Path"), null when a part is
// missing; EMULATOR_CONFIG when a part before the last is not a table.
Result<const toml::node*> toml_value(const toml::table& table, std::string_view name);
// The text at a dotted name, none when absent; EMULATOR_CONFIG when it is not
// text.
Result<std::optional<std::string>> ds_path(const toml::table& table, std::string_view name);

// The file name's extension in ASCII lower case; empty when there is none or
// it is not UTF-8.
std::string lower_extension(const std::filesystem::path& path);

}  // namespace launcher
