// The update channel's configuration reader: no input may crash it, and a
// record it returns keeps its invariants (HTTPS endpoints unless insecure
// transport is allowed).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quendra/config.hpp"
#include "support/json.hpp"
#include "support/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = launcher::json::parse_keeping_last_repeat(text);
  if (!value) return 0;
  auto config = quendra::read_config(*value);
  if (!config) {
    if (!launcher::unicode::is_valid_utf8(config.error().message)) std::abort();
    return 0;
  }
  if (!config->dangerous_insecure_transport_protocol) {
    for (const auto& endpoint : config->endpoints)
      if (endpoint.scheme() != "https") std::abort();
  }
  return 0;
}
