// A reviewed emulator package that the user supplies as a local file instead
// of having it downloaded: the preparation command's `sources` carry a list.
#pragma once

#include <string>

#include "support/error.hpp"
#include "support/json.hpp"

namespace launcher {

struct EmulatorPackageSource {
  // `id` of a reviewed package.
  std::string package_id;
  // Path of a local file holding that package's release file; checked by the
  // preparation, not here.
  std::string source;

  // An object with exactly the texts `packageId` and `source`, in either
  // order, or an array of exactly those two texts in that order. Anything
  // else: INVALID_DATA. Never written.
  static Result<EmulatorPackageSource> from_json(const json::Value& value);

  friend bool operator==(const EmulatorPackageSource&, const EmulatorPackageSource&) = default;
};

}  // namespace launcher
