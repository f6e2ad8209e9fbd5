// Receipts are read back from installation folders the user can edit: no
// text may crash the reader, and a receipt must survive its own writer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "install/layout.hpp"
#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = launcher::json::parse_strict(text);
  if (!value) return 0;
  auto receipt = launcher::Receipt::from_json(*value);
  if (!receipt) return 0;
  auto written = launcher::json::write(receipt->to_json());
  if (!written) std::abort();  // every string came from valid UTF-8
  auto again_value = launcher::json::parse_strict(*written);
  if (!again_value) std::abort();
  auto again = launcher::Receipt::from_json(*again_value);
  if (!again || !(*again == *receipt)) std::abort();
  return 0;
}
