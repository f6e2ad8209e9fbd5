#include "emulators/package_source.hpp"

namespace launcher {

Result<EmulatorPackageSource> EmulatorPackageSource::from_json(const json::Value& value) {
  EmulatorPackageSource chosen;
  auto reader = TRY(json::ObjectReader::open(value));
  chosen.package_id = TRY(reader.string("packageId"));
  chosen.source = TRY(reader.string("source"));
  TRY(reader.close());
  return chosen;
}

}  // namespace launcher
