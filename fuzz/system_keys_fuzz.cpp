// Key files come from the user. The first byte picks the reader (Cemu's
// keys.txt, prod.keys, title.keys); none may crash, and a key list that is
// accepted holds only names and values of the shape the rules allow.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "emulators/system_validators.hpp"

namespace {

bool hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 3 == 0) {
    (void)launcher::valid_cemu_keys(text);
    return 0;
  }
  const bool title = data[0] % 3 == 2;
  const auto keys = launcher::switch_keys(text, title);
  if (!keys) {
    if (keys.error() != launcher::system_file_unfit()) std::abort();
    return 0;
  }
  if (keys->empty()) std::abort();
  for (const auto& [name, value] : *keys) {
    if (name.empty() || value.empty() || !hex(value)) std::abort();
    if (title && (name.size() != 32 || value.size() != 32 || !hex(name))) std::abort();
  }
  return 0;
}
