// Making a profile's emulator ready from its reviewed packages in one call:
// the errors of the preparation itself. The work is
// EmulatorManager::prepare_emulator_packages.
#pragma once

#include "support/error.hpp"

namespace launcher {

LauncherError package_selection();  // PACKAGE_SELECTION

}  // namespace launcher
