// The words this build of the updater uses for itself: in the endpoint
// placeholders, in the platform keys of a release manifest, on every request.
#pragma once

#include <string_view>

namespace quendra {

// The operating-system word: "{{target}}" and the first part of a platform key.
inline constexpr std::string_view kOperatingSystem = "linux";

// The architecture word: "{{arch}}" and the second part of a platform key.
#if defined(__x86_64__)
inline constexpr std::string_view kArchitecture = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArchitecture = "aarch64";
#elif defined(__i386__)
inline constexpr std::string_view kArchitecture = "x86";
#elif defined(__arm__)
inline constexpr std::string_view kArchitecture = "arm";
#else
#error "the updater knows the architectures x86, x86_64, arm and aarch64"
#endif

// The package-kind name of a build the framework cannot name (an install
// folder), and so the third part of the first platform key tried.
inline constexpr std::string_view kUnknownKindName = "app";

// A folder an update may replace carries this file: an executable's own
// folder qualifies as the install folder only with it, so an executable left in
// /usr/local/bin or a home folder never gets that whole folder replaced.
inline constexpr std::string_view kInstallMarkerName = ".launcher-install";

// The replacement helper beside the executable, which pkexec starts when the
// install folder may only be changed with administrator rights.
inline constexpr std::string_view kReplaceHelperName = "launcher-update-helper";

inline constexpr std::string_view kUserAgent = "quendra/2.13.0";

}  // namespace quendra
