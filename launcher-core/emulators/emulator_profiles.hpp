// One execution profile per console: which emulator runs its games, the
// version the launcher was reviewed against, the RetroArch core it loads, the
// entry-point extensions it accepts and the system files it recognises. The
// table is fixed when the program is built; nothing reads it from disk or
// changes it while the program runs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "support/enum_text.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace launcher {

// The numeric order matters: the basic kinds come first and every kind from
// melon_ds on is a standalone emulator with a data folder of its own.
enum class EmulatorKind : std::uint8_t {
  retro_arch = 0,
  ppsspp = 1,
  melon_ds = 2,
  azahar = 3,
  dolphin = 4,
  pcsx2 = 5,
  cemu = 6,
  eden = 7,
  rpcs3 = 8,
};

template <>
struct EnumText<EmulatorKind> {
  static constexpr std::array<std::string_view, 9> names = {
      "retroArch", "ppsspp", "melonDs", "azahar", "dolphin", "pcsx2", "cemu", "eden", "rpcs3"};
};

// RetroArch with a core, or PPSSPP.
constexpr bool is_basic_kind(EmulatorKind kind) {
  return kind <= EmulatorKind::ppsspp;
}
constexpr bool is_standalone_kind(EmulatorKind kind) {
  return !is_basic_kind(kind);
}

// A BIOS or firmware image a profile recognises by exact name, size and MD5.
struct SystemFile {
  std::string_view name;
  std::uint64_t size_bytes = 0;
  std::string_view md5;  // 32 lower-case hexadecimal digits

  // {"name", "sizeBytes", "md5"}
  json::Value to_json() const;
  friend bool operator==(const SystemFile&, const SystemFile&) = default;
};

// Every text and list refers to constant data, so a profile is a cheap value
// that stays valid for the life of the program.
struct EmulatorProfile {
  std::string_view id;            // always equal to console_slug
  std::string_view console_slug;  // one of kConsoleSlugs
  EmulatorKind kind = EmulatorKind::retro_arch;
  std::string_view version;
  std::optional<std::string_view> core_name;     // present exactly for retro_arch, no file suffix
  std::span<const std::string_view> extensions;  // lower case, no dot, in the order given
  std::span<const SystemFile> system_files;
  bool runtime_validated = false;
  std::span<const std::string_view> input_notes;  // one Portuguese note per standalone profile
  bool experimental = false;

  // Compact, keys in field order, coreName null when absent. Profiles never
  // come in from outside, so there is no reader.
  json::Value to_json() const;
};

// The 20 profiles in console slug order, built anew on each call.
std::vector<EmulatorProfile> all_emulator_profiles();

// The profile whose id equals `id` byte for byte (no case folding, nothing
// trimmed); PROFILE_UNAVAILABLE otherwise.
Result<EmulatorProfile> profile(std::string_view id);

LauncherError profile_unavailable();

}  // namespace launcher
