// DS and DSi BIOS and firmware images and NAND footers are the user's files:
// each judgement must hold for any bytes under every setting name.
#include <cstdint>
#include <string_view>

#include "emulators/system_validators.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (std::string_view setting : {"DS.BIOS9Path", "DS.BIOS7Path", "DS.FirmwarePath", "DSi.BIOS9Path",
                                   "DSi.BIOS7Path", "DSi.FirmwarePath"})
    (void)launcher::valid_ds_image(bytes, setting);
  (void)launcher::valid_dsi_nand_footer(bytes);
  if (size >= 64) (void)launcher::valid_dsi_nand_footer(bytes.substr(size - 64));
  return 0;
}
