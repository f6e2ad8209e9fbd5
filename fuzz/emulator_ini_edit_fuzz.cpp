// The line editor rewrites emulator configuration files before each session.
// It reads every line as the INI reader does, so for any file the reader
// accepts the rewrite succeeds and reads back as the same settings with only
// the launcher's own set: nothing of the user's is changed, added or lost.
// (The launcher still checks this before putting a rewrite in place.) The
// first byte picks the dialect.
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
  if (!rewritten) std::abort();
  const auto after = launcher::parse_settings(*rewritten, format);
  if (!after || *after != launcher::with_settings(*before, *names, settings)) std::abort();
  return 0;
}
