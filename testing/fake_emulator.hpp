// The compiled stand-in emulator (tools/fake_emulator.cpp lists its actions).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace launcher::testing {

// Set to a folder, the stand-in writes what --dump writes there and exits,
// whatever its arguments are.
inline constexpr const char* kFakeEmulatorDump = "FAKE_EMULATOR_DUMP";

inline std::filesystem::path fake_emulator() {
  return LAUNCHER_FAKE_EMULATOR;
}

// The bytes --stdout and --stderr write: byte i is 'a' + i % 26.
inline std::string fake_output(std::size_t size, std::size_t offset = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (offset + i) % 26);
  return bytes;
}

}  // namespace launcher::testing
