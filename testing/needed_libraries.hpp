// The shared libraries a program names as needed (its DT_NEEDED entries),
// read from its own ELF file: what the dynamic loader loads for it, and all
// that follows from them, before the program's first instruction.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace launcher::testing {

// In the order the program names them; nothing when the file is not a
// 64-bit little-endian ELF file with a dynamic section that can be read.
std::optional<std::vector<std::string>> needed_libraries(const std::filesystem::path& program);

}  // namespace launcher::testing
