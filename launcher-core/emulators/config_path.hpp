// A path as it may stand between the double quotes of an emulator's
// configuration line. The emulators read those files without any escaping,
// so a path that would end the value early, or start a new line, is refused
// rather than written into a setting it could change.
#pragma once

#include <filesystem>
#include <string>

#include "support/error.hpp"

namespace launcher {

LauncherError config_path_not_text();  // CONFIG_PATH, not UTF-8
LauncherError config_path_unsafe();    // CONFIG_PATH, a quote or a line break

// The path's text with every backslash turned into a slash, which RetroArch
// reads as a separator on every host.
Result<std::string> config_path(const std::filesystem::path& path);

}  // namespace launcher
