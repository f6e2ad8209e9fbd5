// Registering the emulator of a profile: proving that the chosen executable
// (and RetroArch's core) is what the profile was reviewed with and runs here,
// preparing the folders it will use, and saving the registration. A failed
// registration leaves the stored one as it was.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "emulators/emulator_manager.hpp"
#include "emulators/emulator_options.hpp"
#include "emulators/emulator_registration.hpp"
#include "records/transfer_control.hpp"
#include "support/error.hpp"

namespace launcher {

inline constexpr std::size_t kProbeOutputLimit = 8192;
inline constexpr std::chrono::seconds kProbeDeadline{5};

LauncherError version_not_profile();      // EMULATOR_VERSION, the argument
LauncherError version_reported();         // EMULATOR_VERSION, the probe's answer
LauncherError probe_timeout();            // EMULATOR_TIMEOUT
LauncherError core_unexpected();          // CORE_UNEXPECTED
LauncherError ppsspp_package_required();  // PACKAGE_REQUIRED, PPSSPP

// Runs `executable --version` through the runner and returns what it wrote:
// more than `limit` bytes, an unsuccessful exit or text that is not UTF-8 is
// INVALID_BINARY, a child still running at the deadline EMULATOR_TIMEOUT.
Result<std::string> probe_version(const EmulatorOptions& options, const std::filesystem::path& executable,
                                  std::size_t limit = kProbeOutputLimit,
                                  std::chrono::milliseconds deadline = kProbeDeadline);

// RetroArch: some line reads "Version:" then the version as its first words.
bool retroarch_reports(std::string_view output, std::string_view version);
// PPSSPP: the whole output, trimmed and without leading "v"s, is the version.
bool ppsspp_reports(std::string_view output, std::string_view version);

Result<EmulatorRegistration> register_emulator_controlled(const EmulatorManager& manager,
                                                          std::string_view profile_id,
                                                          const std::filesystem::path& executable,
                                                          const std::optional<std::filesystem::path>& core,
                                                          std::string_view version,
                                                          const ControlReceiver& control);

// The same with a control that never stops it.
Result<EmulatorRegistration> register_emulator(const EmulatorManager& manager, std::string_view profile_id,
                                               const std::filesystem::path& executable,
                                               const std::optional<std::filesystem::path>& core,
                                               std::string_view version);

}  // namespace launcher
