// Emulator configuration files are written by the emulators and by hand: the
// reader of both dialects must never crash, refuses only with
// EMULATOR_CONFIG, and on Windows files names every setting in lower case.
// The first byte picks the dialect.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "emulators/emulator_storage_ini.hpp"
#include "support/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using launcher::HostTarget;
  using launcher::IniFormat;
  const IniFormat formats[] = {IniFormat::plain(), IniFormat::qt(HostTarget::mac_arm64),
                               IniFormat::qt(HostTarget::windows_x64)};
  const IniFormat& format = formats[data[0] % 3];
  const auto settings = launcher::parse_settings(text, format);
  if (!settings) {
    if (settings.error() != launcher::emulator_config()) std::abort();
    return 0;
  }
  for (const auto& [name, value] : *settings) {
    if (format.normalize(name.section) != name.section || format.normalize(name.key) != name.key)
      std::abort();
    if (!launcher::unicode::is_valid_utf8(name.section) || !launcher::unicode::is_valid_utf8(name.key))
      std::abort();
  }
  return 0;
}
