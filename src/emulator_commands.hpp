// Command bodies of the emulator settings: registering an emulator the user
// chose, preparing one from its reviewed packages and cancelling that, and
// importing a system file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "emulators/emulator_registration.hpp"
#include "emulators/package_source.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"

namespace launcher {

struct AppState;

// PACKAGE_BUSY, a preparation already running in this application
LauncherError preparation_busy();

// Run inside the operations gate, on the emulator manager, as blocking work.
Result<EmulatorRegistration> emulator_register(AppState& app, const rt::OperationGate::ReadGuard& inside,
                                               std::string profile_id, std::string binary,
                                               std::optional<std::string> core, std::string version);

// Run inside the operations gate. Refused at once while another preparation
// runs; otherwise the package control goes back to Run (an earlier cancel
// has done its work) unless the application began closing meanwhile, which
// leaves it at Cancel. Resolves once, at the end.
Result<EmulatorRegistration> emulator_package_prepare(
    AppState& app, const rt::OperationGate::ReadGuard& inside, std::string profile_id,
    std::optional<std::vector<EmulatorPackageSource>> sources);

// Sets the package control to Cancel, whatever it held, and returns at once:
// a running preparation stops at its next look and reports its own error.
// No gate and no lock, so it also reaches a preparation while a shutdown
// drains. Never fails.
void emulator_package_cancel(AppState& app);

// Run inside the operations gate. Both arguments reach the emulator
// subsystem exactly as given, as blocking work.
Result<std::string> system_file_import(AppState& app, const rt::OperationGate::ReadGuard& inside,
                                       std::string profile_id, std::string source);

}  // namespace launcher
