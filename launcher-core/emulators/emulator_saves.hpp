// Where an emulator may keep its saves. A save folder must stay outside the
// installed games and the installed emulator packages, whose folders the
// launcher replaces or deletes whole; a save inside them would go with them.
#pragma once

#include <filesystem>

#include "emulators/emulator_options.hpp"
#include "records/host_target.hpp"
#include "support/error.hpp"

namespace launcher {

LauncherError save_directory_pending();
LauncherError save_directory_unsafe();

// PPSSPP's defaults suite on macOS: its application's bundle identifier.
inline constexpr const char* ppsspp_defaults_suite = "org.ppsspp.ppsspp";

// The memory-stick folder a PPSSPP executable uses, neither created nor
// checked. macOS asks PPSSPP's user defaults through osascript, Windows
// reads installed.txt beside the executable.
Result<std::filesystem::path> detect_ppsspp_saves(const std::filesystem::path& executable, HostTarget host,
                                                  const EmulatorOptions& options);

// Creates the folder and its missing parents, proves it writable with a
// probe file that is deleted again, and returns its canonical path.
Result<std::filesystem::path> prepare_save_directory(const std::filesystem::path& data_root,
                                                     const std::filesystem::path& folder);

// Checks an existing folder again and returns its canonical path.
Result<std::filesystem::path> validate_save_directory(const std::filesystem::path& data_root,
                                                      const std::filesystem::path& folder);

}  // namespace launcher
