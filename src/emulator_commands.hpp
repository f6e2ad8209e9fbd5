// Command bodies of the emulator settings that the application shell owns:
// the cancel of a package preparation and the import of a system file.
#pragma once

#include <string>

#include "support/error.hpp"
#include "support/runtime.hpp"

namespace launcher {

struct AppState;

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
