// The launcher's own editor of INI files: it sets a few settings and leaves
// every other byte of the file as it was (comments, order, spacing, line
// endings, letter case of the names), which a parse-and-rewrite through a
// generic INI writer could not promise.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emulators/emulator_storage_ini.hpp"
#include "support/error.hpp"

namespace launcher {

// A setting to write: section and key as the program writes them, and the
// exact text that follows "=".
struct LaunchSetting {
  std::string section;
  std::string key;
  std::string value;
};

// Each setting's canonical pair in `format`: the key under its normalized
// section.
Result<std::vector<SettingName>> canonical_names(IniFormat format, std::span<const LaunchSetting> settings);

// Whether every setting is in `current` under its canonical pair with
// exactly its value, byte for byte.
bool settings_hold(const SettingMap& current, std::span<const SettingName> names,
                   std::span<const LaunchSetting> settings);

// `current` with every setting set to its value: what a file must read back
// as once the settings are written, and nothing else changed.
SettingMap with_settings(SettingMap current, std::span<const SettingName> names,
                         std::span<const LaunchSetting> settings);

// `text` with the settings written: the line of each setting that is present
// (under any spelling of its name) gets the setting's value after its key as
// it stood, keeping its own line ending; the settings not found are appended
// in order under headers of their own sections. Lines are read exactly as the
// INI reader reads them, so for a text the reader accepts no other setting
// changes; a text it refuses (not UTF-8, a line of no known form, a bad name)
// is EMULATOR_CONFIG. The caller still checks that the result reads back as
// `with_settings` of what the file held before putting it in place.
Result<std::string> rewrite_settings(std::string_view text, IniFormat format,
                                     std::span<const LaunchSetting> settings);

}  // namespace launcher
