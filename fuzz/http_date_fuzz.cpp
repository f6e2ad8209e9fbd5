// Any bytes go in; whatever is accepted must survive being written as
// IMF-fixdate and read again, and an accepted IMF-fixdate must already be the
// one text the writer produces for that instant (leap seconds aside).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/http_date.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using launcher::http_date::format_imf_fixdate;
  using launcher::http_date::parse_http_date;
  constexpr int kCurrentYear = 2026;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto instant = parse_http_date(text, kCurrentYear);
  if (!instant) return 0;
  const std::string written = format_imf_fixdate(*instant);
  const auto again = parse_http_date(written, kCurrentYear);
  if (!again || *again != *instant) std::abort();
  const bool imf_fixdate = text.size() == 29 && text[3] == ',';
  const bool leap_second = imf_fixdate && text.substr(23, 2) == "60";
  if (imf_fixdate && !leap_second && written != text) std::abort();
  return 0;
}
