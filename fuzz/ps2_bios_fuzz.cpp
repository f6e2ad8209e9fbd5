// A PS2 BIOS is a file the user picks: its ROM directory may claim any sizes
// and names. The input is the start of an image whose length (4 to 8 MiB,
// from the first three bytes) is filled with zeros after it; the judgement
// must never read outside the image.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "emulators/system_validators.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::size_t span = launcher::kPs2BiosMaxBytes - launcher::kPs2BiosMinBytes + 3;
  const std::size_t extra = (std::size_t{data[0]} << 16 | std::size_t{data[1]} << 8 | data[2]) % span;
  std::string image(launcher::kPs2BiosMinBytes - 1 + extra, '\0');
  std::memcpy(image.data(), data + 3, std::min(size - 3, image.size()));
  (void)launcher::valid_ps2_bios(image);
  return 0;
}
