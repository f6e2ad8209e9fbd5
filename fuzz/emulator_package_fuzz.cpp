// Package receipts are read back from folders the user can edit, package
// sources arrive as command arguments, and the package list reader is the
// same strict one: no text may crash them, and what they accept survives the
// writer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "emulators/emulator_packages.hpp"
#include "emulators/package_install.hpp"
#include "emulators/package_source.hpp"
#include "support/json.hpp"

namespace {

template <class T>
void round_trip(const launcher::json::Value& value) {
  auto read = T::from_json(value);
  if (!read) return;
  auto written = launcher::json::write(read->to_json());
  if (!written) std::abort();  // every string came from valid UTF-8
  auto again = T::from_json(launcher::json::parse_strict(*written).value());
  if (!again || !(*again == *read)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = launcher::json::parse_strict(text);
  if (!value) return 0;
  round_trip<launcher::PackageReceipt>(*value);
  round_trip<launcher::EmulatorPackage>(*value);
  (void)launcher::EmulatorPackageSource::from_json(*value);
  return 0;
}
