// The strict reader must never crash, and whatever it accepts must write back
// to a text it accepts again with the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = launcher::json::parse_strict(text);
  if (!parsed) return 0;
  auto written = launcher::json::write(*parsed);
  if (!written) std::abort();
  auto again = launcher::json::parse_strict(*written);
  if (!again || *again != *parsed) std::abort();
  return 0;
}
