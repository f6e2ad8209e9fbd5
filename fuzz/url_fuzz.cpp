// The address parser must never crash, and whatever it accepts must serialise
// to a text that parses back to the very same address: the launcher stores and
// compares addresses by their href.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = launcher::url::parse(text);
  if (!url) return 0;
  const std::string href = url->href();
  const auto again = launcher::url::parse(href);
  if (!again || again->href() != href || *again != *url) std::abort();
  // A serialised address always names its authority, so no base changes it.
  const auto relative = launcher::url::parse(href, *url);
  if (!relative || relative->href() != href) std::abort();
  return 0;
}
