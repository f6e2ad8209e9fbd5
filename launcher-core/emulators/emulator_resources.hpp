// RetroArch's resources: the assets.zip of its macOS application bundle,
// extracted once into emulators/retroarch-resources/<sha256 of the archive>
// and held against its receipt on every use. Unlike an emulator package, a
// resources folder may hold nothing the receipt does not list.
#pragma once

#include <filesystem>
#include <optional>

#include "records/transfer_control.hpp"
#include "support/error.hpp"

namespace launcher {

LauncherError resources_changed();  // EMULATOR_RESOURCES
LauncherError resources_busy();     // PACKAGE_BUSY, the resources' lock

// The application bundle holding `executable`: the deepest path, from the
// executable itself upwards, whose extension is exactly ".app".
std::optional<std::filesystem::path> application_bundle(const std::filesystem::path& executable);

// The prepared `content` folder for this RetroArch, none when it is not
// inside an application bundle. Without a control, nothing can stop it. A
// preparation that fails or is stopped removes its staging folder.
Result<std::optional<std::filesystem::path>> retroarch_resources(const std::filesystem::path& data_root,
                                                                 const std::filesystem::path& executable,
                                                                 const ControlReceiver* control = nullptr);

// Checks a version (or staging) folder and returns its `content` folder.
Result<std::filesystem::path> verify_resources(const std::filesystem::path& folder);

}  // namespace launcher
