#include "records/host_target.hpp"

namespace launcher {

namespace {

// A misspelt build setting must stop the build, not turn into a silent
// `unsupported` at run time.
constexpr std::optional<HostTarget> kBuildTarget = enum_from_text<HostTarget>(LAUNCHER_HOST_TARGET_NAME);
static_assert(kBuildTarget.has_value(),
              "LAUNCHER_HOST_TARGET must be macArm64, macX64, windowsX64 or unsupported");

}  // namespace

HostTarget build_host_target() {
  return *kBuildTarget;
}

std::optional<std::string_view> catalog_platform(HostTarget target) {
  switch (target) {
    case HostTarget::mac_arm64:
      return "macos-aarch64";
    case HostTarget::mac_x64:
      return "macos-x86_64";
    case HostTarget::windows_x64:
      return "windows-x86_64";
    case HostTarget::unsupported:
      break;
  }
  return std::nullopt;
}

}  // namespace launcher
