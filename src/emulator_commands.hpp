// Command bodies of the emulator settings that need nothing beyond the
// application state.
#pragma once

namespace launcher {

struct AppState;

// Sets the package control to Cancel, whatever it held, and returns at once:
// a running preparation stops at its next look and reports its own error.
// No gate and no lock, so it also reaches a preparation while a shutdown
// drains. Never fails.
void emulator_package_cancel(AppState& app);

}  // namespace launcher
