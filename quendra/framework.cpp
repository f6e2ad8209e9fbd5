/*
 * Maps each package kind to its update-channel name; `unknown`, and any value outside the listed
 * cases, gives `kUnknownKindName`.
 */
#include "quendra/framework.hpp"

#include "quendra/target.hpp"

namespace quendra {

std::string_view package_kind_name(PackageKind kind) {
  switch (kind) {
    case PackageKind::deb:
      return "deb";
    case PackageKind::rpm:
      return "rpm";
    case PackageKind::appimage:
      return "appimage";
    case PackageKind::msi:
      return "msi";
    case PackageKind::nsis:
      return "nsis";
    case PackageKind::unknown:
      break;
  }
  // Reached by `unknown` through the `break`, and by any out-of-range value.
  return kUnknownKindName;
}

}  // namespace quendra
