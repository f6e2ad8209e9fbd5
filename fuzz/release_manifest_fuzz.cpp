// Release manifests come from the update server: no input may crash the
// reader, and a release it returns answers the platform look-ups.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quendra/release.hpp"
#include "support/json.hpp"
#include "support/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = launcher::json::parse_keeping_last_repeat(text);
  if (!value) return 0;
  auto release = quendra::read_remote_release(*value);
  if (!release) {
    if (!launcher::unicode::is_valid_utf8(release.error().message)) std::abort();
    return 0;
  }
  for (std::string_view key : {"linux-x86_64-app", "linux-x86_64", ""}) {
    auto address = release->download_url(key);
    auto signature = release->signature(key);
    if (address.has_value() != signature.has_value()) std::abort();
  }
  if (launcher::semver::parse(launcher::semver::to_string(release->version)).value() != release->version)
    std::abort();
  return 0;
}
