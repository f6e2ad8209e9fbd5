// The checks that keep a registered emulator trusted: its architecture fits
// this computer, a core or a standalone executable is the reviewed one, and
// nothing registered has changed since. They read and hash, never change.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string_view>
#include <vector>

#include "emulators/emulator_manager.hpp"
#include "emulators/emulator_options.hpp"
#include "emulators/emulator_registration.hpp"
#include "records/host_target.hpp"
#include "support/error.hpp"

namespace launcher {

LauncherError native_required();            // EMULATOR_ARCHITECTURE, Intel-only where not allowed
LauncherError binary_architecture();        // EMULATOR_ARCHITECTURE, no target fits
LauncherError rosetta_required();           // ROSETTA_REQUIRED
LauncherError core_missing();               // CORE_MISSING
LauncherError core_not_reviewed();          // CORE_IDENTITY, the core matched no reviewed core
LauncherError core_never_matched();         // CORE_IDENTITY, a stored registration without the match
LauncherError core_changed();               // CORE_CHANGED
LauncherError emulator_changed();           // EMULATOR_CHANGED
LauncherError registration_outdated();      // EMULATOR_VERSION, a stored registration
LauncherError reviewed_package_required();  // PACKAGE_REQUIRED, a standalone executable
LauncherError ppsspp_saves_changed();       // SAVE_DIRECTORY_CHANGED
LauncherError data_directory_pending();     // SAVE_DIRECTORY_PENDING, a standalone registration

// Whether Intel code runs here: the architecture tool, asked every time.
bool rosetta_available(const EmulatorOptions& options);

// The rules of one file's or package's targets on the manager's host.
Result<void> check_targets(const std::vector<HostTarget>& targets, bool translation_allowed,
                           const EmulatorManager& manager);
Result<void> check_architecture(const EmulatorManager& manager, const std::filesystem::path& file,
                                bool translation_allowed);
// The profile's reviewed packages for this host can run here.
Result<void> check_profile_host(const EmulatorManager& manager, std::string_view profile_id);

Result<void> validate_core_identity(std::string_view core_name, HostTarget host, std::string_view digest,
                                    const EmulatorOptions& options);
// A standalone executable is the entry point of the profile's installed
// reviewed package; with `deep` that package is verified again.
Result<void> verify_advanced_identity(const EmulatorManager& manager, std::string_view profile_id,
                                      const std::filesystem::path& executable, std::string_view digest,
                                      bool deep);

// Before every use: the first difference from what was registered. A stop
// of `stop` ends the hashing with HASH_INTERRUPTED.
Result<void> verify_registration(const EmulatorManager& manager, const EmulatorRegistration& registration,
                                 std::stop_token stop = {});

}  // namespace launcher
