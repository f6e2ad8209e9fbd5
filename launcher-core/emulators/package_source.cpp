/*
 * Reads one user-chosen local package file from JSON, in either its object form or its two-element
 * array form.
 */
#include "emulators/package_source.hpp"

namespace launcher {

Result<EmulatorPackageSource> EmulatorPackageSource::from_json(const json::Value& value) {
  EmulatorPackageSource chosen;
  // The array form is positional: index 0 is the package id and index 1 the path, and both must be
  // texts.
  if (value.is_array()) {
    if (value.size() != 2) return fail(errors::invalid_data());
    chosen.package_id = TRY(json::as_string(value[0]));
    chosen.source = TRY(json::as_string(value[1]));
    return chosen;
  }
  auto reader = TRY(json::ObjectReader::open(value));
  chosen.package_id = TRY(reader.string("packageId"));
  chosen.source = TRY(reader.string("source"));
  TRY(reader.close());
  return chosen;
}

}  // namespace launcher
