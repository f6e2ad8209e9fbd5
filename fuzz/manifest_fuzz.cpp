// Install manifests come from the server and from stored columns: no input
// may crash the reader or the validation, and a manifest must survive its own
// writer byte for byte.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/install_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = launcher::InstallManifest::parse(text);
  if (!manifest) return 0;
  (void)manifest->validate();
  auto written = manifest->to_json_text();
  if (!written) std::abort();  // every string came from valid UTF-8
  auto again = launcher::InstallManifest::parse(*written);
  if (!again || !(*again == *manifest)) std::abort();
  return 0;
}
