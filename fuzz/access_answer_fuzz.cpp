// The access check's answer comes from the catalog server: no input may crash
// the reader or the credential check.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalog/api.hpp"
#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = launcher::json::parse_strict(text);
  if (!value) return 0;
  auto access = launcher::ApiAccess::from_json(*value);
  if (!access) return 0;
  const bool is_private = access->mode == launcher::ApiAccess::Mode::private_credential;
  if (is_private != access->credential.has_value()) std::abort();
  if (is_private) (void)launcher::check_credential(*access->credential, launcher::time::Instant::now());
  return 0;
}
