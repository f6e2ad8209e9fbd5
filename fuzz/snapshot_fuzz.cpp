// The catalog snapshot reader and its validation take a server's answer as
// is: no input may crash them, and a valid snapshot's records must write back
// to records that read the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto snapshot = launcher::CatalogSnapshot::parse(text);
  if (!snapshot) return 0;
  if (!snapshot->validate()) return 0;
  for (const auto& game : snapshot->games) {
    auto again = launcher::CatalogGame::from_json(game.to_json());
    if (!again || !(*again == game)) std::abort();
  }
  for (const auto& console : snapshot->consoles) {
    auto again = launcher::ConsoleDefinition::from_json(console.to_json());
    if (!again || !(*again == console)) std::abort();
  }
  return 0;
}
