// Whatever the RFC 3339 reader accepts must write back, in the +00:00 form, to
// a text that reads as the same instant.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto instant = launcher::time::parse_rfc3339(text);
  if (!instant) return 0;
  const auto again = launcher::time::parse_rfc3339(
      launcher::time::format_rfc3339(*instant, launcher::time::OffsetStyle::plus_zero));
  if (!again || *again != *instant) std::abort();
  return 0;
}
