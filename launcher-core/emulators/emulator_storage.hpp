// The standalone emulators' own configuration inside their data folders:
// what a new data folder needs so the emulator stores its data there, the
// check that the emulator's settings keep saves and other data inside the
// folder, and the few settings rewritten right before a session so the
// emulator neither stores data elsewhere nor interrupts the session with
// confirmations and update checks. RetroArch and PPSSPP have nothing here;
// their configuration is written per session.
//
// Files are only read and created through the managed-path operations. A
// check never changes a file; a rewrite goes through a temporary file and one
// rename, so a reader (or a crash) sees the whole old file or the whole new
// one.
#pragma once

#include <filesystem>

#include "emulators/emulator_profiles.hpp"
#include "emulators/emulator_storage_files.hpp"
#include "emulators/emulator_storage_ini.hpp"
#include "records/host_target.hpp"
#include "support/error.hpp"

namespace launcher {

// Cemu's mlc01 folder; melonDS's melonDS.toml, written once (never changed
// when present) with its save, savestate and cheat folders in the data
// folder. Nothing for the other kinds.
Result<void> initialize_storage(const std::filesystem::path& data_folder, EmulatorKind kind);

// The first setting that leads data out of the folder is SAVE_DIRECTORY_CHANGED;
// a file that cannot be read as its emulator writes it, EMULATOR_CONFIG. A
// missing INI file passes (it redirects nothing); a missing melonDS.toml does
// not, as melonDS would then store its data beside the game.
Result<void> verify_storage_settings(const std::filesystem::path& data_folder, EmulatorKind kind,
                                     HostTarget host);

// Azahar's and Eden's config/qt-config.ini, and on Windows RPCS3's
// GuiConfigs/CurrentSettings.ini: the launcher's settings written in place,
// nothing written when they already hold. The file is left as it was on any
// failure. Nothing for the other kinds.
Result<void> prepare_launch_settings(const std::filesystem::path& data_folder, EmulatorKind kind,
                                     HostTarget host);

}  // namespace launcher
