// RPCS3's vfs.yml is the emulator's file and the user's: the reader must
// never crash or let a yaml-cpp exception out, and refuses only with
// EMULATOR_CONFIG.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "emulators/emulator_storage_ini.hpp"
#include "emulators/emulator_storage_yaml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = launcher::parse_yaml_strings(text);
  if (!entries && entries.error() != launcher::emulator_config()) std::abort();
  return 0;
}
