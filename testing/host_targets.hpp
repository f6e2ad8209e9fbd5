// Short names of the host targets, for tables of cases that list many.
#pragma once

#include "records/host_target.hpp"

namespace launcher::testing {

inline constexpr HostTarget kArm = HostTarget::mac_arm64;
inline constexpr HostTarget kIntel = HostTarget::mac_x64;
inline constexpr HostTarget kWindows = HostTarget::windows_x64;
inline constexpr HostTarget kNone = HostTarget::unsupported;

}  // namespace launcher::testing
