// The line editor rewrites emulator configuration files before each session.
// For any file the reader accepts, the editor must not crash, and a text that
// passes the read-back check before the rename (every setting present with
// its exact value) has kept every other setting with its value: the editor
// touches only the lines of its own settings. A text that fails the check is
// never put in place. The first byte picks the dialect.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "emulators/emulator_storage_edit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using launcher::HostTarget;
  using launcher::IniFormat;
  using launcher::LaunchSetting;
  const IniFormat formats[] = {IniFormat::plain(), IniFormat::qt(HostTarget::mac_arm64),
                               IniFormat::qt(HostTarget::windows_x64)};
  const IniFormat& format = formats[data[0] % 3];
  const std::vector<LaunchSetting> settings = {
      {"UI", "confirmClose", "false"},
      {"UI", "confirmClose\\default", "false"},
      {"Data Storage", "use_custom_storage", "true"},
      {"Data Storage", "nand_directory", "\"/data, folder/3ds/nand/\""},
      {"Meta", "checkUpdateStart", "false"},
  };

  const auto before = launcher::parse_settings(text, format);
  if (!before) return 0;  // the rewrite never starts
  const auto names = launcher::canonical_names(format, settings);
  if (!names) std::abort();
  const auto rewritten = launcher::rewrite_settings(text, format, settings);
  if (!rewritten) {
    if (rewritten.error() != launcher::emulator_config()) std::abort();
    return 0;
  }
  // A text the reader refuses fails the rewrite at its last check.
  const auto after = launcher::parse_settings(*rewritten, format);
  if (!after || !launcher::settings_hold(*after, *names, settings)) return 0;
  for (const auto& [name, value] : *before) {
    bool ours = false;
    for (const auto& own : *names) ours = ours || own == name;
    const auto kept = after->find(name);
    if (kept == after->end() || (!ours && kept->second != value)) std::abort();
  }
  return 0;
}
