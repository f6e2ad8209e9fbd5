// Game entries and firmware modules are judged by their headers: a PS3 ELF
// or SCE container, and a 3DS NCSD or NCCH image. The input is the whole
// file; any offset a header names must be read only through the reader,
// which answers from the input as a file would.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "emulators/system_checks.hpp"
#include "emulators/system_validators.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const launcher::RangeReader read = [&](std::uint64_t offset,
                                         std::size_t length) -> launcher::Result<std::string> {
    if (offset >= file.size()) return std::string();
    return std::string(file.substr(offset, length));
  };
  const auto ps3 = launcher::ps3_image(file.substr(0, 128), size, read);
  if (!ps3) std::abort();
  const auto issue = launcher::azahar_entry_issue(read);
  if (!issue) std::abort();
  if (*issue && (*issue)->code != "ENTRYPOINT_UNSUPPORTED" && (*issue)->code != "ENCRYPTED_CONTENT")
    std::abort();
  return 0;
}
