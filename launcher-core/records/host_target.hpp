// The platform a build of the launcher runs on. It is fixed when the program is
// built; every part that depends on it takes it as an argument, so tests can
// run the rules of the other targets on this machine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/enum_text.hpp"

namespace launcher {

enum class HostTarget : std::uint8_t { mac_arm64 = 0, mac_x64 = 1, windows_x64 = 2, unsupported = 3 };

template <>
struct EnumText<HostTarget> {
  static constexpr std::array<std::string_view, 4> names = {"macArm64", "macX64", "windowsX64",
                                                            "unsupported"};
};

// The target this program was built for (the LAUNCHER_HOST_TARGET build
// setting); Linux builds are `unsupported`.
HostTarget build_host_target();

// The catalog server's name for the target, sent as the `platform` query
// parameter of the catalog request; none for `unsupported`, which then asks
// without the parameter.
std::optional<std::string_view> catalog_platform(HostTarget target);

}  // namespace launcher
